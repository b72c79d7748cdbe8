// The header-derived columns of a stored message (message_id, subject, from_address,
// to_addresses, cc_addresses, bcc_addresses, date, in_reply_to, references, headers,
// envelope, body_structure, content_hash, body_plain, search_subject, search_from), taken
// from the message's one structure tree the same way by every store path: LMTP delivery and
// IMAP APPEND.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "internal/search/header_texts.h"
#include "pkg/mail/entity.h"

namespace tavro::search {

// Every text is valid UTF-8 without NUL (other bytes become U+FFFD).
struct MessageMetadata {
  std::string MessageID;        // the first Message-ID field, or "<uuid@tavro-generated>"
  std::string Subject;          // encoded words decoded
  std::string From;             // the bare address when the field is exactly one, else its text
  std::vector<std::string> To;  // bare addresses; empty when the field does not parse
  std::vector<std::string> Cc;
  std::vector<std::string> Bcc;
  SysTime Date;          // the Date field's instant, else the time of extraction
  bool HasDate = false;  // Date holds the Date field's instant
  std::string InReplyTo;
  std::vector<std::string> References;  // the field's white-space-separated words
  std::string ContentHash;              // SHA-256 of the raw bytes, lower-case hex
  // text/plain parts, else the text of text/html parts; then the text of carried messages
  std::string BodyPlain;
  // Every header field: name as written to its values in message order.
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Envelope;       // EncodeEnvelope of the header's envelope
  std::string BodyStructure;  // EncodeBodyStructure of the message
};

// The most bytes that message_id, subject and from_address hold. Each has a btree index,
// whose entries must fit in a third of a page (2704 bytes), and a value that does not
// compress is indexed as it is: a longer text would make the message impossible to store.
// ExtractMessageMetadata cuts these three to the bound; the message file keeps the header
// whole.
inline constexpr size_t kIndexedTextMaxBytes = 2000;

// The valid UTF-8 text cut to at most kIndexedTextMaxBytes, never inside a character.
std::string FitIndexedText(std::string text);

// Every column from the message's one tree (mail::ParseStructure of the whole message). When
// its header could not be parsed only MessageID, Date, ContentHash, BodyStructure and an
// empty Envelope are set. The plain text is extracted with at most 1048576 bytes per body
// part.
MessageMetadata ExtractMessageMetadata(const mail::Entity& message);

// Sets the header-derived columns on a message record builder, the same for every store
// path. The date is the Date field's when it has one, else `fallback_date`.
template <class Create>
void SetHeaderColumns(Create& create, const MessageMetadata& md, SysTime fallback_date) {
  create.SetMessageID(md.MessageID)
      .SetSubject(md.Subject)
      .SetFromAddress(md.From)
      .SetToAddresses(md.To)
      .SetCcAddresses(md.Cc)
      .SetBccAddresses(md.Bcc)
      .SetDate(md.HasDate ? md.Date : fallback_date)
      .SetContentHash(md.ContentHash)
      .SetHeaders(md.Headers)
      .SetEnvelope(md.Envelope)
      .SetBodyStructure(md.BodyStructure);
  if (!md.InReplyTo.empty()) create.SetInReplyTo(md.InReplyTo);
  if (!md.References.empty()) create.SetReferences(md.References);
  if (!md.BodyPlain.empty()) create.SetBodyPlain(md.BodyPlain);
  // SEARCH reads the whole header of a row with an envelope, and these columns in its place.
  if (!md.Envelope.empty()) {
    if (auto s = SearchColumnText(md.Headers, "subject", false)) create.SetSearchSubject(*s);
    if (auto f = SearchColumnText(md.Headers, "from", true)) create.SetSearchFrom(*f);
  }
}

}  // namespace tavro::search
