// The writers through which a backend reports what EXPUNGE, UID EXPUNGE, CLOSE and MOVE
// removed. Each call writes one response block; a writer is valid only during the backend
// call it is handed to.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "imapproto/imapproto.h"

namespace tavro::imapserver {

class Conn;

class ExpungeWriter {
 public:
  // With no connection (CLOSE) nothing is written and every call succeeds.
  explicit ExpungeWriter(Conn* conn) : conn_(conn) {}
  virtual ~ExpungeWriter() = default;
  ExpungeWriter(const ExpungeWriter&) = delete;
  ExpungeWriter& operator=(const ExpungeWriter&) = delete;

  // "* <seq_num> EXPUNGE".
  virtual Error WriteExpunge(uint32_t seq_num);
  // "* VANISHED [(EARLIER) ]<uids>".
  virtual Error WriteVanished(const imapproto::UIDSet& uids, bool earlier);

 protected:
  Conn* conn_;
};

// MOVE's writer: the untagged COPY completion line, then the expunges of the moved messages
// (so a backend can hand it to the code that writes its expunges).
class MoveWriter : public ExpungeWriter {
 public:
  explicit MoveWriter(Conn* conn) : ExpungeWriter(conn) {}

  // "* OK [COPYUID <validity> <source uids> <dest uids>] COPY completed"; the code is left
  // out when either UID set is empty (there is then nothing it could say).
  virtual Error WriteCopyData(const imapproto::CopyData& data);
};

}  // namespace tavro::imapserver
