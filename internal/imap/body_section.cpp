#include "internal/imap/body_section.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/mail/media_type.h"
#include "pkg/mail/text.h"

namespace tavro::imap {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(line) for each line of the header (each with its LF; a last piece without LF
// too) until f gives false.
template <class F>
void forEachLine(std::string_view header, F f) {
  while (!header.empty()) {
    size_t lf = header.find('\n');
    size_t len = lf == std::string_view::npos ? header.size() : lf + 1;
    if (!f(header.substr(0, len))) return;
    header.remove_prefix(len);
  }
}

bool emptyLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line.empty();
}

std::string_view fieldName(std::string_view line) { return trim(line.substr(0, line.find(':'))); }

bool anyEqualIgnoreCase(std::string_view name, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return mail::EqualsIgnoreCase(name, n); });
}

// Removes one line end (CR LF, else LF) from the front or the back.
std::string_view dropLeadingLineEnd(std::string_view s) {
  if (s.starts_with("\r\n")) return s.substr(2);
  if (s.starts_with('\n')) return s.substr(1);
  return s;
}
std::string_view dropTrailingLineEnd(std::string_view s) {
  if (s.ends_with("\r\n")) return s.substr(0, s.size() - 2);
  if (s.ends_with('\n')) return s.substr(0, s.size() - 1);
  return s;
}

std::string partPath(const std::vector<int>& part) {
  return fmt::format("[{}]", fmt::join(part, " "));
}

}  // namespace

std::pair<std::string_view, std::string_view> splitHeaderBody(std::string_view raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    end += 4;
  } else {
    end = raw.find("\n\n");
    end = end != std::string_view::npos ? end + 2 : raw.size();
  }
  return {raw.substr(0, end), raw.substr(end)};
}

std::vector<HeaderField> parseHeaderFields(std::string_view header) {
  std::vector<HeaderField> fields;
  forEachLine(header, [&](std::string_view line) {
    if (emptyLine(line)) return false;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!fields.empty()) fields.back().raw.append(line);
      return true;
    }
    fields.push_back(HeaderField{.name = std::string(fieldName(line)), .raw = std::string(line)});
    return true;
  });
  return fields;
}

std::string filterHeaderFields(std::string_view header, const std::vector<std::string>& wanted,
                               const std::vector<std::string>& unwanted) {
  if (wanted.empty() && unwanted.empty()) return std::string(header);
  std::string out;
  // Fields are copied straight from the header lines, so nothing of a field is held twice.
  bool keep = false;
  forEachLine(header, [&](std::string_view line) {
    if (emptyLine(line)) return false;
    if (line.front() == ' ' || line.front() == '\t') {
      if (keep) out.append(line);
      return true;
    }
    std::string_view name = fieldName(line);
    keep = wanted.empty() ? !anyEqualIgnoreCase(name, unwanted) : anyEqualIgnoreCase(name, wanted);
    if (keep) out.append(line);
    return true;
  });
  out.append("\r\n");
  return out;
}

std::string headerValue(std::string_view header, std::string_view name) {
  std::string raw;
  bool found = false, in_field = false;
  forEachLine(header, [&](std::string_view line) {
    if (emptyLine(line)) return false;
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_field) raw.append(line);
      return true;
    }
    if (found) return false;  // the first field of the name is complete
    in_field = mail::EqualsIgnoreCase(fieldName(line), name);
    if (in_field) {
      found = true;
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) raw.append(line.substr(colon + 1));
    }
    return true;
  });
  std::string value;
  value.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (raw[i] != '\n') value.push_back(raw[i]);
  }
  return std::string(trim(value));
}

Result<std::string> contentTypeBoundary(std::string_view header) {
  std::string value = headerValue(header, "Content-Type");
  if (value.empty()) return Fail(Error::New("no Content-Type header"));
  auto mt = mail::ParseMediaType(value);
  if (!mt) return Fail(Wrap(mt.error(), "parse Content-Type"));
  std::string_view boundary = mt->Param("boundary");
  if (boundary.empty()) return Fail(Error::New("not a multipart body (no boundary)"));
  return std::string(boundary);
}

std::vector<std::string_view> splitMultipart(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<std::string_view> parts;
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return parts;  // the preamble alone
  pos += delimiter.size();
  while (true) {
    size_t next = body.find(delimiter, pos);
    std::string_view piece =
        body.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (piece.starts_with("--")) break;  // the closing delimiter
    parts.push_back(dropTrailingLineEnd(dropLeadingLineEnd(piece)));
    if (next == std::string_view::npos) break;
    pos = next + delimiter.size();
  }
  return parts;
}

Result<std::string_view> extractPart(std::string_view raw, const std::vector<int>& part) {
  std::string_view current = raw;
  for (int n : part) {
    auto [header, body] = splitHeaderBody(current);
    auto boundary = contentTypeBoundary(header);
    if (!boundary)
      return Fail(Errorf("body part {}: {}", partPath(part), boundary.error().Message()));
    std::vector<std::string_view> parts = splitMultipart(body, *boundary);
    if (n < 1 || static_cast<size_t>(n) > parts.size()) {
      return Fail(Errorf("body part {} not found ({} parts available)", n, parts.size()));
    }
    current = parts[n - 1];
  }
  return current;
}

Result<std::string_view> extractBodySection(std::string_view raw,
                                            const imapproto::FetchItemBodySection& item,
                                            std::string& buffer) {
  std::string_view data = raw;
  if (!item.Part.empty()) {
    auto part = extractPart(raw, item.Part);
    if (!part) return Fail(part.error());
    data = *part;
  }
  std::string_view out;
  const std::string& spec = item.Specifier;
  if (spec == imapproto::kPartSpecifierNone) {
    out = item.Part.empty() ? data : splitHeaderBody(data).second;
  } else if (spec == imapproto::kPartSpecifierMIME) {
    out = splitHeaderBody(data).first;
  } else if (spec == imapproto::kPartSpecifierText) {
    out = splitHeaderBody(data).second;
  } else {  // HEADER, HEADER.FIELDS, HEADER.FIELDS.NOT
    std::string_view header = splitHeaderBody(data).first;
    if (item.HeaderFields.empty() && item.HeaderFieldsNot.empty()) {
      out = header;
    } else {
      buffer = filterHeaderFields(header, item.HeaderFields, item.HeaderFieldsNot);
      out = buffer;
    }
  }
  if (!item.Partial) return out;
  const int64_t offset = item.Partial->Offset, size = item.Partial->Size;
  const auto len = static_cast<int64_t>(out.size());
  if (offset < 0 || offset >= len) return std::string_view();
  if (size >= 0 && size < len - offset) return out.substr(offset, size);
  return out.substr(offset);
}

}  // namespace tavro::imap
