// APPEND: the literal's size is checked first (a refused literal is not read); then the
// command is admitted, and a client in the wrong state has the literal read and dropped.
// An admitted literal is not read here: it is handed to the backend as a reader over the
// connection, so the engine never holds it whole (the server's backend reads a small one into
// memory and writes a larger one to the message's temporary file as it arrives; see
// internal/imap/append.cpp). Whatever the backend leaves unread is dropped before the answer.
#include <algorithm>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/internal/canonical.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

namespace {

// Reads and drops what is left of the literal.
Error discardLiteral(imapwire::LiteralReader& lr) {
  char buf[16384];
  while (lr.Remaining() > 0) {
    auto n = lr.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
  }
  return Error();
}

// Puts the command deadline back on every way out of the handler.
class CommandDeadline {
 public:
  explicit CommandDeadline(std::function<void()> restore) : restore_(std::move(restore)) {}
  ~CommandDeadline() { restore_(); }
  CommandDeadline(const CommandDeadline&) = delete;
  CommandDeadline& operator=(const CommandDeadline&) = delete;

 private:
  std::function<void()> restore_;
};

Error writeAppendOK(Conn& conn, std::string_view tag,
                    const std::optional<imapproto::AppendData>& data) {
  ResponseEncoder re(conn);
  re->Atom(tag).SP().Atom("OK").SP();
  if (data) {
    re->Special('[').Atom(imapproto::kResponseCodeAppendUID).SP().Number(data->UIDValidity);
    re->SP().UID(data->UID).Special(']').SP();
  }
  re->Text("APPEND completed");
  return re->CRLF();
}

}  // namespace

Error Conn::handleAppend(Command& cmd) {
  auto& dec = cmd.dec;
  std::string mailbox;
  if (!dec.ExpectSP() || !dec.ExpectMailbox(&mailbox) || !dec.ExpectSP()) return dec.Err();

  imapproto::AppendOptions options;
  auto [has_flags, flags_err] = dec.List([&]() -> Error {
    auto flag = imapproto::internal::ExpectFlag(dec);
    if (!flag) return flag.error();
    options.Flags.push_back(std::move(*flag));
    return Error();
  });
  if (flags_err) return flags_err;
  if (has_flags && !dec.ExpectSP()) return dec.Err();

  auto when = imapproto::internal::DecodeDateTime(dec);
  if (!when) return when.error();
  options.Time = *when;
  if (!options.Time.IsZero() && !dec.ExpectSP()) return dec.Err();

  bool utf8 = false;
  std::string ext;
  if (!dec.Special('~') && dec.Atom(&ext)) {
    if (asciiUpper(ext) != "UTF8") {
      return clientBug("Unknown APPEND data extension");
    }
    if (!dec.ExpectSP() || !dec.ExpectSpecial('(') || !dec.ExpectSpecial('~')) return dec.Err();
    utf8 = true;
  }
  std::unique_ptr<imapwire::LiteralReader> lr;
  bool non_sync = false;
  if (!dec.ExpectLiteralReader(&lr, &non_sync)) return dec.Err();
  if (Error e = checkAppendLiteral(lr->Size(), non_sync)) {
    lr->Cancel();
    return e;
  }

  // A connection whose commands may take longer than the literal's own bound keeps that.
  setReadTimeout(command_timeout_ <= std::chrono::nanoseconds::zero()
                     ? command_timeout_
                     : std::max<std::chrono::nanoseconds>(kLiteralReadTimeout, command_timeout_));
  CommandDeadline restore([this] { setReadTimeout(command_timeout_); });
  Error refused = admit(cmd);
  // The UTF8 form is for sessions that speak UTF-8: the client must have enabled it first.
  if (!refused && utf8 && !utf8Mode()) {
    refused = clientBug("APPEND UTF8 requires ENABLE UTF8=ACCEPT");
  }
  if (refused) {
    if (Error d = discardLiteral(*lr)) return d;
    (void)dec.CRLF();
    return refused;
  }

  auto data = session_->Append(mailbox, *lr, options);
  if (Error e = discardLiteral(*lr)) return e;
  if (utf8 && !dec.ExpectSpecial(')')) return dec.Err();
  if (!dec.ExpectCRLF()) return dec.Err();
  if (!data) return data.error();

  UpdateWriter w(this, true);
  if (Error e = session_->Poll(w, true)) return e;
  return writeAppendOK(*this, cmd.tag, *data);
}

}  // namespace tavro::imapserver
