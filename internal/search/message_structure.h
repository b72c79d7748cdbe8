// The MIME structure and the envelope of a message, as IMAP clients read them, taken from the
// message bytes once when it is stored (by LMTP delivery and APPEND alike) and kept in the
// message row as JSON texts (the `envelope` and `body_structure` columns).
//
// Both are built from the message's one structure tree (mail::ParseStructure); FETCH body
// sections split the file the same way one level at a time (ParseEntity, ChildParts), so
// part numbers, sizes and section bytes agree.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imapproto/message.h"
#include "pkg/mail/entity.h"
#include "pkg/mail/header.h"

namespace tavro::search {

// A message or a MIME part, one level at a time (see mail::Entity).
using MimeEntity = mail::Entity;

// The entity without its parts (mail::ReadEntity): a header that does not parse leaves it
// without fields, split at its first empty line.
inline MimeEntity ParseEntity(std::string_view raw, bool in_digest = false) {
  return mail::ReadEntity(raw, in_digest);
}

// The bytes of each child part of a multipart entity, in order; none for other entities.
std::vector<std::string_view> ChildParts(const MimeEntity& entity);

// The envelope written by a header: Date (in its own zone), the decoded Subject, the address
// lists with display names and groups, In-Reply-To and Message-ID without their brackets.
imapproto::Envelope EnvelopeOf(const mail::Header& header);

// Every field of a header: name as written to its values in order (the `headers` column).
std::map<std::string, std::vector<std::string>> HeaderMap(const mail::Header& header);

// The body structure of a whole message, with extension data, from its tree.
std::shared_ptr<imapproto::BodyStructure> BodyStructureOf(const mail::Entity& message);
// The same from the bytes (a message read back from its file).
std::shared_ptr<imapproto::BodyStructure> BodyStructureOf(std::string_view raw);

// The column forms. Decoding fails on a text that no encoding wrote.
std::string EncodeEnvelope(const imapproto::Envelope& envelope);
Result<imapproto::Envelope> DecodeEnvelope(std::string_view text);
std::string EncodeBodyStructure(const imapproto::BodyStructure& structure);
Result<std::shared_ptr<imapproto::BodyStructure>> DecodeBodyStructure(std::string_view text);

}  // namespace tavro::search
