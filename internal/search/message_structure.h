// The MIME structure and the envelope of a message, as IMAP clients read them, taken from the
// message bytes once when it is stored (by LMTP delivery and APPEND alike) and kept in the
// message row as JSON texts (the `envelope` and `body_structure` columns).
//
// Entities (the message, its parts, the messages encapsulated in message/rfc822 parts) are
// split into header and content where the mail parser ends the header, and multipart bodies
// at delimiter lines; FETCH body sections walk the same tree, so part numbers, sizes and
// section bytes agree.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imapproto/message.h"
#include "pkg/mail/header.h"
#include "pkg/mail/media_type.h"

namespace tavro::search {

// A message or a MIME part: its header fields, the header bytes (with the empty line that
// ends them), the content and the media type with the defaults of RFC 2045/2046 applied
// (text/plain; charset=us-ascii, or message/rfc822 inside multipart/digest).
struct MimeEntity {
  mail::Header header;
  std::string_view header_bytes;
  std::string_view body;
  mail::MediaType type;

  bool IsMultipart() const { return type.IsMultipart(); }
  bool IsMessage() const { return type.type == "message/rfc822" || type.type == "message/global"; }
};

// A header that does not parse leaves the entity without fields, split at its first empty
// line.
MimeEntity ParseEntity(std::string_view raw, bool in_digest = false);

// The bytes of each child part of a multipart entity, in order; none for other entities.
std::vector<std::string_view> ChildParts(const MimeEntity& entity);

// The envelope written by a header: Date (in its own zone), the decoded Subject, the address
// lists with display names and groups, In-Reply-To and Message-ID without their brackets.
imapproto::Envelope EnvelopeOf(const mail::Header& header);

// Every field of a header: name as written to its values in order (the `headers` column).
std::map<std::string, std::vector<std::string>> HeaderMap(const mail::Header& header);

// The body structure of a whole message, with extension data.
std::shared_ptr<imapproto::BodyStructure> BodyStructureOf(std::string_view raw);

// The column forms. Decoding fails on a text that no encoding wrote.
std::string EncodeEnvelope(const imapproto::Envelope& envelope);
Result<imapproto::Envelope> DecodeEnvelope(std::string_view text);
std::string EncodeBodyStructure(const imapproto::BodyStructure& structure);
Result<std::shared_ptr<imapproto::BodyStructure>> DecodeBodyStructure(std::string_view text);

}  // namespace tavro::search
