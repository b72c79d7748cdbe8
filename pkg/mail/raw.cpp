/*
 * Cuts stored message bytes into header, fields and multipart pieces without decoding them. The
 * splitters return views that point into the caller's buffer, which must outlive them;
 * RawFieldValue alone builds a new string. It runs ParseRawFields over the whole block on each
 * call, so a caller that needs several fields does less work by parsing once.
 */
#include "pkg/mail/raw.h"

#include "pkg/mail/text.h"

namespace tavro::mail {
namespace {

std::string_view dropLineEndFront(std::string_view s) {
  if (s.starts_with("\r\n")) return s.substr(2);
  if (s.starts_with("\n")) return s.substr(1);
  return s;
}

std::string_view dropLineEndBack(std::string_view s) {
  if (s.ends_with("\r\n")) return s.substr(0, s.size() - 2);
  if (s.ends_with("\n")) return s.substr(0, s.size() - 1);
  return s;
}

}  // namespace

RawSplit SplitHeaderBody(std::string_view bytes) {
  if (size_t p = bytes.find("\r\n\r\n"); p != std::string_view::npos) {
    // For "A: b" with CR LF, an empty line and "hi", p is 4: the header takes 8 bytes and the body
    // starts at offset 8.
    return {bytes.substr(0, p + 4), bytes.substr(p + 4)};
  }
  if (size_t p = bytes.find("\n\n"); p != std::string_view::npos) {
    return {bytes.substr(0, p + 2), bytes.substr(p + 2)};
  }
  return {bytes, {}};
}

std::vector<RawField> ParseRawFields(std::string_view header) {
  std::vector<RawField> fields;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t lf = header.find('\n', pos);
    size_t next = lf == std::string_view::npos ? header.size() : lf + 1;
    std::string_view line = header.substr(pos, next - pos);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.empty()) break;
    if (IsWsp(line[0])) {
      if (!fields.empty()) {
        // The field's lines so far, extended to the end of this continuation line.
        RawField& f = fields.back();
        // Every raw view points into header, so the pointer difference is the field's offset; a
        // view of other storage would break this.
        size_t start = static_cast<size_t>(f.raw.data() - header.data());
        f.raw = header.substr(start, next - start);
      }
    } else {
      size_t colon = bare.find(':');
      std::string_view name = colon == std::string_view::npos ? bare : bare.substr(0, colon);
      fields.push_back(RawField{TrimAscii(name), line});
    }
    pos = next;
  }
  return fields;
}

std::string RawFieldValue(std::string_view header, std::string_view name) {
  for (const RawField& f : ParseRawFields(header)) {
    if (!EqualsIgnoreCase(f.name, name)) continue;
    size_t colon = f.raw.find(':');
    // The first field of the name decides: without a colon the result is empty, and later ones are
    // not tried.
    if (colon == std::string_view::npos) return {};
    std::string v;
    std::string_view rest = f.raw.substr(colon + 1);
    v.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
      // A CR that no LF follows is kept here, though the trim below still takes it from the ends.
      if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') {
        ++i;
        continue;
      }
      if (rest[i] == '\n') continue;
      v.push_back(rest[i]);
    }
    return std::string(TrimAscii(v));
  }
  return {};
}

std::vector<std::string_view> SplitMultipartRaw(std::string_view body, std::string_view boundary) {
  std::vector<std::string_view> parts;
  std::string delimiter = "--" + std::string(boundary);
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return parts;
  pos += delimiter.size();
  while (true) {
    size_t next = body.find(delimiter, pos);
    std::string_view piece =
        body.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    // Tested before the push, so the closing delimiter and what follows it yield no piece.
    if (piece.starts_with("--")) break;
    parts.push_back(dropLineEndBack(dropLineEndFront(piece)));
    if (next == std::string_view::npos) break;
    pos = next + delimiter.size();
  }
  return parts;
}

}  // namespace tavro::mail
