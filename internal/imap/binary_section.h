// BINARY[...] and BINARY.SIZE[...] of FETCH: a part's content with its content transfer
// encoding undone.
//
// base64 and quoted-printable are decoded; 7bit, 8bit, binary and a part without the field
// are given as they are. Any other encoding, or content that does not decode, fails the
// command with NO [UNKNOWN-CTE]. A partial range applies to the decoded bytes. BINARY[] (no
// part number) is the whole message as stored, which has no transfer encoding of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imapproto/imapserver/fetch_writer.h"
#include "imapproto/message.h"

namespace tavro::imap {

// The decoded content of one part; `found` false when the message has no such part.
struct BinaryContent {
  bool found = false;
  std::string bytes;
};

// The decoded content of the part the path leads to. Errors: NO [UNKNOWN-CTE] (an encoding
// this server cannot undo, or content that is not valid in its encoding).
Result<BinaryContent> decodeBinarySection(std::string_view raw, const std::vector<int>& part);

// Writes the message's BINARY[...] and BINARY.SIZE[...] items, in the order asked, from the
// bytes of its file (a view of the file's mapping); `raw` null (the file is gone) writes every
// section as NIL and every size as 0, as a part the message does not have. Errors: those of
// decodeBinarySection, the literal's.
Error writeBinaryItems(imapserver::FetchResponseWriter& rw, const imapproto::FetchOptions& o,
                       const std::string_view* raw);

}  // namespace tavro::imap
