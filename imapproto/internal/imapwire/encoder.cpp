/*
 * Turns values into IMAP wire text through two small funnels, writeString and writeByte, which
 * refuse output once an error is recorded or while a literal is open. Strings branch on content:
 * short, plain text is quoted in one write, anything else goes through stringLiteral and Literal.
 * A literal sent with a continuation request blocks the encoding thread until another thread
 * settles that request with Done or Cancel. The open-literal flag is shared between the encoder
 * and the literal's writer: Literal sets it and the writer's Close clears it, so that writer has
 * to be closed before encoding resumes.
 */
#include "imapproto/internal/imapwire/encoder.h"

#include <charconv>

#include "base/quote.h"
#include "imapproto/internal/utf7/utf7.h"

namespace tavro::imapwire {

namespace {

constexpr size_t kMaxQuoted = 4096;

// Folds ASCII letters only, independent of locale: 'I' (73) + 32 gives 'i' (105). The length test
// first keeps kInbox[i] in range.
bool equalFoldInbox(std::string_view s) {
  static constexpr std::string_view kInbox = "inbox";
  if (s.size() != kInbox.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (c != kInbox[i]) return false;
  }
  return true;
}

bool allAtomChars(std::string_view s) {
  // Empty counts as invalid, so MailboxAttr refuses a lone backslash through this line.
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAtomChar(c)) return false;
  }
  return true;
}

// The writer of a literal that could not be opened.
class ErrorWriter final : public LiteralWriter {
 public:
  explicit ErrorWriter(Error err) : err_(std::move(err)) {}
  Error Write(std::string_view) override { return err_; }
  Error Close() override { return err_; }

 private:
  Error err_;
};

}  // namespace

// The writer of an open literal: passes bytes straight to the buffered writer.
class EncoderLiteralWriter final : public LiteralWriter {
 public:
  EncoderLiteralWriter(Encoder* enc, int64_t n) : enc_(enc), n_(n) {}
  Error Write(std::string_view data) override {
    // n_ is what remains of the announced size, so the limit covers all writes together: after 3
    // of 5 bytes, a 3-byte write is refused whole.
    if (static_cast<int64_t>(data.size()) > n_)
      return Error::New("wrote too many bytes in literal");
    // Goes to the buffered writer directly because writeString refuses output while literal_ is
    // set. A failure is only returned, not recorded in the encoder; stringLiteral does the
    // recording for its own literals.
    Error err = enc_->w_->Write(data);
    if (err.ok()) n_ -= static_cast<int64_t>(data.size());
    return err;
  }
  Error Close() override {
    // Cleared before the count is checked, so even a short literal releases the encoder.
    enc_->literal_ = false;
    if (n_ != 0) return Errorf("wrote too few bytes in literal ({} remaining)", n_);
    return Error();
  }

 private:
  Encoder* enc_;
  int64_t n_;
};

std::pair<std::string, Error> ContinuationRequest::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers a request settled before Wait is called as well as spurious wakeups. The
  // result is copied out, so later calls return the same pair.
  cv_.wait(lock, [this] { return done_; });
  return {text_, err_};
}

void ContinuationRequest::Done(std::string text) {
  std::lock_guard lock(mu_);
  if (done_) return;
  text_ = std::move(text);
  done_ = true;
  cv_.notify_all();
}

void ContinuationRequest::Cancel(Error err) {
  std::lock_guard lock(mu_);
  // The first settlement wins: a Cancel after Done changes nothing, and the reverse holds too.
  if (done_) return;
  err_ = err.ok() ? Error::New("imapwire: continuation request cancelled") : std::move(err);
  done_ = true;
  cv_.notify_all();
}

Encoder& ListEncoder::Item() {
  if (enc_ == nullptr) throw FaultError(Error::New("imapwire: ListEncoder used after End"));
  // n_ counts items begun, so the separator is written ahead of the second item onwards.
  if (n_++ > 0) enc_->SP();
  return *enc_;
}

void ListEncoder::End() {
  // A second End does nothing, so the closing parenthesis is written once.
  if (enc_ == nullptr) return;
  enc_->Special(')');
  enc_ = nullptr;
}

void Encoder::setErr(Error err) {
  if (err_.ok()) err_ = std::move(err);
}

Encoder& Encoder::writeString(std::string_view s) {
  if (!err_.ok()) return *this;
  if (literal_) {
    setErr(Error::New("imapwire: cannot encode while a literal is open"));
    return *this;
  }
  if (Error err = w_->Write(s); !err.ok()) setErr(std::move(err));
  return *this;
}

Encoder& Encoder::writeByte(char c) {
  if (!err_.ok()) return *this;
  if (literal_) {
    setErr(Error::New("imapwire: cannot encode while a literal is open"));
    return *this;
  }
  if (Error err = w_->WriteByte(c); !err.ok()) setErr(std::move(err));
  return *this;
}

// The result points into the caller's buffer and must be used before that goes. The longest 64-bit
// values take 20 characters, sign included, so 24 suffice and the conversion cannot fail.
template <class T>
static std::string_view formatInt(char (&buf)[24], T v) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string_view(buf, static_cast<size_t>(end - buf));
}

Encoder& Encoder::Number(uint32_t v) {
  char buf[24];
  return writeString(formatInt(buf, v));
}

Encoder& Encoder::Number64(int64_t v) {
  char buf[24];
  return writeString(formatInt(buf, v));
}

Encoder& Encoder::ModSeq(uint64_t v) {
  char buf[24];
  return writeString(formatInt(buf, v));
}

// Escapes but does not check for CR, LF or NUL; String does that before coming here. Three bytes
// a"b become the six bytes "a\"b".
Encoder& Encoder::Quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return writeString(q);
}

Encoder& Encoder::String(std::string_view s) {
  bool quoted = s.size() <= kMaxQuoted;
  for (size_t i = 0; quoted && i < s.size(); ++i) {
    // Plain char may be signed, in which case bytes above 0x7f would be negative and slip past the
    // comparison below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0 || c == '\r' || c == '\n' || (c > 0x7f && !QuotedUTF8)) quoted = false;
  }
  if (quoted) return Quoted(s);
  stringLiteral(s);
  return *this;
}

void Encoder::stringLiteral(std::string_view s) {
  std::shared_ptr<ContinuationRequest> req;
  // A client may send the literal without waiting under LiteralPlus at any size, or under
  // LiteralMinus up to 4096 bytes; 4097 bytes under LiteralMinus alone need a continuation
  // request. A server never needs one.
  if (side_ == ConnSide::kClient && !(LiteralPlus || (LiteralMinus && s.size() <= kMaxQuoted))) {
    if (NewContinuationRequest) req = NewContinuationRequest();
    if (!req) {
      setErr(Error::New("imapwire: cannot send synchronizing literal"));
      return;
    }
  }
  auto w = Literal(static_cast<int64_t>(s.size()), req);
  if (Error err = w->Write(s); !err.ok()) {
    setErr(std::move(err));
    (void)w->Close();  // the write failure is the one reported
    return;
  }
  if (Error err = w->Close(); !err.ok()) setErr(std::move(err));
}

Encoder& Encoder::Mailbox(std::string_view name) {
  // Tested before conversion so that any casing, such as "InBox", comes out as the same unquoted
  // atom.
  if (equalFoldInbox(name)) return Atom("INBOX");
  return String(QuotedUTF8 ? utf7::ToUTF8(name) : utf7::Encode(name));
}

Encoder& Encoder::numSetText(const std::string& text) {
  if (text.empty()) {
    setErr(Error::New("imapwire: cannot encode empty sequence set"));
    return *this;
  }
  return writeString(text);
}

Encoder& Encoder::NumSet(const imapproto::NumSet& set) { return numSetText(set.String()); }
Encoder& Encoder::NumSet(const imapproto::SeqSet& set) { return numSetText(set.String()); }
Encoder& Encoder::NumSet(const imapproto::UIDSet& set) { return numSetText(set.String()); }

// The lone backslash has its own case because stripping it leaves an empty string, which
// allAtomChars rejects.
Encoder& Encoder::Flag(std::string_view flag) {
  // A leading backslash is allowed; every other byte must be an atom character.
  bool valid =
      flag == "\\*" ||
      (!flag.empty() && (flag == "\\" || allAtomChars(flag[0] == '\\' ? flag.substr(1) : flag)));
  if (!valid) {
    setErr(Errorf("imapwire: invalid flag {}", Quote(flag)));
    return *this;
  }
  return writeString(flag);
}

Encoder& Encoder::MailboxAttr(std::string_view attr) {
  if (attr.empty() || attr[0] != '\\' || !allAtomChars(attr.substr(1))) {
    setErr(Errorf("imapwire: invalid mailbox attribute {}", Quote(attr)));
    return *this;
  }
  return writeString(attr);
}

// f has to write exactly one item per call, since the spaces are placed here. It runs for every
// index even after a failure, when its writes are skipped; n = 0 gives "()".
Encoder& Encoder::List(size_t n, const std::function<void(size_t)>& f) {
  Special('(');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) SP();
    f(i);
  }
  return Special(')');
}

ListEncoder Encoder::BeginList() {
  Special('(');
  return ListEncoder(this);
}

std::unique_ptr<LiteralWriter> Encoder::Literal(int64_t size,
                                                const std::shared_ptr<ContinuationRequest>& req) {
  if (req && side_ == ConnSide::kServer) {
    throw FaultError(Error::New("imapwire: sync must be nil on a server-side Encoder.Literal"));
  }
  // After a failure nothing more may reach the writer, literal bytes included.
  if (!err_.ok()) return std::make_unique<ErrorWriter>(err_);
  Special('{');
  Number64(size);
  // The plus tells the server that the bytes follow without waiting: 5 bytes give {5+} here, but
  // {5} from a server or with a request.
  if (side_ == ConnSide::kClient && !req) Special('+');
  Special('}');
  if (req) {
    // CRLF rather than a bare line ending, because its flush lets the peer see the header and
    // answer before Wait blocks.
    if (Error err = CRLF(); !err.ok()) return std::make_unique<ErrorWriter>(err);
    auto [text, err] = req->Wait();
    if (!err.ok()) {
      setErr(err);
      return std::make_unique<ErrorWriter>(err);
    }
  } else {
    writeString("\r\n");
  }
  if (!err_.ok()) return std::make_unique<ErrorWriter>(err_);
  // Set last, since the header's own writes would be refused with the flag already on.
  literal_ = true;
  return std::make_unique<EncoderLiteralWriter>(this, size);
}

Error Encoder::CRLF() {
  writeString("\r\n");
  // Also catches a literal still open, which the write above has just recorded as an error.
  if (!err_.ok()) return err_;
  if (DeferFlush) return Error();
  return w_->Flush();
}

}  // namespace tavro::imapwire
