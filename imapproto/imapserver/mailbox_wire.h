// Line encoders and item readers shared by the mailbox commands: the LIST line (also written
// inside the SELECT block), the STATUS line (also written after a LIST line) and the STATUS
// item reader (also read inside LIST RETURN (STATUS ...)). Internal to the engine.
#pragma once

#include <vector>

#include "base/error.h"
#include "imapproto/imapproto.h"
#include "imapproto/internal/imapwire/decoder.h"
#include "imapproto/internal/imapwire/encoder.h"

namespace tavro::imapserver {

class Conn;

// BAD [CLIENTBUG] with the text: the answer to a well-formed request the engine refuses.
Error clientBug(std::string text);

// "(" flags separated by spaces ")".
void encodeFlagList(imapwire::Encoder& enc, const std::vector<imapproto::Flag>& flags);
// "* LIST (attrs) delim mailbox [(CHILDINFO (...) OLDNAME (...))]", without the line end.
void encodeListLine(imapwire::Encoder& enc, const imapproto::ListData& data);
// "* STATUS mailbox (items)" with the requested items in the writer's fixed order, without
// the line end. An optional value the backend left absent is left out (APPENDLIMIT is
// written NIL instead); an empty MAILBOXID is left out.
void encodeStatusLine(imapwire::Encoder& enc, const imapproto::StatusData& data,
                      const imapproto::StatusOptions& options);
// One STATUS line as a response block of its own.
Error writeStatus(Conn& conn, const imapproto::StatusData& data,
                  const imapproto::StatusOptions& options);
// One STATUS item name (any letter case) into its flag; an unknown name is BAD "Unknown
// STATUS data item" without a code.
Error readStatusItem(imapwire::Decoder& dec, imapproto::StatusOptions& options);

}  // namespace tavro::imapserver
