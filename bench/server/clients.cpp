/*
 * Speaks just enough IMAP over TLS and LMTP over plain TCP to drive a mail server and count what
 * it answers. Both clients are blocking and keep received bytes in a buffer with a read position;
 * a line reader cuts lines from it, and a reply reader turns them into a status. Commands go out
 * one at a time, except that LMTP sends a whole envelope in one write. The line readers return
 * views into a shared line buffer, so a view is good only until the next read on that client.
 */
#include "bench/server/clients.h"

#include <charconv>

namespace tavro::serverbench {

namespace {

constexpr size_t kReadChunk = 16 << 10;  // one TLS record

// Parses the decimal number at the start of s; -1 when there is none.
int64_t leadingNumber(std::string_view s, size_t* used) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow also ends here, and *used is then left unset. A minus sign is accepted, so callers
  // treat any negative result as no number.
  if (ec != std::errc() || p == s.data()) return -1;
  *used = static_cast<size_t>(p - s.data());
  return v;
}

// The size of the literal that ends the line segment ("... {123}"), or -1.
int64_t trailingLiteral(std::string_view seg) {
  if (seg.empty() || seg.back() != '}') return -1;
  size_t open = seg.rfind('{');
  if (open == std::string_view::npos) return -1;
  std::string_view digits = seg.substr(open + 1, seg.size() - open - 2);
  size_t used = 0;
  int64_t n = leadingNumber(digits, &used);
  // The number must fill the braces: "{12+}" parses as 12 but uses 2 of 3 characters, so it gives
  // -1.
  return used == digits.size() ? n : -1;
}

}  // namespace

// ---- IMAP ----

Result<std::unique_ptr<ImapClient>> ImapClient::Connect(
    const std::string& address, const std::shared_ptr<const net::TlsConfig>& tls,
    Duration timeout) {
  auto conn = net::Dial("tcp", address, timeout);
  if (!conn) return Fail(conn.error());
  // Taken before the move below empties conn; this pointer does not own the connection.
  net::Conn* raw = conn->get();
  auto stream = net::TlsStream::Client(tls, std::move(*conn), "localhost");
  if (!stream) return Fail(stream.error());
  std::unique_ptr<ImapClient> c(new ImapClient(std::move(*stream), raw));
  c->SetReadTimeout(timeout);
  // The handshake does its own reads without going through fill(), which otherwise sets the read
  // deadline, so both deadlines are set by hand.
  c->stream_->SetReadDeadline(Clock::now() + timeout);
  c->stream_->SetWriteDeadline(Clock::now() + timeout);
  if (Error e = c->stream_->Handshake()) return Fail(Wrap(e, "tls handshake"));
  auto greeting = c->ReadLine();
  if (!greeting) return Fail(greeting.error());
  if (!greeting->starts_with("* OK")) return Fail(Errorf("unexpected greeting: {}", *greeting));
  return c;
}

// The same value also bounds writes, since the commands compute their write deadline from it.
void ImapClient::SetReadTimeout(Duration d) { timeout_ = d; }

// Gives back the memory of consumed input while keeping unread bytes. Views returned earlier by
// ReadLine become invalid.
void ImapClient::Compact() {
  buf_.erase(0, pos_);
  pos_ = 0;
  buf_.shrink_to_fit();
  line_.clear();
  line_.shrink_to_fit();
}

// Appends one read to buf_. Consumed bytes are dropped when nothing is unread, or once they pass 1
// MiB, which avoids shifting the buffer on each read. Since this can move the data and reset pos_,
// callers must recompute offsets and views afterwards.
Error ImapClient::fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1 << 20)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  stream_->SetReadDeadline(Clock::now() + timeout_);
  auto n = stream_->Read(buf_.data() + old, kReadChunk);
  if (!n) {
    // Cuts off the room made for the read, so that filler bytes are not taken for input.
    buf_.resize(old);
    return n.error();
  }
  buf_.resize(old + *n);
  if (*n == 0) return Error::New("connection closed by the server");
  return Error();
}

// Returns one logical line with its literals included. For "* 1 FETCH (BODY[] {5}", CRLF,
// "hello)", the first segment announces 5 bytes, these are copied by count, and the loop goes on
// to read ")". A CRLF inside a literal therefore does not end the line.
Result<std::string_view> ImapClient::ReadLine() {
  line_.clear();
  for (;;) {
    size_t eol;
    while ((eol = buf_.find("\r\n", pos_)) == std::string::npos) {
      if (Error e = fill()) return Fail(e);
    }
    std::string_view seg(buf_.data() + pos_, eol - pos_);
    line_.append(seg);
    pos_ = eol + 2;
    int64_t lit = trailingLiteral(seg);
    if (lit < 0) break;
    line_.append("\r\n");
    while (buf_.size() - pos_ < static_cast<size_t>(lit)) {
      if (Error e = fill()) return Fail(e);
    }
    line_.append(buf_, pos_, static_cast<size_t>(lit));
    pos_ += static_cast<size_t>(lit);
    literal_bytes_ += lit;
  }
  std::string_view l = line_;
  // The mailbox size is tracked here, so it stays current whichever method reads the line: "* 23
  // EXISTS" sets 23, and a following "* 3 EXPUNGE" makes it 22.
  if (l.starts_with("* ")) {
    size_t used = 0;
    int64_t n = leadingNumber(l.substr(2), &used);
    if (n >= 0) {
      std::string_view rest = l.substr(2 + used);
      if (rest == " EXISTS") {
        exists_ = n;
      } else if (rest == " EXPUNGE") {
        if (exists_ > 0) --exists_;
      }
    }
  }
  return l;
}

std::string ImapClient::nextTag() { return "A" + std::to_string(++tag_); }

// Reads up to the tagged line, counting untagged results on the way. A NO or BAD status is a
// normal Reply; only connection trouble or an unexpected "+" is an error.
Result<Reply> ImapClient::readReply(std::string_view tag) {
  Reply r;
  literal_bytes_ = 0;
  for (;;) {
    auto line = ReadLine();
    if (!line) return Fail(line.error());
    std::string_view l = *line;
    if (l.starts_with("* ")) {
      size_t sp = l.find(' ', 2);
      if (sp != std::string_view::npos && l.substr(sp).starts_with(" FETCH ")) ++r.fetches;
      if (l.starts_with("* SORT")) {
        // Counts each space that has a character after it: "* SORT 2 3 6" gives 3, and a bare "*
        // SORT" gives 0.
        for (size_t i = 6; i < l.size(); ++i) r.sorted += l[i] == ' ' && i + 1 < l.size();
      }
      continue;
    }
    // The space after the tag is required, so A1 does not match a line for A12.
    if (l.size() > tag.size() && l.starts_with(tag) && l[tag.size()] == ' ') {
      std::string_view rest = l.substr(tag.size() + 1);
      size_t sp = rest.find(' ');
      r.status = std::string(rest.substr(0, sp));
      if (sp != std::string_view::npos) r.text = std::string(rest.substr(sp + 1));
      r.literal_bytes = literal_bytes_;
      return r;
    }
    if (l.starts_with("+")) return Fail(Errorf("unexpected continuation request: {}", l));
  }
}

Result<Reply> ImapClient::Command(std::string_view command) {
  std::string tag = nextTag();
  std::string out;
  out.reserve(tag.size() + command.size() + 3);
  out.append(tag).append(" ").append(command).append("\r\n");
  stream_->SetWriteDeadline(Clock::now() + timeout_);
  if (Error e = stream_->Write(out)) return Fail(e);
  return readReply(tag);
}

Result<Reply> ImapClient::Append(std::string_view mailbox, std::string_view message) {
  std::string tag = nextTag();
  std::string out =
      tag + " APPEND " + std::string(mailbox) + " {" + std::to_string(message.size()) + "}\r\n";
  stream_->SetWriteDeadline(Clock::now() + timeout_);
  if (Error e = stream_->Write(out)) return Fail(e);
  // The server must ask for the literal before it is sent. A tagged line instead means refusal: it
  // is reported as NO whatever its status word, which stays in the text.
  for (;;) {
    auto line = ReadLine();
    if (!line) return Fail(line.error());
    if (line->starts_with("+")) break;
    if (line->starts_with(tag)) {
      Reply r;
      r.status = "NO";
      r.text = std::string(line->substr(tag.size()));
      return r;
    }
  }
  std::string body;
  body.reserve(message.size() + 2);
  // The CRLF ends the command line and is not counted in the announced size.
  body.append(message).append("\r\n");
  if (Error e = stream_->Write(body)) return Fail(e);
  return readReply(tag);
}

// After success, updates are read with ReadLine until IdleDone is called.
Error ImapClient::IdleStart() {
  std::string tag = nextTag();
  stream_->SetWriteDeadline(Clock::now() + timeout_);
  if (Error e = stream_->Write(tag + " IDLE\r\n")) return e;
  for (;;) {
    auto line = ReadLine();
    if (!line) return line.error();
    if (line->starts_with("+")) return Error();
    if (line->starts_with(tag)) return Errorf("IDLE refused: {}", *line);
  }
}

Result<Reply> ImapClient::IdleDone() {
  stream_->SetWriteDeadline(Clock::now() + timeout_);
  if (Error e = stream_->Write("DONE\r\n")) return Fail(e);
  // Rebuilds the tag of IdleStart from the counter, so no other command may be issued in between.
  return readReply("A" + std::to_string(tag_));
}

// ---- LMTP ----

Result<std::unique_ptr<LmtpClient>> LmtpClient::Connect(const std::string& address,
                                                        Duration timeout) {
  auto conn = net::Dial("tcp", address, timeout);
  if (!conn) return Fail(conn.error());
  std::unique_ptr<LmtpClient> c(new LmtpClient(std::move(*conn)));
  c->timeout_ = timeout;
  auto greeting = c->readReply();
  if (!greeting) return Fail(greeting.error());
  if (*greeting != 220) return Fail(Errorf("LMTP greeting {}", *greeting));
  c->conn_->SetWriteDeadline(Clock::now() + timeout);
  if (Error e = c->conn_->Write("LHLO bench.test\r\n")) return Fail(e);
  auto lhlo = c->readReply();
  if (!lhlo) return Fail(lhlo.error());
  if (*lhlo != 250) return Fail(Errorf("LHLO {}", *lhlo));
  return c;
}

Result<std::string_view> LmtpClient::readLine() {
  size_t eol;
  while ((eol = buf_.find("\r\n", pos_)) == std::string::npos) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + 4096);
    conn_->SetReadDeadline(Clock::now() + timeout_);
    auto n = conn_->Read(buf_.data() + old, 4096);
    if (!n) {
      buf_.resize(old);
      return Fail(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) return Fail(Error::New("LMTP connection closed by the server"));
  }
  line_.assign(buf_, pos_, eol - pos_);
  pos_ = eol + 2;
  return std::string_view(line_);
}

Result<int> LmtpClient::readReply() {
  for (;;) {
    auto line = readLine();
    if (!line) return Fail(line.error());
    if (line->size() < 3) return Fail(Errorf("bad LMTP reply: {}", *line));
    // Continuation lines such as "250-SIZE" are skipped; the line without the dash supplies the
    // code.
    if (line->size() > 3 && (*line)[3] == '-') continue;
    size_t used = 0;
    int64_t code = leadingNumber(line->substr(0, 3), &used);
    if (code < 0 || used != 3) return Fail(Errorf("bad LMTP reply: {}", *line));
    return static_cast<int>(code);
  }
}

// Doubles a dot at the start of a line, so that message text cannot look like the end marker: ".a"
// becomes "..a". The result can be kept and passed to SendPrepared many times.
std::string LmtpClient::Prepare(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 8);
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out.push_back('.');
    out.push_back(c);
    line_start = c == '\n';
  }
  if (!out.ends_with("\r\n")) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

Result<LmtpReply> LmtpClient::Send(std::string_view from, const std::vector<std::string>& to,
                                   std::string_view message) {
  return SendPrepared(from, to, Prepare(message));
}

Result<LmtpReply> LmtpClient::SendPrepared(std::string_view from,
                                           const std::vector<std::string>& to,
                                           std::string_view prepared) {
  std::string head = "MAIL FROM:<" + std::string(from) + ">\r\n";
  for (const auto& r : to) head += "RCPT TO:<" + r + ">\r\n";
  head += "DATA\r\n";
  conn_->SetWriteDeadline(Clock::now() + timeout_);
  // MAIL, every RCPT and DATA leave in one write, so the replies must be read in that same order,
  // one for each command.
  if (Error e = conn_->Write(head)) return Fail(e);
  LmtpReply out;
  auto mail = readReply();
  if (!mail) return Fail(mail.error());
  out.mail = *mail;
  int accepted = 0;
  for (size_t i = 0; i < to.size(); ++i) {
    auto r = readReply();
    if (!r) return Fail(r.error());
    out.rcpt.push_back(*r);
    if (*r / 100 == 2) ++accepted;
  }
  auto data = readReply();
  if (!data) return Fail(data.error());
  out.data = *data;
  // A refused DATA is a result, not an error: the codes so far are returned and delivered stays
  // empty.
  if (*data != 354) return out;
  conn_->SetWriteDeadline(Clock::now() + timeout_);
  if (Error e = conn_->Write(prepared)) return Fail(e);
  // LMTP answers once per accepted recipient. With rcpt codes 250, 550, 250 there are two replies,
  // and delivered[1] belongs to the third recipient.
  for (int i = 0; i < accepted; ++i) {
    auto r = readReply();
    if (!r) return Fail(r.error());
    out.delivered.push_back(*r);
  }
  return out;
}

// Any well-formed reply counts as success; its code is not checked.
Error LmtpClient::Quit() {
  conn_->SetWriteDeadline(Clock::now() + timeout_);
  if (Error e = conn_->Write("QUIT\r\n")) return e;
  auto r = readReply();
  if (!r) return r.error();
  return Error();
}

}  // namespace tavro::serverbench
