// EXPUNGE and UID EXPUNGE, and the expunge writers.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/expunge_writer.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

namespace {

Error writeExpunge(Conn& conn, uint32_t seq_num) {
  ResponseEncoder re(conn);
  re->Atom("*").SP().Number(seq_num).SP().Atom("EXPUNGE");
  return re->CRLF();
}

// The removed messages are named by UID, so one line can cover many: UIDs 3 to 5 with earlier set
// give "* VANISHED (EARLIER) 3:5".
Error writeVanished(Conn& conn, const imapproto::UIDSet& uids, bool earlier) {
  ResponseEncoder re(conn);
  re->Atom("*").SP().Atom("VANISHED");
  if (earlier) re->SP().Special('(').Atom("EARLIER").Special(')');
  re->SP().NumSet(uids);
  return re->CRLF();
}

}  // namespace

Error ExpungeWriter::WriteExpunge(uint32_t seq_num) {
  if (conn_ == nullptr) return Error();
  return writeExpunge(*conn_, seq_num);
}

Error ExpungeWriter::WriteVanished(const imapproto::UIDSet& uids, bool earlier) {
  if (conn_ == nullptr) return Error();
  return writeVanished(*conn_, uids, earlier);
}

// Unlike the null connection above, a context that forbids expunges is an error the caller sees,
// and nothing is written.
Error UpdateWriter::WriteVanished(const imapproto::UIDSet& uids) {
  if (!allow_expunge()) {
    return Error::New("imapserver: EXPUNGE updates are not allowed in this context");
  }
  return writeVanished(*conn_, uids, false);
}

// A set is read only for UID EXPUNGE. The plain form leaves uids empty and hands the backend a
// null pointer, which is how it tells the two apart; the set lives on this frame, so the pointer
// is good only during the call.
Error Conn::handleExpunge(Command& cmd) {
  auto& dec = cmd.dec;
  std::optional<imapproto::UIDSet> uids;
  if (cmd.kind == NumKind::kUID) {
    uids.emplace();
    if (!dec.ExpectSP() || !dec.ExpectUIDSet(&*uids)) return dec.Err();
  }
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;
  ExpungeWriter w(this);
  return session_->Expunge(w, uids ? &*uids : nullptr);
}

}  // namespace tavro::imapserver
