/*
 * Resolves a FETCH body section to bytes: a part path is walked down to a MIME entity, the
 * specifier picks its header or content, and the partial range is applied last. extractPart and
 * extractBodySection both rest on walkPart. locateBodySection runs extractBodySection over a view
 * of the file and turns the resulting pointer into a file offset, which SectionReader then reads
 * piece by piece. The header functions share one line scan and its rules: an empty line ends the
 * block, and a line starting with a space or tab continues the field before it.
 */
#include "internal/imap/body_section.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "internal/search/message_structure.h"
#include "pkg/mail/media_type.h"
#include "pkg/mail/text.h"

namespace tavro::imap {
namespace {

// Compares characters directly, so a byte above 127, which is negative where char is signed, is
// simply not a blank. std::isspace would need a cast to unsigned char first.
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
    // Each piece is at least one byte long, so remove_prefix always moves forward and the loop
    // ends.
    size_t lf = header.find('\n');
    size_t len = lf == std::string_view::npos ? header.size() : lf + 1;
    if (!f(header.substr(0, len))) return;
    header.remove_prefix(len);
  }
}

// Strips every CR and LF at the end, so "\r\r\n" counts as empty but " \r\n" does not. Once this
// returns false the line has at least one character, which is what lets the callers use
// line.front().
bool emptyLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line.empty();
}

// Without a colon, find gives npos and the whole line becomes the name: "NoColon\r\n" yields
// "NoColon" once trimmed.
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
  // CR LF has to be tried first: it ends in LF too, so the second test would match it and leave
  // the CR behind.
  if (s.ends_with("\r\n")) return s.substr(0, s.size() - 2);
  if (s.ends_with('\n')) return s.substr(0, s.size() - 1);
  return s;
}

std::string partPath(const std::vector<int>& part) {
  return fmt::format("[{}]", fmt::join(part, " "));
}

}  // namespace

std::pair<std::string_view, std::string_view> splitHeaderBody(std::string_view raw) {
  // CR LF CR LF is looked for in the whole input before LF LF is considered. For "Subject: lf\nX:
  // y\n\nbody" only the second search matches, at 16, so the header is the first 18 bytes and the
  // body starts at 18.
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
    // A continuation line before any field has nothing to join and is dropped. Otherwise it is
    // appended with its line end, so raw stays byte for byte what the header holds.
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
  // Returned whole, with its own closing empty line, so the CR LF added at the end must not be
  // reached here.
  if (wanted.empty() && unwanted.empty()) return std::string(header);
  std::string out;
  // Fields are copied straight from the header lines, so nothing of a field is held twice.
  bool keep = false;
  forEachLine(header, [&](std::string_view line) {
    if (emptyLine(line)) return false;
    // A folded line shares the fate of the field it belongs to, which is why keep lives outside
    // the lambda. It starts false, so continuation lines ahead of the first field are left out.
    if (line.front() == ' ' || line.front() == '\t') {
      if (keep) out.append(line);
      return true;
    }
    std::string_view name = fieldName(line);
    // The wanted list takes precedence: when it has names, unwanted is not looked at.
    keep = wanted.empty() ? !anyEqualIgnoreCase(name, unwanted) : anyEqualIgnoreCase(name, wanted);
    if (keep) out.append(line);
    return true;
  });
  // The scan stopped before the empty line, so one is added here. It is CR LF even when the header
  // uses bare LF, and it is the whole result when no field matches.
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
    // This check must come after the continuation test, otherwise the folded lines of the field
    // just found would be cut off. It also makes the first field win when the name is repeated.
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
    // Unfolding removes the line ends but keeps the blank that starts each continuation:
    // "mixed;\r\n\tboundary" becomes "mixed;\tboundary". A CR without an LF after it is kept,
    // unless the final trim reaches it.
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
  // headerValue gives "" both for a missing field and for one with a blank value, so both end in
  // this error.
  if (value.empty()) return Fail(Error::New("no Content-Type header"));
  auto mt = mail::ParseMediaType(value);
  if (!mt) return Fail(Wrap(mt.error(), "parse Content-Type"));
  std::string_view boundary = mt->Param("boundary");
  if (boundary.empty()) return Fail(Error::New("not a multipart body (no boundary)"));
  // Copied into a string because mt, which the view may point into, ends with this function.
  return std::string(boundary);
}

// Cuts the body at each occurrence of the delimiter. For "--x\r\none\r\n--x--" the first piece is
// the bytes from 3 up to 10, "\r\none\r\n", which becomes "one"; the next piece starts with "--"
// and ends the list.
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
    // Exactly one line end goes from each side: the front one ends the delimiter line, and the
    // back one belongs to the delimiter that follows. Content that ends in an empty line therefore
    // keeps its own line end: "a\r\n\r\n" gives "a\r\n".
    parts.push_back(dropTrailingLineEnd(dropLeadingLineEnd(piece)));
    if (next == std::string_view::npos) break;
    pos = next + delimiter.size();
  }
  return parts;
}

namespace {

// Where a part path leads: the entity, and whether it is the top of a message (the message
// itself, or one encapsulated in a message/rfc822 part), whose part 1 is its own body when
// it is not multipart.
struct PartWalk {
  search::MimeEntity entity;
  bool message_top = true;
};

Result<PartWalk> walkPart(std::string_view raw, const std::vector<int>& part) {
  PartWalk w{search::ParseEntity(raw), true};
  for (int n : part) {
    // Entering the message waits until another number follows, so a path that ends at a
    // message/rfc822 part stays on the part itself. With {5, 1}, 5 selects the part and 1 first
    // steps into its message, then takes that message's body.
    if (!w.message_top && w.entity.IsMessage()) {
      w.entity = search::ParseEntity(w.entity.body);
      w.message_top = true;
    }
    if (w.entity.IsMultipart()) {
      std::vector<std::string_view> parts = search::ChildParts(w.entity);
      // n < 1 is tested before the cast, since 0 would otherwise pass and index parts[-1].
      if (n < 1 || static_cast<size_t>(n) > parts.size()) {
        return Fail(Errorf("body part {} not found ({} parts available)", n, parts.size()));
      }
      // The second argument says whether the parent is a multipart/digest, where MIME makes
      // message/rfc822 the default type of a part instead of text/plain.
      w.entity = search::ParseEntity(parts[n - 1], w.entity.type.type == "multipart/digest");
      w.message_top = false;
    } else if (w.message_top && n == 1) {
      // The entity stays the same and only the flag changes, so a further number on a plain text
      // message finds neither parts nor a message top and fails.
      w.message_top = false;  // the single part of a message is its body
    } else {
      return Fail(Errorf("body part {}: not a multipart body (no boundary)", partPath(part)));
    }
  }
  return w;
}

}  // namespace

Result<std::string_view> extractPart(std::string_view raw, const std::vector<int>& part) {
  auto w = walkPart(raw, part);
  if (!w) return Fail(w.error());
  const search::MimeEntity& e = w->entity;
  // The part's MIME header and its content, which are adjacent in the message.
  return std::string_view(e.header_bytes.data(), e.header_bytes.size() + e.body.size());
}

Result<std::string_view> extractBodySection(std::string_view raw,
                                            const imapproto::FetchItemBodySection& item,
                                            std::string& buffer) {
  auto w = walkPart(raw, item.Part);
  if (!w) return Fail(w.error());
  const search::MimeEntity& e = w->entity;
  // HEADER and TEXT of a message/rfc822 part are those of the message inside it; of any
  // other part, its own MIME header and content.
  search::MimeEntity inner;
  // inner is declared outside the branch because message may point to it until the section has
  // been cut. An empty path is left out of the switch: HEADER and TEXT then already mean the
  // message itself.
  const search::MimeEntity* message = &e;
  if (!item.Part.empty() && e.IsMessage() && item.Specifier != imapproto::kPartSpecifierMIME) {
    inner = search::ParseEntity(e.body);
    message = &inner;
  }
  std::string_view out;
  const std::string& spec = item.Specifier;
  // With a path, no specifier means the content without the part's MIME header; with an empty path
  // it means every byte, header included.
  if (spec == imapproto::kPartSpecifierNone) {
    out = item.Part.empty() ? raw : e.body;
  } else if (spec == imapproto::kPartSpecifierMIME) {
    out = e.header_bytes;
  } else if (spec == imapproto::kPartSpecifierText) {
    out = message->body;
  } else {  // HEADER, HEADER.FIELDS, HEADER.FIELDS.NOT
    std::string_view header = message->header_bytes;
    if (item.HeaderFields.empty() && item.HeaderFieldsNot.empty()) {
      out = header;
    } else {
      // out now points into the caller's buffer and not into raw. locateBodySection uses this
      // difference to tell built bytes from bytes of the file.
      buffer = filterHeaderFields(header, item.HeaderFields, item.HeaderFieldsNot);
      out = buffer;
    }
  }
  // The range counts from the start of the chosen section, after any filtering. partialRange keeps
  // offset within out.size(), so substr cannot throw.
  auto [offset, size] = partialRange(static_cast<int64_t>(out.size()), item.Partial);
  return out.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
}

std::pair<int64_t, int64_t> partialRange(int64_t len,
                                         const std::optional<imapproto::SectionPartial>& partial) {
  if (!partial) return {0, len};
  const int64_t offset = partial->Offset, size = partial->Size;
  // This covers an empty section as well, since any offset is at or past a length of 0.
  if (offset < 0 || offset >= len) return {0, 0};
  // Compared with the bytes left, not as offset + size, which could overflow for a huge size. Of 4
  // bytes, <1.2> gives (1, 2) and <0.10> gives (0, 4). A negative size runs to the end.
  if (size >= 0 && size < len - offset) return {offset, size};
  return {offset, len - offset};
}

Result<std::optional<SectionBytes>> locateBodySection(storage::File& file,
                                                      const imapproto::FetchItemBodySection& item) {
  SectionBytes out;
  if (item.Part.empty() && item.Specifier == imapproto::kPartSpecifierNone) {
    // The whole message: its range is known from its size alone.
    std::tie(out.offset, out.size) = partialRange(file.Size(), item.Partial);
    return std::optional(std::move(out));
  }
  auto view = file.View();
  if (!view) return Fail(Wrap(view.error(), "failed to map message file"));
  imapproto::FetchItemBodySection whole = item;
  // The section is located without its range, which is applied once further down, when the
  // section's place in the file is known.
  whole.Partial.reset();
  std::string buffer;
  Result<std::string_view> data = extractBodySection(*view, whole, buffer);
  // A failure here means the path leads to no part, so it becomes nullopt and not an error. The
  // view is dropped on this way out too.
  if (!data) {
    file.Unmap();
    return std::optional<SectionBytes>();
  }
  const char* begin = view->data();
  // Asks whether the result points into the view. An empty result counts as in the file, at offset
  // 0, because its pointer may be null and no byte will be read.
  const bool in_file =
      data->empty() || (data->data() >= begin && data->data() <= begin + view->size());
  if (in_file) {
    // The pointer distance from the view's start is the file offset. If TEXT starts at byte 28 and
    // has 4 bytes, <1.2> becomes file offset 29, size 2.
    const int64_t start = data->empty() ? 0 : data->data() - begin;
    auto [offset, size] = partialRange(static_cast<int64_t>(data->size()), item.Partial);
    out.offset = start + offset;
    out.size = size;
  } else {
    auto [offset, size] = partialRange(static_cast<int64_t>(data->size()), item.Partial);
    // Copied because buffer, which holds these bytes, is local to this function.
    out.built = std::string(data->substr(static_cast<size_t>(offset), static_cast<size_t>(size)));
    out.size = size;
  }
  // The bytes go out from the file's range: none of its pages stay mapped meanwhile.
  file.Unmap();
  // out carries only numbers or a string of its own, so nothing in it refers to the view just
  // dropped.
  return std::optional(std::move(out));
}

Result<size_t> SectionReader::Read(char* buf, size_t len) {
  const int64_t left = section_.size - done_;
  const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(len)));
  // True at the end of the section, and also for a caller's buffer of length 0.
  if (n == 0) return size_t{0};
  if (section_.built) {
    std::copy_n(section_.built->data() + done_, n, buf);
    done_ += static_cast<int64_t>(n);
    return n;
  }
  auto got = file_.ReadAt(section_.offset + done_, buf, n);
  if (!got) return Fail(got.error());
  // No bytes while some are still due means the file is shorter than the located range. It is
  // reported as an error, because returning 0 would look like a normal end after Size() had
  // promised more.
  if (*got == 0) return Fail(Errorf("message file ended {} bytes early", left));
  // ReadAt may give fewer than n bytes; only those received are counted, and the next call goes on
  // from there.
  done_ += static_cast<int64_t>(*got);
  return *got;
}

}  // namespace tavro::imap
