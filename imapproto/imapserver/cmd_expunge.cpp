// EXPUNGE and UID EXPUNGE, the read-only check of the commands that change a mailbox, and
// the expunge writers.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/expunge_writer.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::ConnState;
using imapproto::StatusResponseType;

Error ExpungeWriter::WriteExpunge(uint32_t seq_num) {
  if (conn_ == nullptr) return Error();
  return conn_->writeExpunge(seq_num);
}

Error ExpungeWriter::WriteVanished(const imapproto::UIDSet& uids, bool earlier) {
  if (conn_ == nullptr) return Error();
  return conn_->writeVanished(uids, earlier);
}

Error MoveWriter::WriteCopyData(const imapproto::CopyData& data) {
  if (conn_ == nullptr) return Error();
  return conn_->writeCopyOK("", data);
}

Error Conn::writeExpunge(uint32_t seq_num) {
  ResponseEncoder re(*this);
  re->Atom("*").SP().Number(seq_num).SP().Atom("EXPUNGE");
  return re->CRLF();
}

Error Conn::checkWritable() const {
  if (!read_only_) return Error();
  return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeCannot,
                                 "Mailbox is read-only");
}

Error Conn::handleExpunge(Command& cmd) {
  auto& dec = cmd.dec;
  std::optional<imapproto::UIDSet> uids;
  if (cmd.kind == NumKind::kUID) {
    uids.emplace();
    if (!dec.ExpectSP() || !dec.ExpectUIDSet(&*uids)) return dec.Err();
  }
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = checkState(ConnState::kSelected)) return e;
  if (Error e = checkWritable()) return e;
  ExpungeWriter w(this);
  return session_->Expunge(w, uids ? &*uids : nullptr);
}

}  // namespace tavro::imapserver
