/*
 * Decodes protocol text from a BufReader: atoms, numbers, strings, literals, lists, number sets
 * and mailbox names. Parsing methods such as Atom return false when the form is absent or a read
 * fails; their Expect variants turn that into an error, and err_ keeps only the first. Bytes taken
 * by readByte or scanBuffered also pass through track, which notes whether a line ends in a
 * literal header, and the discarding methods rely on that. One byte of look-ahead can be given
 * back through mustUnreadByte. While a LiteralReader is open, literal_ blocks other decoding until
 * its bytes are read or it is closed.
 */
#include "imapproto/internal/imapwire/decoder.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/quote.h"
#include "imapproto/internal/utf7/utf7.h"

namespace tavro::imapwire {

namespace {

// Lists nest through recursion, so this bounds stack use: List refuses the 1000th open level and
// allows 999.
constexpr int kMaxListDepth = 1000;

constexpr std::array<bool, 256> makeAtomTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Control bytes are excluded, both 0x00 to 0x1f and 0x7f to 0x9f; bytes from 0xa0 up stay
    // valid, as do "[" and "}".
    t[c] = !(c <= 0x1f || (c >= 0x7f && c <= 0x9f));
  }
  for (char c : std::string_view("(){ %*\"\\]")) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kAtomTable = makeAtomTable();

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool notLineEnd(char c) { return c != '\r' && c != '\n'; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

template <class T>
bool parseDecimal(const std::string& s, T* out) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks are needed: ec reports an empty or out-of-range number, such as 4294967296 for
  // uint32_t, and end catches digits followed by other text. The output is untouched on failure.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *out = v;
  return true;
}

// The reader that ExpectNStringReader gives for a quoted string.
class StringReader final : public imapproto::LiteralReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    size_t n = std::min(len, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

const Error& ErrMaxSize() {
  static const Error err = Error::New("imapwire: max size exceeded");
  return err;
}

const Error& ErrNULInMailbox() {
  static const Error err = Error::New("imapwire: mailbox name holds a NUL byte");
  return err;
}

// The cast matters where char is signed: a byte above 0x7f would otherwise give a negative index.
bool IsAtomChar(char c) { return kAtomTable[static_cast<unsigned char>(c)]; }
bool isAStringChar(char c) { return c == ']' || IsAtomChar(c); }
bool isNumSetChar(char c) { return c == '*' || IsAtomChar(c); }

// ---- LiteralReader ----

LiteralReader::LiteralReader(Decoder* dec, int64_t size)
    : dec_(dec), size_(size), remaining_(size) {
  if (remaining_ <= 0) close();
}

LiteralReader::~LiteralReader() { close(); }

// Lets go of the decoder after clearing its flag, so a second close does nothing and later Reads
// give 0.
void LiteralReader::close() {
  if (dec_ != nullptr) dec_->literal_ = false;
  dec_ = nullptr;
}

void LiteralReader::Cancel() {
  // Refused before any of its bytes were read: the client sends none of them (a
  // synchronising literal waits for the go-ahead), so the command ended with the header's
  // line end.
  if (dec_ != nullptr && remaining_ == size_) dec_->crlf_ = true;
  close();
}

Result<size_t> LiteralReader::Read(char* buf, size_t len) {
  if (dec_ == nullptr || remaining_ <= 0 || len == 0) return 0;
  // Never asks for more than the literal holds: with 3 bytes remaining and len 64, only 3 are
  // requested, and what follows stays for the decoder. These bytes bypass readByte, so they
  // neither count toward MaxSize nor reach the header scan.
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), remaining_));
  auto n = dec_->r_->Read(buf, want);
  if (!n) {
    if (n.error().Is(ErrEOF())) {
      close();
      return Fail(ErrUnexpectedEOF());
    }
    return n;
  }
  if (*n == 0) {
    close();
    return Fail(ErrUnexpectedEOF());
  }
  remaining_ -= static_cast<int64_t>(*n);
  if (remaining_ == 0) close();
  return *n;
}

// ---- Decoder: bytes ----

bool Decoder::returnErr(Error err) {
  if (err.ok()) return true;
  // A later failure never replaces the first, so an outer Expect may report its own message
  // without hiding what a deeper call has recorded.
  if (err_.ok()) err_ = std::move(err);
  return false;
}

// ---- literal headers at line ends ----

void Decoder::trackByte(HeaderScan& t, char c) {
  using At = HeaderScan::At;
  if (c == '{') {
    // Each "{" starts a fresh candidate header, whatever came before it, but broken lasts until
    // the line ends.
    t = HeaderScan{.at = At::kSize, .broken = t.broken};
    return;
  }
  switch (t.at) {
    case At::kText:
      return;
    case At::kSize:
      if (isDigit(c)) {
        int d = c - '0';
        // Tests before multiplying, since signed overflow is undefined. 922337203685477580
        // followed by 7 still fits, while followed by 8 it sets overflow, and the size then stops
        // growing.
        if (t.size > (INT64_MAX - d) / 10) t.overflow = true;
        if (!t.overflow) t.size = t.size * 10 + d;
        t.digits = true;
      } else if (c == '+' && t.digits) {
        t.at = At::kPlus;
        t.non_sync = true;
      } else if (c == '}') {
        t.at = t.digits ? At::kClose : At::kBadClose;
      } else {
        t.at = At::kBad;
      }
      return;
    case At::kPlus:
      t.at = c == '}' ? At::kClose : At::kBad;
      return;
    case At::kClose:
      // Spaces after the brace keep the header valid, as lineEnd accepts one before the line end.
      // Any other byte shows that the header was not last on the line.
      if (c != ' ') t.at = c == '}' ? At::kBadClose : At::kBad;
      return;
    case At::kBad:
    case At::kBadClose:
      if (c == '}') {
        t.at = At::kBadClose;
      } else if (c != ' ') {
        t.at = At::kBad;
      }
      return;
  }
}

void Decoder::track(char c) {
  HeaderScan& t = tail_;
  // A CR is held back until the next byte shows whether it belongs to the line end. One followed
  // by anything but LF is fed to the scan as ordinary data, and after a closing brace it also
  // marks the whole line broken.
  if (t.cr) {
    t.cr = false;
    if (c != '\n') {
      if (t.at == HeaderScan::At::kClose || t.at == HeaderScan::At::kBadClose) t.broken = true;
      trackByte(t, '\r');
    }
  }
  if (c == '\r') {
    t.cr = true;
  } else if (c == '\n') {
    line_end_ = LineEnd{};
    if (t.at == HeaderScan::At::kBadClose || t.broken) {
      line_end_.kind = LineEnd::Kind::kMalformed;
    } else if (t.at == HeaderScan::At::kClose) {
      line_end_ =
          LineEnd{t.non_sync ? LineEnd::Kind::kNonSync : LineEnd::Kind::kSync, t.size, t.overflow};
    }
    t = HeaderScan{};
  } else {
    trackByte(t, c);
  }
}

bool Decoder::readByte(char* c) {
  // MaxSize + 1 bytes can be taken before this fails: with MaxSize = 10, the read that starts at
  // count 10 passes and the one at 11 does not. scanBuffered cuts its window to the same limit.
  if (MaxSize > 0 && read_bytes_ > MaxSize) {
    return returnErr(ErrMaxSize());
  }
  crlf_ = false;
  if (literal_) return returnErr(Error::New("imapwire: cannot decode while a literal is open"));
  auto b = r_->ReadByte();
  if (!b) {
    // Decoding through here treats the end of the stream as unexpected; AtEOF asks the reader
    // directly and so can tell a clean end.
    if (b.error().Is(ErrEOF())) return returnErr(ErrUnexpectedEOF());
    return returnErr(b.error());
  }
  *c = *b;
  ++read_bytes_;
  // Saved before track so that mustUnreadByte can undo the scan of exactly one byte.
  tail_before_ = tail_;
  track(*c);
  return true;
}

// A fast path over bytes already buffered. True means it stopped before a byte that fails valid;
// false means the window ran out or could not be used, and the caller must use readByte to refill,
// or to report the size limit or an open literal.
template <class Pred>
bool Decoder::scanBuffered(std::string* out, Pred valid) {
  if (literal_) return false;
  std::string_view buf = r_->Buffered();
  if (MaxSize > 0) {
    if (read_bytes_ > MaxSize) return false;
    buf = buf.substr(0, static_cast<size_t>(MaxSize + 1 - read_bytes_));
  }
  if (buf.empty()) return false;
  crlf_ = false;
  size_t i = 0;
  while (i < buf.size() && valid(buf[i])) {
    tail_before_ = tail_;
    track(buf[i++]);
  }
  out->append(buf.substr(0, i));
  r_->Advance(i);
  read_bytes_ += static_cast<int64_t>(i);
  return i < buf.size();
}

// Works once per read, since the reader gives back only one byte. line_end_ is not restored:
// reading an LF again computes it anew from the restored tail_.
void Decoder::mustUnreadByte() {
  if (Error err = r_->UnreadByte(); !err.ok()) {
    throw FaultError(Errorf("imapwire: failed to unread byte: {}", err));
  }
  --read_bytes_;
  tail_ = tail_before_;
}

bool Decoder::acceptByte(char want) {
  char c;
  if (!readByte(&c)) return false;
  if (c != want) {
    mustUnreadByte();
    return false;
  }
  return true;
}

bool Decoder::Expect(bool ok, std::string_view name) {
  if (ok) return true;
  std::string msg = "expected ";
  msg += name;
  std::string_view buffered = r_->Buffered();
  if (!buffered.empty()) {
    msg += ", got ";
    msg += Quote(buffered.substr(0, 1));
  }
  returnErr(Error::Make<DecoderExpectError>(std::move(msg)));
  return false;
}

// Goes to the reader directly, so the peek changes neither the byte count, the header scan nor
// crlf_.
bool Decoder::AtEOF() {
  auto b = r_->ReadByte();
  if (b) {
    if (Error err = r_->UnreadByte(); !err.ok()) {
      throw FaultError(Errorf("imapwire: failed to unread byte: {}", err));
    }
    return false;
  }
  if (b.error().Is(ErrEOF())) return true;
  returnErr(b.error());
  return false;
}

bool Decoder::Special(char b) { return acceptByte(b); }

bool Decoder::ExpectSpecial(char b) { return Expect(Special(b), std::string("'") + b + "'"); }

// A space right before a line end is consumed but gives false, so trailing space does not promise
// another argument. Without a space, "(" alone is accepted and left unread, which lets (a)(b) pass
// as two neighbouring list items.
bool Decoder::SP() {
  char c;
  if (acceptByte(' ')) {
    if (!readByte(&c)) return false;
    mustUnreadByte();
    return c != '\r' && c != '\n';
  }
  if (!readByte(&c)) return false;
  mustUnreadByte();
  return c == '(';
}

bool Decoder::ExpectSP() { return Expect(SP(), "SP"); }

bool Decoder::lineEnd(bool header) {
  // The space and the CR are optional, so a bare LF also ends the line.
  acceptByte(' ');
  acceptByte('\r');
  if (!acceptByte('\n')) return false;
  if (!header && line_end_.kind != LineEnd::Kind::kNone) {
    // Putting the LF back keeps the line unfinished, so DiscardCommand can read it again and find
    // the header in line_end_.
    mustUnreadByte();
    return returnErr(Error::Make<DecoderExpectError>("literal not allowed here"));
  }
  crlf_ = true;
  return true;
}

bool Decoder::CRLF() { return lineEnd(false); }

bool Decoder::ExpectCRLF() { return Expect(CRLF(), "CRLF"); }

bool Decoder::Func(std::string* out, bool (*valid)(char)) {
  out->clear();
  char c;
  while (true) {
    if (scanBuffered(out, valid)) break;  // stopped at a byte that fails: it stays unread
    if (!readByte(&c)) return false;
    if (!valid(c)) {
      mustUnreadByte();
      break;
    }
    out->push_back(c);
  }
  // No matching byte means the form is absent; the byte that failed is still unread, so another
  // form can be tried.
  return !out->empty();
}

bool Decoder::Atom(std::string* out) { return Func(out, IsAtomChar); }
bool Decoder::ExpectAtom(std::string* out) { return Expect(Atom(out), "atom"); }

bool IsNIL(std::string_view atom) { return equalFoldASCII(atom, "NIL"); }

bool Decoder::ExpectNIL() {
  std::string atom;
  if (!Atom(&atom)) return Expect(false, "atom");
  return Expect(IsNIL(atom), "NIL");
}

bool Decoder::Text(std::string* out) { return Func(out, notLineEnd); }
bool Decoder::ExpectText(std::string* out) { return Expect(Text(out), "text"); }

// ---- numbers ----

bool Decoder::digits(std::string* out) { return Func(out, isDigit); }

bool Decoder::Number(uint32_t* out) {
  std::string s;
  return digits(&s) && parseDecimal(s, out);
}
bool Decoder::ExpectNumber(uint32_t* out) { return Expect(Number(out), "number"); }

bool Decoder::Number64(int64_t* out) {
  std::string s;
  return digits(&s) && parseDecimal(s, out);
}
bool Decoder::ExpectNumber64(int64_t* out) { return Expect(Number64(out), "number64"); }

bool Decoder::ModSeq(uint64_t* out) {
  std::string s;
  return digits(&s) && parseDecimal(s, out);
}
bool Decoder::ExpectModSeq(uint64_t* out) { return Expect(ModSeq(out), "mod-sequence-value"); }

bool Decoder::ExpectBodyFldOctets(uint32_t* out) {
  if (acceptByte('-')) {
    if (!acceptByte('1')) return Expect(false, "-1 (body-fld-octets workaround)");
    *out = 0;
    return true;
  }
  return ExpectNumber(out);
}

// ---- strings and literals ----

bool Decoder::Quoted(std::string* out) {
  if (!acceptByte('"')) return false;
  // The string is one token of the line: a brace inside it opens no literal header.
  const HeaderScan before = tail_;
  out->clear();
  char c;
  while (true) {
    scanBuffered(out, [](char b) { return b != '"' && b != '\\'; });
    if (!readByte(&c)) return false;
    if (c == '"') {
      tail_ = tail_before_ = before;
      return true;
    }
    // The byte after a backslash is taken as it is, so \" adds a quote without ending the string.
    if (c == '\\' && !readByte(&c)) return false;
    out->push_back(c);
  }
}

bool Decoder::LiteralReader(std::unique_ptr<imapwire::LiteralReader>* out, bool* non_sync) {
  if (!acceptByte('{')) return false;
  int64_t size = 0;
  int64_t before = read_bytes_;
  if (!ExpectNumber64(&size)) {
    // Digits that do not fit announce a literal all the same, of a size nobody can know.
    if (read_bytes_ > before) desync_ = true;
    return false;
  }
  bool plus = side_ == ConnSide::kServer && acceptByte('+');
  if (!ExpectSpecial('}') || !Expect(lineEnd(true), "CRLF")) return false;
  // The header's line end does not end the command: the literal's bytes and the rest of
  // the command follow it, and a command that fails from here on must have them skipped,
  // never read as the next command.
  crlf_ = false;
  // Set before the reader is built: for {0} its constructor closes at once and clears the flag,
  // and the other order would leave the decoder blocked.
  literal_ = true;
  *out = std::make_unique<imapwire::LiteralReader>(this, size);
  *non_sync = plus;
  return true;
}

bool Decoder::ExpectLiteralReader(std::unique_ptr<imapwire::LiteralReader>* out, bool* non_sync) {
  return Expect(LiteralReader(out, non_sync), "literal");
}

bool Decoder::literal(std::string* out, bool* header) {
  *header = false;
  std::unique_ptr<imapwire::LiteralReader> lr;
  bool non_sync = false;
  int64_t before = read_bytes_;
  if (!LiteralReader(&lr, &non_sync)) {
    *header = read_bytes_ > before;  // "{" was taken: no other form may be tried
    return false;
  }
  *header = true;
  if (CheckBufferedLiteralFunc) {
    if (Error err = CheckBufferedLiteralFunc(lr->Size(), non_sync); !err.ok()) {
      lr->Cancel();
      return returnErr(std::move(err));
    }
  }
  out->clear();
  // Grow with the bytes that arrive rather than trusting the announced size.
  constexpr int64_t kStep = 64 * 1024;
  while (lr->Remaining() > 0) {
    size_t have = out->size();
    size_t want = static_cast<size_t>(std::min(lr->Remaining(), kStep));
    out->resize(have + want);
    auto n = lr->Read(out->data() + have, want);
    // Trims the string to the bytes received, since Read may give fewer than asked, and adds none
    // on failure.
    out->resize(have + (n ? *n : 0));
    if (!n) return returnErr(n.error());
  }
  return true;
}

bool Decoder::Literal(std::string* out) {
  bool header;
  return literal(out, &header);
}

// The header flag tells callers whether a "{" was consumed. Without it, the brace of {x would be
// dropped and x could be taken as an astring.
bool Decoder::string(std::string* out, bool* header) {
  *header = false;
  if (Quoted(out)) return true;
  return literal(out, header);
}

bool Decoder::String(std::string* out) {
  bool header;
  return string(out, &header);
}

bool Decoder::ExpectString(std::string* out) {
  bool header;
  if (string(out, &header)) return true;
  if (header) return false;
  return Expect(false, "string");
}

bool Decoder::ExpectAString(std::string* out) {
  bool header;
  if (string(out, &header)) return true;
  if (header) return false;
  return Expect(Func(out, isAStringChar), "ASTRING-CHAR");
}

bool Decoder::ExpectNString(std::string* out) {
  std::string atom;
  if (Atom(&atom)) {
    if (!IsNIL(atom)) return Expect(false, "nstring");
    out->clear();
    return true;
  }
  return ExpectString(out);
}

bool Decoder::ExpectNStringReader(std::unique_ptr<imapproto::LiteralReader>* out, bool* non_sync) {
  std::string s;
  if (Atom(&s)) {
    if (!IsNIL(s)) return Expect(false, "nstring");
    // NIL gives a null reader, which sets it apart from an empty quoted string.
    out->reset();
    *non_sync = true;
    return true;
  }
  if (Quoted(&s)) {
    *out = std::make_unique<StringReader>(std::move(s));
    *non_sync = true;
    return true;
  }
  std::unique_ptr<imapwire::LiteralReader> lr;
  if (LiteralReader(&lr, non_sync)) {
    *out = std::move(lr);
    return true;
  }
  return Expect(false, "nstring");
}

// ---- lists ----

std::pair<bool, Error> Decoder::List(const ItemFunc& item) {
  if (!acceptByte('(')) return {false, Error()};
  if (acceptByte(')')) return {true, Error()};
  // The guard lowers the depth on each exit below, including an exception thrown from item.
  struct DepthGuard {
    int& depth;
    ~DepthGuard() { --depth; }
  } guard{++list_depth_};
  if (list_depth_ >= kMaxListDepth) {
    return {false, Error::Make<DecoderExpectError>("exceeded max depth")};
  }
  while (true) {
    if (Error err = item(); !err.ok()) return {true, err};
    if (acceptByte(')')) return {true, Error()};
    if (!ExpectSP()) return {true, Err()};
  }
}

Error Decoder::ExpectList(const ItemFunc& item) {
  auto [is_list, err] = List(item);
  if (!err.ok()) return err;
  if (!is_list) {
    Expect(false, "(");
    return Err();
  }
  return Error();
}

Error Decoder::ExpectNList(const ItemFunc& item) {
  std::string atom;
  if (Atom(&atom)) {
    if (IsNIL(atom)) return Error();
    Expect(false, "NIL");
    return Err();
  }
  return ExpectList(item);
}

// ---- number sets and mailboxes ----

bool Decoder::ExpectNumSet(NumKind kind, imapproto::NumSet* out) {
  // "$" gives a UIDSet whatever kind asks for, so callers that want sequence numbers must handle
  // that type too.
  if (acceptByte('$')) {
    *out = imapproto::UIDSet::SearchRes();
    return true;
  }
  std::string text;
  if (!Expect(Func(&text, isNumSetChar), "sequence-set")) return false;
  auto set = imapnum::ParseSet(text);
  if (!set) return returnErr(set.error());
  if (kind == NumKind::kSeq) {
    *out = imapproto::SeqSet(std::move(*set));
  } else {
    *out = imapproto::UIDSet(std::move(*set));
  }
  return true;
}

bool Decoder::ExpectUIDSet(imapproto::UIDSet* out) {
  imapproto::NumSet set;
  if (!ExpectNumSet(NumKind::kUID, &set)) return false;
  *out = *set.AsUIDSet();
  return true;
}

bool Decoder::ExpectMailbox(std::string* out) {
  std::string name;
  if (!ExpectAString(&name)) return false;
  // INBOX is matched in any letter case and before decoding, so inbox and InBox give one name.
  if (equalFoldASCII(name, "INBOX")) {
    *out = "INBOX";
    return true;
  }
  auto decoded = QuotedUTF8 ? utf7::FromUTF8(name) : utf7::Decode(name);
  if (!decoded) return returnErr(decoded.error());
  if (decoded->find('\0') != std::string::npos) return returnErr(ErrNULInMailbox());
  *out = std::move(*decoded);
  return true;
}

// ---- discarding ----

bool Decoder::DiscardUntilByte(char b) {
  char c;
  while (true) {
    if (!readByte(&c)) return false;
    if (c == b) {
      mustUnreadByte();
      return true;
    }
  }
}

bool Decoder::DiscardLine() {
  if (crlf_) return true;
  char c;
  while (true) {
    if (!readByte(&c)) return false;
    if (c == '\r' || c == '\n') {
      mustUnreadByte();
      break;
    }
  }
  return CRLF();
}

bool Decoder::DiscardCommand(int64_t max_literal, bool* too_big) {
  *too_big = false;
  if (desync_) return false;
  std::optional<LineEnd> end = std::exchange(held_, std::nullopt);
  if (!end && crlf_) return true;
  char c;
  while (true) {
    if (!end) {
      if (!readByte(&c)) return false;
      if (c != '\n') continue;
      end = line_end_;
    }
    // Takes the line end out so that the next pass reads a new line. If a line ends in {3+}, then
    // abc {2+} follows, then de and a line end, the loop skips 3 bytes, reads to the next LF,
    // skips 2, and stops at the LF that has no header before it.
    const LineEnd e = *std::exchange(end, std::nullopt);
    switch (e.kind) {
      case LineEnd::Kind::kNone:
      case LineEnd::Kind::kSync:  // the client waits for a "+" that never comes
        crlf_ = true;
        return true;
      case LineEnd::Kind::kMalformed:
        desync_ = true;
        return returnErr(Error::Make<DecoderExpectError>("malformed literal header"));
      case LineEnd::Kind::kNonSync:
        if (e.overflow) {
          desync_ = true;
          return returnErr(Error::Make<DecoderExpectError>("literal size out of range"));
        }
        if (e.size > max_literal) {
          *too_big = true;
          return false;
        }
        if (!skipLiteral(e.size)) return false;
        break;
    }
  }
}

Result<std::string> Decoder::ResponseLine() {
  if (literal_) return Fail(Error::New("imapwire: cannot decode while a literal is open"));
  if (held_) return Fail(Error::Make<DecoderExpectError>("literal not allowed here"));
  std::string line;
  while (!line.ends_with('\n')) {
    // A line may take at most the reader's capacity, its LF included; with the default, 4096 bytes
    // without an LF are refused.
    if (line.size() == r_->capacity()) {
      crlf_ = false;  // the rest of the line is still to come
      return Fail(ErrBufferFull());
    }
    if (r_->Buffered().empty()) {
      auto b = r_->ReadByte();  // fills the buffer
      if (!b) return Fail(b.error());
      if (Error err = r_->UnreadByte(); !err.ok()) {
        throw FaultError(Errorf("imapwire: failed to unread byte: {}", err));
      }
    }
    std::string_view buf = r_->Buffered();
    size_t nl = buf.find('\n');
    buf = buf.substr(0, std::min(nl == std::string_view::npos ? buf.size() : nl + 1,
                                 r_->capacity() - line.size()));
    // Bytes are tracked here because this path bypasses readByte; they do not count toward
    // MaxSize.
    for (char c : buf) track(c);
    line.append(buf);
    r_->Advance(buf.size());
  }
  crlf_ = line_end_.kind == LineEnd::Kind::kNone;
  // A header at the line end is kept for DiscardCommand, which then starts from that line end;
  // another ResponseLine is refused until it has run.
  if (!crlf_) held_ = line_end_;
  line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Reads past the header scan, so a brace or LF inside the literal's bytes is never taken for a
// header or a line end.
bool Decoder::skipLiteral(int64_t size) {
  char buf[4096];
  while (size > 0) {
    auto n = r_->Read(buf, static_cast<size_t>(std::min<int64_t>(size, sizeof buf)));
    if (!n) return returnErr(n.error());
    if (*n == 0) return returnErr(ErrUnexpectedEOF());
    size -= static_cast<int64_t>(*n);
  }
  return true;
}

bool Decoder::discardValue() {
  std::string s;
  bool header;
  if (string(&s, &header)) return true;
  if (header) return false;
  // Nested lists recurse through List, whose depth limit ends the recursion.
  auto [is_list, err] = List([this]() { return discardValue() ? Error() : Err(); });
  if (!err.ok()) return returnErr(err);
  if (is_list) return true;
  if (Atom(&s)) return true;
  return Expect(false, "value");
}

bool Decoder::DiscardValue() { return discardValue(); }

Result<imapproto::SeqSet> ParseSeqSet(std::string_view text) {
  auto set = imapnum::ParseSet(text);
  if (!set) return Fail(set.error());
  return imapproto::SeqSet(std::move(*set));
}

}  // namespace tavro::imapwire
