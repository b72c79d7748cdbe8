// COPY, UID COPY, MOVE and UID MOVE.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/expunge_writer.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

namespace {

// " <set> <mailbox>" CRLF, for both commands.
Error readCopy(imapwire::Decoder& dec, NumKind kind, imapproto::NumSet* numbers,
               std::string* dest) {
  // The server and the wire layer each have their own NumKind, so the kind is mapped by hand; the
  // decoder needs it to know whether it reads UIDs or sequence numbers.
  auto wire_kind = kind == NumKind::kUID ? imapwire::NumKind::kUID : imapwire::NumKind::kSeq;
  if (!dec.ExpectSP() || !dec.ExpectNumSet(wire_kind, numbers) || !dec.ExpectSP() ||
      !dec.ExpectMailbox(dest) || !dec.ExpectCRLF()) {
    return dec.Err();
  }
  return Error();
}

// Serves both commands: COPY passes its own tag, while MOVE comes through WriteCopyData with an
// empty tag and gets an untagged "* OK [COPYUID ...]" line.
Error writeCopyOK(Conn& conn, std::string_view tag,
                  const std::optional<imapproto::CopyData>& data) {
  ResponseEncoder re(conn);
  re->Atom(tag.empty() ? "*" : tag).SP().Atom("OK").SP();
  // An empty set cannot be written: a copy that matched nothing has no COPYUID to give.
  if (data && !data->SourceUIDs.empty() && !data->DestUIDs.empty()) {
    re->Special('[').Atom(imapproto::kResponseCodeCopyUID).SP().Number(data->UIDValidity);
    re->SP().NumSet(data->SourceUIDs).SP().NumSet(data->DestUIDs).Special(']').SP();
  }
  re->Text("COPY completed");
  return re->CRLF();
}

}  // namespace

// A writer without a connection drops the data and reports success, so a backend may call it
// either way.
Error MoveWriter::WriteCopyData(const imapproto::CopyData& data) {
  if (conn_ == nullptr) return Error();
  return writeCopyOK(*conn_, "", data);
}

// The updates polled after the copy go out before the tagged OK, and a failed copy returns before
// any poll.
Error Conn::handleCopy(Command& cmd) {
  imapproto::NumSet numbers;
  std::string dest;
  if (Error e = readCopy(cmd.dec, cmd.kind, &numbers, &dest)) return e;
  if (Error e = admit(cmd)) return e;
  auto data = session_->Copy(numbers, dest);
  if (!data) return data.error();
  UpdateWriter w(this, true);
  if (Error e = session_->Poll(w, true)) return e;
  return writeCopyOK(*this, cmd.tag, *data);
}

// The backend reports through the writer, and its result is returned as it stands; no tagged reply
// is written here.
Error Conn::handleMove(Command& cmd) {
  imapproto::NumSet numbers;
  std::string dest;
  if (Error e = readCopy(cmd.dec, cmd.kind, &numbers, &dest)) return e;
  if (Error e = admit(cmd)) return e;
  MoveWriter w(this);
  return ext_.move->Move(w, numbers, dest);
}

}  // namespace tavro::imapserver
