/*
 * Checks the parsing of a bracketed mail path with its parameters, and the reading of lines that
 * arrive in fragments. The parser is driven by a table of inputs and expected results. The reader
 * tests feed a LineReader from an in-memory stream whose chunk borders, together with the reader's
 * buffer size, decide where a line is split.
 */
#include <gtest/gtest.h>

#include "internal/lmtp/line_reader.h"
#include "internal/lmtp/session.h"

namespace tavro::lmtp {
namespace {

TEST(ParsePathAndParams, Forms) {
  using Fault = PathAndParams::Fault;
  struct Case {
    std::string in;
    Fault fault;
    std::string address;
    std::map<std::string, std::string> params;
  };
  // Addresses and keywords are compared after case folding, while values keep their case. A source
  // route is dropped, a quoted ">" does not end the path, a repeated keyword keeps its last value,
  // and a keyword without a value maps to an empty string.
  const Case cases[] = {
      {"<Alice@Example.COM>", Fault::kNone, "alice@example.com", {}},
      {"  <a@b> SIZE=100 body=8BITMIME ",
       Fault::kNone,
       "a@b",
       {{"SIZE", "100"}, {"BODY", "8BITMIME"}}},
      {"<>", Fault::kNone, "", {}},
      {"<@relay.test,@other.test:a@b>", Fault::kNone, "a@b", {}},
      {"<\"john doe\"@b>", Fault::kNone, "\"john doe\"@b", {}},
      {"<\"a>b\"@c> X=1", Fault::kNone, "\"a>b\"@c", {{"X", "1"}}},
      {"<a@b> SIZE=1 SIZE=2", Fault::kNone, "a@b", {{"SIZE", "2"}}},
      {"<a@b> junk", Fault::kNone, "a@b", {{"JUNK", ""}}},
      {"<a@b> KEY=", Fault::kNone, "a@b", {{"KEY", ""}}},
      // No brackets, a space or a second "<" inside them, or no closing one.
      {"a@b", Fault::kPath, "", {}},
      {"", Fault::kPath, "", {}},
      {"junk <a@b>", Fault::kPath, "", {}},
      {"< a@b >", Fault::kPath, "", {}},
      {"<a@b", Fault::kPath, "", {}},
      {"<a<b@c>", Fault::kPath, "", {}},
      {"<@relay.test>", Fault::kPath, "", {}},
      // Parameters must follow the path after a space, as KEYWORD[=value].
      {"<a@b>SIZE=7", Fault::kParams, "", {}},
      {"<a@b> =x", Fault::kParams, "", {}},
      {"<a@b> k=v=w", Fault::kParams, "", {}},
      {"<a@b> -k=v", Fault::kParams, "", {}},
  };
  for (const auto& c : cases) {
    auto got = parsePathAndParams(c.in);
    EXPECT_EQ(got.fault, c.fault) << c.in;
    // The address and params of a faulty case are not compared, so their empty columns in the
    // table assert nothing.
    if (c.fault != Fault::kNone) continue;
    EXPECT_EQ(got.address, c.address) << c.in;
    EXPECT_EQ(got.params, c.params) << c.in;
  }
}

// A stream that hands out fixed chunks, then EOF.
class ChunkStream : public net::Stream {
 public:
  explicit ChunkStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    // Zero bytes mean end of input to LineReader, so an empty string among the chunks would end
    // the input early.
    if (next_ == chunks_.size()) return 0;
    std::string& c = chunks_[next_];
    // A read never crosses into the next chunk; one longer than len is handed out over several
    // reads.
    size_t n = std::min(len, c.size());
    std::copy_n(c.data(), n, buf);
    c.erase(0, n);
    if (c.empty()) ++next_;
    return n;
  }
  Error Write(std::string_view) override { return Error(); }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  void Shutdown() override {}
  Error Close() override { return Error(); }
  std::string RemoteAddr() const override { return "test"; }
  std::string LocalAddr() const override { return "test"; }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

TEST(LineReader, BoundsAndSplitLines) {
  ChunkStream s({"NO", "OP\r\nab", "cdefgh\r\nlast-without-newline"});
  // With four bytes of buffer, the second ReadLine takes "ab" and then sees "cdef": 2 + 4 passes
  // the limit of 5, so "ab" is lost and "cdef" stays buffered.
  LineReader r(&s, 4);
  EXPECT_EQ(r.ReadLine(16).value(), "NOOP\r\n");
  auto too_long = r.ReadLine(5);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is<LineTooLongError>());
  ByteBuffer kept;
  // The refused line's unread rest "cdefgh\r\n": two bytes kept, its whole length reported.
  EXPECT_EQ(r.ReadLineInto(kept, 2).value(), 8u);
  EXPECT_EQ(kept.view(), "cd");
  auto eof = r.ReadLine(100);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is<EOFError>());
}

// The line end's kind is told from its last two bytes, also when a read splits them.
TEST(LineReader, TellsCrlfFromBareLf) {
  // The 16-byte buffer holds any chunk whole, so only the chunk borders split lines, twice between
  // "\r" and "\n".
  ChunkStream s({"a\r", "\nb\n", "\r", "\n", "c\rd\n"});
  LineReader r(&s, 16);
  const std::pair<std::string, bool> want[] = {
      {"a\r\n", true}, {"b\n", false}, {"\r\n", true}, {"c\rd\n", false}};
  for (const auto& [line, crlf] : want) {
    ByteBuffer kept;
    // Keeping one byte leaves the line end of the longer lines out of the buffer, so the CRLF
    // answer cannot come from the kept bytes.
    EXPECT_EQ(r.ReadLineInto(kept, 1).value(), line.size());
    EXPECT_EQ(r.LastLineEndedInCRLF(), crlf) << line;
  }
}

}  // namespace
}  // namespace tavro::lmtp
