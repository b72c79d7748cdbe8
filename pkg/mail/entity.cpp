/*
 * Turns the bytes of a message into a tree of entities. Both entry points have the header parser
 * read the bytes and let entityOf find the split and the effective type. ParseStructure then
 * descends through readContent, which calls it back for a carried message and calls itself for
 * parts, with a growing depth that bounds the recursion. The tree holds views of the input, so
 * those bytes must outlive it.
 */
#include "pkg/mail/entity.h"

#include <tuple>
#include <utility>

#include "pkg/mail/multipart.h"

namespace tavro::mail {
namespace {

// The header bytes up to and including the first empty line, and the rest.
std::pair<std::string_view, std::string_view> splitAtEmptyLine(std::string_view raw) {
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t lf = raw.find('\n', pos);
    if (lf == std::string_view::npos) break;
    std::string_view line = raw.substr(pos, lf - pos);
    pos = lf + 1;
    if (line.empty() || line == "\r") return {raw.substr(0, pos), raw.substr(pos)};
  }
  return {raw, raw.substr(raw.size())};
}

MediaType defaultType(bool in_digest) {
  MediaType t;
  if (in_digest) {
    t.type = "message/rfc822";
  } else {
    t.type = "text/plain";
    t.params["charset"] = "us-ascii";
  }
  return t;
}

std::optional<MediaType> fieldType(const Header& header, std::string_view name) {
  std::string_view text = header.Get(name);
  if (text.empty()) return std::nullopt;
  auto mt = ParseMediaType(text);
  if (!mt) return std::nullopt;
  return std::move(*mt);
}

// The entity of `raw` whose header the parser read as `parsed`.
Entity entityOf(std::string_view raw, Result<Message> parsed, bool in_digest) {
  Entity e;
  e.raw = raw;
  // A null data pointer marks a body that was never set because no empty line came. A body that is
  // merely empty still points into raw, and the subtraction below needs that: for "A: 1\n\n" the
  // body starts at offset 6, so header_bytes takes all six bytes.
  if (parsed && parsed->body.data() != nullptr) {
    e.header = std::move(parsed->header);
    e.body = parsed->body;
    e.header_bytes = raw.substr(0, static_cast<size_t>(e.body.data() - raw.data()));
  } else if (parsed) {  // no empty line: all header
    e.header = std::move(parsed->header);
    e.header_bytes = raw;
    e.body = raw.substr(raw.size());
  } else {
    e.header_error = parsed.error();
    std::tie(e.header_bytes, e.body) = splitAtEmptyLine(raw);
  }
  e.content_type = fieldType(e.header, "Content-Type");
  e.disposition = fieldType(e.header, "Content-Disposition");
  if (e.header.Get("Content-Type").empty()) {
    e.type = defaultType(in_digest);
  } else if (const std::optional<MediaType>& mt = e.content_type;
             mt && mt->type.find('/') != std::string::npos &&
             (!mt->IsMultipart() || !mt->Param("boundary").empty())) {
    e.type = *mt;
  } else {
    // Plain text even inside a digest: message/rfc822 is the default for an absent field, not for
    // one that cannot be used.
    e.type = defaultType(false);
  }
  return e;
}

// Reads the entity's parts, or the message it carries, and theirs in turn.
void readContent(Entity& e, int depth) {
  if (depth >= kMaxEntityDepth) return;
  if (e.IsMessage()) {
    e.message = std::make_unique<Entity>(ParseStructure(e.body, depth + 1));
    return;
  }
  if (!e.IsMultipart()) return;
  const bool digest = e.type.type == "multipart/digest";
  MultipartReader reader(e.body, e.type.Param("boundary"));
  while (true) {
    auto part = reader.Next();
    if (!part || !*part) break;  // a part header that does not parse ends the list
    Part& p = **part;
    e.parts.push_back(entityOf(p.raw, Message{std::move(p.header), p.body}, digest));
    // The reference stays valid during the recursion, which appends to the child's own parts and
    // not to this vector.
    readContent(e.parts.back(), depth + 1);
  }
}

}  // namespace

Entity ParseStructure(std::string_view raw, int depth) {
  Entity e = entityOf(raw, ParseMessage(raw), false);
  readContent(e, depth);
  return e;
}

Entity ReadEntity(std::string_view raw, bool in_digest) {
  return entityOf(raw, ParsePart(raw), in_digest);
}

}  // namespace tavro::mail
