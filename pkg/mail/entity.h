// The MIME structure of a message, read once when it is stored: the message, its parts and
// the messages its message/rfc822 and message/global parts carry. Every entity is split into
// header and content where the header parser ends the header, and multipart bodies at their
// delimiter lines. The header columns, the stored body structure and envelope, and the text
// the search index takes all read this one tree; FETCH body sections split the message file
// with ReadEntity one level at a time, so part numbers, sizes and section bytes agree.
//
// Nothing is decoded: an entity's content is the bytes as written.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/mail/header.h"
#include "pkg/mail/media_type.h"

namespace tavro::mail {

// Entities nested deeper than this (the message is at depth 0, its parts and carried
// message at 1) are not split: their parts and carried message are left unread, so that a
// hostile message cannot exhaust the stack.
inline constexpr int kMaxEntityDepth = 65;

struct Entity {
  Header header;
  // Why the header has no fields: it did not read as a header (the entity is then split at
  // its first empty line). Null when it did.
  Error header_error;
  std::string_view raw;           // the whole entity
  std::string_view header_bytes;  // the header with the empty line that ends it
  std::string_view body;          // the content
  // The Content-Type and Content-Disposition fields as parsed; nullopt when a field is
  // absent, empty or does not parse.
  std::optional<MediaType> content_type;
  std::optional<MediaType> disposition;
  // The media type with the defaults of RFC 2045/2046 applied: text/plain; charset=us-ascii
  // (or message/rfc822 inside multipart/digest) when the field is absent, and text/plain for
  // a type that does not parse and a multipart without boundary.
  MediaType type;
  // A multipart's parts in order, up to the first whose header does not read.
  std::vector<Entity> parts;
  // What a message part carries, read from its content as it is (a transfer encoding is not
  // undone). Null for other entities.
  std::unique_ptr<Entity> message;

  bool IsMultipart() const { return type.IsMultipart(); }
  bool IsMessage() const { return type.type == "message/rfc822" || type.type == "message/global"; }
};

// The whole tree of a message. `depth` is the message's own depth in a tree it is part of
// (a carried message read again from decoded bytes). An empty input, or a header that does
// not read, sets header_error with the error of ParseMessage.
Entity ParseStructure(std::string_view raw, int depth = 0);

// One entity without its parts or carried message, its header read as a part's (it may be
// empty); `in_digest` when it is a part of a multipart/digest.
Entity ReadEntity(std::string_view raw, bool in_digest = false);

}  // namespace tavro::mail
