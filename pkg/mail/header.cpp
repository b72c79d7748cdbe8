/*
 * Splits raw header lines into fields and leaves the body as a view of the input. Both parse
 * functions share parseBlock; ParseMessage refuses the empty input before calling it. Field texts
 * are copied, so a Header does not depend on the raw bytes, while the body of a Message does.
 */
#include "pkg/mail/header.h"

#include "base/quote.h"
#include "pkg/mail/text.h"

namespace tavro::mail {
namespace {

Error malformedLine(std::string_view line) {
  constexpr size_t kShown = 64;
  return Errorf("malformed header line: {}", Quote(line.substr(0, kShown)));
}

Result<Message> parseBlock(std::string_view raw) {
  Message msg;
  size_t pos = 0;
  std::vector<Field> fields;
  // Trims the last field once its continuation lines are in. Trimming only shortens, so equal
  // sizes mean nothing changed. The copy is built before the assignment because v views the string
  // being replaced.
  auto finish = [&] {
    if (fields.empty()) return;
    std::string& value = fields.back().value;
    std::string_view v = TrimAscii(value);
    if (v.size() != value.size()) value = std::string(v);
  };
  while (pos < raw.size()) {
    size_t lf = raw.find('\n', pos);
    size_t next = lf == std::string_view::npos ? raw.size() : lf + 1;
    std::string_view line = raw.substr(pos, (lf == std::string_view::npos ? raw.size() : lf) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    if (line.empty()) {
      // Without an empty line the body stays a null view, by which entityOf tells a missing body
      // from an empty one.
      msg.body = raw.substr(pos);
      break;
    }
    // A line of blanks alone also lands here, so it does not end the header.
    if (IsWsp(line[0])) {
      if (fields.empty()) {
        return Fail(Errorf("malformed header: first line begins with a blank: {}",
                           Quote(line.substr(0, 64))));
      }
      // The leading blanks stay: "Hello" and "  world " give "Hello  world " until finish trims
      // the end.
      fields.back().value.append(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(malformedLine(line));
    finish();
    fields.push_back(Field{std::string(TrimAscii(line.substr(0, colon))),
                           std::string(TrimAscii(line.substr(colon + 1)))});
  }
  finish();
  msg.header = Header(std::move(fields));
  return msg;
}

}  // namespace

void Header::Add(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

const Field* Header::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) return &f;
  }
  return nullptr;
}

std::string_view Header::Get(std::string_view name) const {
  const Field* f = Find(name);
  return f == nullptr ? std::string_view() : std::string_view(f->value);
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) out.push_back(f.value);
  }
  return out;
}

Result<Message> ParseMessage(std::string_view raw) {
  if (raw.empty()) return Fail(Error::New("malformed header: empty message"));
  return parseBlock(raw);
}

Result<Message> ParsePart(std::string_view raw) { return parseBlock(raw); }

}  // namespace tavro::mail
