// CREATE, DELETE, RENAME, SUBSCRIBE and UNSUBSCRIBE: names in, the backend does the work.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/internal/canonical.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

namespace {

// " <mailbox>", the argument of the one-name commands.
Error readMailboxArg(imapwire::Decoder& dec, std::string* name) {
  // Each argument brings its own leading space, so RENAME can call this twice in a row. The ||
  // chain stops at the first failed read, and dec.Err() then holds that failure.
  if (!dec.ExpectSP() || !dec.ExpectMailbox(name)) return dec.Err();
  return Error();
}

}  // namespace

// The name may be followed by one parameter, as in "CREATE Sent (USE (\Sent))". A space after the
// name commits to it: once dec.SP() succeeds, an opening parenthesis must follow, so a trailing
// space is an error.
Error Conn::handleCreate(Command& cmd) {
  auto& dec = cmd.dec;
  std::string name;
  if (Error e = readMailboxArg(dec, &name)) return e;
  imapproto::CreateOptions options;
  if (dec.SP()) {
    std::string param;
    if (!dec.ExpectSpecial('(') || !dec.ExpectAtom(&param) || !dec.ExpectSP()) return dec.Err();
    if (asciiUpper(param) != "USE") {
      return clientBug("unknown CREATE parameter");
    }
    auto attrs = imapproto::internal::ExpectMailboxAttrList(dec);
    if (!attrs) return attrs.error();
    options.SpecialUse = std::move(*attrs);
    // The parameter list must close right after the attributes, so a second parameter is refused.
    if (!dec.ExpectSpecial(')')) return dec.Err();
  }
  if (!dec.ExpectCRLF()) return dec.Err();
  // admit comes after the CRLF has been read and before the session is touched: a malformed line
  // returns its parse error and changes no mailbox. The other handlers here keep the same order.
  if (Error e = admit(cmd)) return e;
  return session_->Create(name, options);
}

Error Conn::handleDelete(Command& cmd) {
  std::string name;
  if (Error e = readMailboxArg(cmd.dec, &name)) return e;
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  if (Error e = admit(cmd)) return e;
  return session_->Delete(name);
}

Error Conn::handleRename(Command& cmd) {
  auto& dec = cmd.dec;
  std::string name, new_name;
  if (Error e = readMailboxArg(dec, &name)) return e;
  if (Error e = readMailboxArg(dec, &new_name)) return e;
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;
  return session_->Rename(name, new_name, imapproto::RenameOptions{});
}

Error Conn::handleSubscribe(Command& cmd) {
  std::string name;
  if (Error e = readMailboxArg(cmd.dec, &name)) return e;
  if (!cmd.dec.ExpectCRLF()) return cmd.dec.Err();
  if (Error e = admit(cmd)) return e;
  // One handler serves both commands and only the command name tells them apart; any name but
  // UNSUBSCRIBE subscribes.
  if (cmd.name == "UNSUBSCRIBE") return session_->Unsubscribe(name);
  return session_->Subscribe(name);
}

}  // namespace tavro::imapserver
