/*
 * Checks body sections along two routes that must agree: cut directly out of a string, and located
 * in a stored file and read back in chunks. Section and Fields build the requests, StoredFile puts
 * a message into a temporary storage, and Streamed drives locateBodySection and SectionReader over
 * it. RecordingFile sits between the reader and the real file to show when a view was made and
 * which bytes were read. The remaining tests cover the errors of part paths and the splitting and
 * header functions on their own.
 */
#include "internal/imap/body_section.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace tavro::imap {
namespace {

using imapproto::FetchItemBodySection;
using imapproto::SectionPartial;

// The Subject is folded, Received appears twice in different case, and the body has bare LF LF,
// which must not be taken for the end of the header.
const std::string kSimple =
    "From: a@example.com\r\n"
    "Subject: folded\r\n"
    " subject line\r\n"
    "Received: one\r\n"
    "RECEIVED: two\r\n"
    "To: b@example.com\r\n"
    "\r\n"
    "Body text\r\n"
    "\n\nmore\r\n";

// With no CR LF anywhere, the first LF LF ends the header; the second one belongs to the body and
// must stay there.
const std::string kBareLF = "Subject: lf\nX: y\n\nbody\n\nrest\n";
const std::string kNoBlank = "Subject: only a header\r\nX: y\r\n";

const std::string kSinglePart = "Content-Type: text/plain\r\n\r\nhi\r\n";
// The boundary parameter has no value, so the type cannot be parsed and the message is treated as
// a single text part.
const std::string kBadType = "Content-Type: multipart/mixed; boundary\r\n\r\nhi\r\n";

// Part 1 ends in two line ends, of which the second belongs to the delimiter, so its content is
// "a\r\n". Part 2 is a multipart of its own, and its second part starts with the empty line, that
// is, with no header fields. The preamble and epilogue must not show up in any part.
const std::string kMultipart =
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "a\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: multipart/alternative; boundary=b2\r\n"
    "\r\n"
    "--b2\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "inner one\r\n"
    "--b2\r\n"
    "\r\n"
    "no header\r\n"
    "--b2--\r\n"
    "\r\n"
    "--b1--\r\n"
    "epilogue\r\n";

FetchItemBodySection Section(std::string spec, std::vector<int> part = {},
                             std::optional<SectionPartial> partial = std::nullopt) {
  FetchItemBodySection s;
  s.Specifier = std::move(spec);
  s.Part = std::move(part);
  s.Partial = partial;
  return s;
}

// Fills just one of the two lists and leaves the other empty. This is what turns a plain HEADER
// request into a filtered one, since extractBodySection looks at the lists and not at a separate
// specifier.
FetchItemBodySection Fields(std::vector<std::string> fields, bool negate) {
  FetchItemBodySection s = Section("HEADER");
  (negate ? s.HeaderFieldsNot : s.HeaderFields) = std::move(fields);
  return s;
}

// A message file in a storage of its own, opened as FETCH opens it.
class StoredFile {
 public:
  explicit StoredFile(std::string_view raw) {
    // A writable array, because mkdtemp replaces the X characters in place with the name of the
    // directory it creates.
    char tmpl[] = "/tmp/tavro-section-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    store_ = storage::NewFilesystem(dir_);
    // An Error that converts to true is a failure, so a successful Put is expected to be false.
    EXPECT_FALSE(store_->Put("m", raw));
  }
  ~StoredFile() { std::filesystem::remove_all(dir_); }
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;
  std::unique_ptr<storage::File> Open() { return std::move(store_->Open("m").value()); }

 private:
  std::string dir_;
  std::shared_ptr<storage::Storage> store_;
};

// The section as FETCH sends it: located in the file, then read in chunks of `chunk` bytes.
// nullopt for a part the message does not have.
std::optional<std::string> Streamed(storage::File& file, const FetchItemBodySection& item,
                                    size_t chunk) {
  auto located = locateBodySection(file, item);
  EXPECT_TRUE(located) << located.error().Message();
  // Two cases end here: a failure to locate, already reported by the expectation above, and a part
  // that does not exist.
  if (!located || !*located) return std::nullopt;
  SectionReader r(file, std::move(**located));
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    EXPECT_TRUE(n) << n.error().Message();
    // 0 is the normal end. An error stops the loop as well, so a failing reader cannot keep the
    // test running.
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  // The size is known before any byte is read, so the bytes delivered have to add up to exactly
  // that number.
  EXPECT_EQ(static_cast<int64_t>(out.size()), r.Size());
  return out;
}

// Every case is checked twice: cut out of the bytes, and streamed from the message's file.
TEST(BodySection, Table) {
  struct Case {
    const char* what;
    // A reference, so each row has to name a string that outlives the table. That is why empty and
    // four are variables of their own.
    const std::string& raw;
    FetchItemBodySection item;
    std::string want;
  };
  const std::string empty;
  const std::string four = "abcd";
  // The last row shows a range on a nested part: "inner one" has 9 bytes, so offset 6 leaves 3 of
  // the 100 asked for, "one". The rows on "abcd" go around the edges: an offset of 4 is already
  // past the last byte and gives nothing.
  const Case cases[] = {
      {"whole empty file", empty, Section(""), ""},
      {"whole message", kSimple, Section(""), kSimple},
      {"header keeps its empty line", kSimple, Section("HEADER"),
       kSimple.substr(0, kSimple.find("\r\n\r\n") + 4)},
      {"text after the empty line", kSimple, Section("TEXT"), "Body text\r\n\n\nmore\r\n"},
      {"MIME without part is the message header", kSimple, Section("MIME"),
       kSimple.substr(0, kSimple.find("\r\n\r\n") + 4)},
      {"bare LF header", kBareLF, Section("HEADER"), "Subject: lf\nX: y\n\n"},
      {"bare LF text", kBareLF, Section("TEXT"), "body\n\nrest\n"},
      {"no empty line: all header", kNoBlank, Section("HEADER"), kNoBlank},
      {"no empty line: no text", kNoBlank, Section("TEXT"), ""},
      {"folded field kept whole", kSimple, Fields({"subject"}, false),
       "Subject: folded\r\n subject line\r\n\r\n"},
      {"fields in header order", kSimple, Fields({"to", "FROM"}, false),
       "From: a@example.com\r\nTo: b@example.com\r\n\r\n"},
      {"no such field", kSimple, Fields({"X-None"}, false), "\r\n"},
      {"fields not", kSimple, Fields({"received"}, true),
       "From: a@example.com\r\nSubject: folded\r\n subject line\r\nTo: b@example.com\r\n\r\n"},
      {"bare LF fields keep their line ends", kBareLF, Fields({"X"}, false), "X: y\n\r\n"},
      {"part 1 content", kMultipart, Section("", {1}), "a\r\n"},
      {"part 1 MIME", kMultipart, Section("MIME", {1}), "Content-Type: text/plain\r\n\r\n"},
      {"part 1 TEXT", kMultipart, Section("TEXT", {1}), "a\r\n"},
      {"part 1 HEADER is its own MIME header", kMultipart, Section("HEADER", {1}),
       "Content-Type: text/plain\r\n\r\n"},
      {"nested part", kMultipart, Section("", {2, 1}), "inner one"},
      {"nested part without header lines", kMultipart, Section("", {2, 2}), "no header"},
      {"single part message: part 1 is its body", kSinglePart, Section("", {1}), "hi\r\n"},
      {"part 1 of a message without Content-Type", kSimple, Section("", {1}),
       "Body text\r\n\n\nmore\r\n"},
      {"unparsable type is plain text", kBadType, Section("", {1}), "hi\r\n"},
      {"part 1 MIME of a single part message", kSinglePart, Section("MIME", {1}),
       "Content-Type: text/plain\r\n\r\n"},
      {"partial inside", four, Section("", {}, SectionPartial{1, 2}), "bc"},
      {"partial past the end", four, Section("", {}, SectionPartial{0, 10}), "abcd"},
      {"partial origin past the end", four, Section("", {}, SectionPartial{10, 5}), ""},
      {"partial origin at the end", four, Section("", {}, SectionPartial{4, 5}), ""},
      {"partial of size 0", four, Section("", {}, SectionPartial{2, 0}), ""},
      {"partial of a part", kMultipart, Section("", {2, 1}, SectionPartial{6, 100}), "one"},
  };
  for (const Case& c : cases) {
    std::string buffer;
    auto got = extractBodySection(c.raw, c.item, buffer);
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(std::string(*got), c.want) << c.what;
    // stored is declared before file, so the file is closed before the directory is removed.
    StoredFile stored(c.raw);
    auto file = stored.Open();
    // A chunk of 3 bytes makes most sections take several reads, which tests how the reader moves
    // through both file ranges and built bytes.
    EXPECT_EQ(Streamed(*file, c.item, 3), c.want) << c.what;
  }
}

// A file that counts its views and records the ranges read from it.
class RecordingFile final : public storage::File {
 public:
  // Holds a reference only, so the wrapped file must outlive this object.
  explicit RecordingFile(storage::File& inner) : inner_(inner) {}
  int64_t Size() const override { return inner_.Size(); }
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) override {
    auto n = inner_.ReadAt(offset, buf, len);
    // Failed and empty reads leave the bounds alone, so a section without bytes keeps the starting
    // values.
    if (n && *n > 0) {
      low = std::min(low, offset);
      high = std::max(high, offset + static_cast<int64_t>(*n));
    }
    return n;
  }
  Result<std::string_view> View() override {
    // Counted before the call is passed on, so an attempt that fails is seen as well.
    ++views;
    return inner_.View();
  }
  void Unmap() override { inner_.Unmap(); }

  int views = 0;
  // low starts at the largest value so that the first read sets it through std::min.
  int64_t low = INT64_MAX, high = 0;  // the bytes read lie in [low, high)

 private:
  storage::File& inner_;
};

// A message of several megabytes streams byte for byte as it is cut out of the bytes; the
// whole message and its partial ranges are read without a view, and only within their
// range.
TEST(BodySection, LargeMessageStreamsOnlyItsRange) {
  // Every line carries its own number, so a section cut at a wrong offset differs from the
  // expected bytes instead of matching repeated text.
  std::string part1, part2;
  for (int i = 0; part1.size() < 3'000'000; i++) part1 += fmt::format("line {} of part one\r\n", i);
  for (int i = 0; part2.size() < 1'500'000; i++) part2 += fmt::format("{:08x} two\r\n", i * 7);
  const std::string raw =
      "Subject: big\r\nContent-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n"
      "--zz\r\nContent-Type: text/plain\r\n\r\n" +
      part1 + "\r\n--zz\r\nContent-Type: application/octet-stream\r\n\r\n" + part2 +
      "\r\n--zz--\r\n";
  StoredFile stored(raw);
  auto opened = stored.Open();
  const auto len = static_cast<int64_t>(raw.size());
  struct Case {
    const char* what;
    FetchItemBodySection item;
    bool needs_view;
  };
  // Rows without a part path or specifier must not need a view, however large the range. The part
  // 2 range asks for 65,537 bytes, one more than the chunk used below, so it takes at least two
  // reads.
  const Case cases[] = {
      {"whole", Section(""), false},
      {"range inside", Section("", {}, SectionPartial{1'234'567, 2'000'000}), false},
      {"range to the end", Section("", {}, SectionPartial{len - 10, 100}), false},
      {"range past the end", Section("", {}, SectionPartial{len + 1, 10}), false},
      {"empty range", Section("", {}, SectionPartial{100, 0}), false},
      {"text", Section("TEXT"), true},
      {"text range", Section("TEXT", {}, SectionPartial{70'000, 300'000}), true},
      {"part 1", Section("", {1}), true},
      {"part 2 range", Section("", {2}, SectionPartial{65'536, 65'537}), true},
      {"part 2 MIME", Section("MIME", {2}), true},
      {"fields", Fields({"subject"}, false), true},
  };
  for (const Case& c : cases) {
    std::string buffer;
    // The direct cut serves as the expected value. The view may point into buffer, which therefore
    // lives for the whole iteration.
    auto want = extractBodySection(raw, c.item, buffer);
    ASSERT_TRUE(want) << c.what;
    // A new recorder for each case, so that the counts and bounds start afresh while the opened
    // file is shared.
    RecordingFile file(*opened);
    EXPECT_EQ(Streamed(file, c.item, 65536), std::string(*want)) << c.what;
    EXPECT_EQ(file.views > 0, c.needs_view) << c.what;
    // The bounds are checked only where bytes were read straight from a known range; an empty
    // result would leave low at its starting value. Reading even one byte outside the range would
    // move low or high and fail here.
    if (!c.needs_view && c.item.Partial && !want->empty()) {
      EXPECT_EQ(file.low, c.item.Partial->Offset) << c.what;
      EXPECT_EQ(file.high, c.item.Partial->Offset + static_cast<int64_t>(want->size())) << c.what;
    }
  }
  // A part the message does not have is no section; the file's view is dropped again.
  RecordingFile file(*opened);
  EXPECT_EQ(Streamed(file, Section("", {3}), 10), std::nullopt);
}

TEST(BodySection, PartErrors) {
  struct Case {
    const char* what;
    const std::string& raw;
    std::vector<int> part;
    std::string want;
  };
  // A number out of range is reported alone with the count of parts, while a number below
  // something without parts is reported with the full path. For {1, 1} the first 1 selects the
  // text leaf, and the second finds neither a multipart nor the top of a message.
  const Case cases[] = {
      {"beyond the parts", kMultipart, {3}, "body part 3 not found (2 parts available)"},
      {"part 0", kMultipart, {0}, "body part 0 not found (2 parts available)"},
      {"single part has only part 1",
       kSinglePart,
       {2},
       "body part [2]: not a multipart body (no boundary)"},
      {"leaf has no parts",
       kMultipart,
       {1, 1},
       "body part [1 1]: not a multipart body (no boundary)"},
  };
  for (const Case& c : cases) {
    std::string buffer;
    auto got = extractBodySection(c.raw, Section("", c.part), buffer);
    ASSERT_FALSE(got) << c.what;
    // Only the start of the message is compared, so text added after it does not break the test.
    EXPECT_TRUE(got.error().Message().starts_with(c.want))
        << c.what << ": " << got.error().Message();
  }
}

TEST(BodySection, MultipartSplitting) {
  // Delimiters are found anywhere, the preamble is dropped, the closing one ends the list.
  auto parts = splitMultipart("pre--xA\r\n--x\nB\n--x--\r\n--x\r\nafter", "x");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "A");
  EXPECT_EQ(parts[1], "B");
  // Without a closing delimiter every piece is a part.
  parts = splitMultipart("--x\r\none\r\n--x\r\ntwo\r\n", "x");
  ASSERT_EQ(parts.size(), 2u);
  // The line end at the back is dropped even though no delimiter follows it.
  EXPECT_EQ(parts[1], "two");
  EXPECT_TRUE(splitMultipart("no delimiter at all", "x").empty());
}

TEST(BodySection, HeaderValueUnfoldsAndSplitsFirstOfAnyCase) {
  const std::string header =
      "content-type: multipart/mixed;\r\n\tboundary=\"abc\"\r\nContent-Type: text/plain\r\n\r\n";
  // The lower-case field wins because it comes first, and the tab of its folded line stays in the
  // value.
  EXPECT_EQ(headerValue(header, "Content-Type"), "multipart/mixed;\tboundary=\"abc\"");
  EXPECT_EQ(*contentTypeBoundary(header), "abc");
  EXPECT_EQ(headerValue(header, "X-Missing"), "");
  // " dropped" continues no field and is left out, "NoColon" becomes a field whose name is the
  // whole line, and "C" lies after the empty line that ends the header. That leaves two fields.
  auto fields = parseHeaderFields(" dropped\r\nA: 1\r\n b\r\nNoColon\r\n\r\nC: after\r\n");
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "A");
  EXPECT_EQ(fields[0].raw, "A: 1\r\n b\r\n");
  EXPECT_EQ(fields[1].name, "NoColon");
}

}  // namespace
}  // namespace tavro::imap
