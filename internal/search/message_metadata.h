// The header-derived columns of a stored message (message_id, subject, from_address,
// to_addresses, cc_addresses, date, in_reply_to, references, content_hash, body_plain), taken
// from the message the same way by every store path: LMTP delivery and IMAP APPEND.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "pkg/mail/header.h"

namespace tavro::search {

// Every text is valid UTF-8 without NUL (other bytes become U+FFFD).
struct MessageMetadata {
  std::string MessageID;        // the first Message-ID field, or "<uuid@tavro-generated>"
  std::string Subject;          // encoded words decoded
  std::string From;             // the bare address when the field is exactly one, else its text
  std::vector<std::string> To;  // bare addresses; empty when the field does not parse
  std::vector<std::string> Cc;
  SysTime Date;  // the Date field's instant, else the time of extraction
  std::string InReplyTo;
  std::vector<std::string> References;  // the field's white-space-separated words
  std::string ContentHash;              // SHA-256 of the raw bytes, lower-case hex
  std::string BodyPlain;                // text/plain parts, else the text of text/html parts
};

// The most bytes that message_id, subject and from_address hold. Each has a btree index,
// whose entries must fit in a third of a page (2704 bytes), and a value that does not
// compress is indexed as it is: a longer text would make the message impossible to store.
// ExtractMessageMetadata cuts these three to the bound; the message file keeps the header
// whole.
inline constexpr size_t kIndexedTextMaxBytes = 2000;

// The valid UTF-8 text cut to at most kIndexedTextMaxBytes, never inside a character.
std::string FitIndexedText(std::string text);

// `parsed` is the parsed message, or null when its header could not be parsed (then only
// MessageID, Date and ContentHash are set). `raw` is the whole message; its plain text is
// extracted with at most 1048576 bytes per body part.
MessageMetadata ExtractMessageMetadata(const mail::Message* parsed, std::string_view raw);

}  // namespace tavro::search
