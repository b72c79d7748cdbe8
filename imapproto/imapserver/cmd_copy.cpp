// COPY, UID COPY, MOVE and UID MOVE.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/expunge_writer.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::ConnState;
using imapproto::StatusResponseType;

namespace {

// " <set> <mailbox>" CRLF, for both commands.
Error readCopy(imapwire::Decoder& dec, NumKind kind, imapproto::NumSet* numbers,
               std::string* dest) {
  auto wire_kind = kind == NumKind::kUID ? imapwire::NumKind::kUID : imapwire::NumKind::kSeq;
  if (!dec.ExpectSP() || !dec.ExpectNumSet(wire_kind, numbers) || !dec.ExpectSP() ||
      !dec.ExpectMailbox(dest) || !dec.ExpectCRLF()) {
    return dec.Err();
  }
  return Error();
}

}  // namespace

Error Conn::writeCopyOK(std::string_view tag, const std::optional<imapproto::CopyData>& data) {
  ResponseEncoder re(*this);
  re->Atom(tag.empty() ? "*" : tag).SP().Atom("OK").SP();
  // An empty set cannot be written: a copy that matched nothing has no COPYUID to give.
  if (data && !data->SourceUIDs.empty() && !data->DestUIDs.empty()) {
    re->Special('[').Atom(imapproto::kResponseCodeCopyUID).SP().Number(data->UIDValidity);
    re->SP().NumSet(data->SourceUIDs).SP().NumSet(data->DestUIDs).Special(']').SP();
  }
  re->Text("COPY completed");
  return re->CRLF();
}

Error Conn::handleCopy(Command& cmd) {
  imapproto::NumSet numbers;
  std::string dest;
  if (Error e = readCopy(cmd.dec, cmd.kind, &numbers, &dest)) return e;
  if (Error e = checkState(ConnState::kSelected)) return e;
  auto data = session_->Copy(numbers, dest);
  if (!data) return data.error();
  UpdateWriter w(this, true);
  if (Error e = session_->Poll(w, true)) return e;
  return writeCopyOK(cmd.tag, *data);
}

Error Conn::handleMove(Command& cmd) {
  imapproto::NumSet numbers;
  std::string dest;
  if (Error e = readCopy(cmd.dec, cmd.kind, &numbers, &dest)) return e;
  if (Error e = checkState(ConnState::kSelected)) return e;
  if (ext_.move == nullptr) {
    return clientBug("MOVE is not supported");
  }
  if (Error e = checkWritable()) return e;
  MoveWriter w(this);
  return ext_.move->Move(w, numbers, dest);
}

}  // namespace tavro::imapserver
