// The FETCH body-section functions fed a stored message. The first eight bytes choose the
// section: byte 0 the specifier (low three bits: whole, HEADER, TEXT, MIME, HEADER.FIELDS,
// HEADER.FIELDS.NOT; bit 3: a partial range), byte 1 the depth of the part path (0 to 3),
// bytes 2 to 4 the part numbers, bytes 5 and 6 the partial offset and size (times 16); the
// message follows from byte 8.
//
// Properties: nothing crashes or trips a sanitizer; every result is a view into the message
// or into the caller's buffer, and a partial result is no longer than asked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "imapproto/names.h"
#include "internal/imap/body_section.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro;
  if (size < 8) return 0;
  std::string_view raw(reinterpret_cast<const char*>(data) + 8, size - 8);

  imapproto::FetchItemBodySection item;
  static constexpr std::string_view kSpecifiers[] = {imapproto::kPartSpecifierNone,
                                                     imapproto::kPartSpecifierHeader,
                                                     imapproto::kPartSpecifierText,
                                                     imapproto::kPartSpecifierMIME,
                                                     "HEADER.FIELDS",
                                                     "HEADER.FIELDS.NOT"};
  item.Specifier = std::string(kSpecifiers[(data[0] & 7) % 6]);
  if (item.Specifier == "HEADER.FIELDS") item.HeaderFields = {"From", "Subject", "content-type"};
  if (item.Specifier == "HEADER.FIELDS.NOT") item.HeaderFieldsNot = {"Received", "TO"};
  for (int i = 0; i < (data[1] & 3); ++i) item.Part.push_back(data[2 + i] % 8);
  if (data[0] & 8) item.Partial = imapproto::SectionPartial{data[5] * 16, data[6] * 16};

  std::string buffer;
  if (auto got = imap::extractBodySection(raw, item, buffer)) {
    FUZZ_CHECK(fuzz::Within(*got, raw) || fuzz::Within(*got, buffer));
    if (item.Partial) FUZZ_CHECK(static_cast<int64_t>(got->size()) <= item.Partial->Size);
  }
  if (auto part = imap::extractPart(raw, item.Part)) FUZZ_CHECK(fuzz::Within(*part, raw));

  auto [header, body] = imap::splitHeaderBody(raw);
  FUZZ_CHECK(fuzz::Within(header, raw) && fuzz::Within(body, raw));
  FUZZ_CHECK(header.size() + body.size() == raw.size());
  for (const auto& f : imap::parseHeaderFields(header)) (void)f;
  (void)imap::headerValue(header, "Content-Type");
  (void)imap::filterHeaderFields(header, item.HeaderFields, item.HeaderFieldsNot);
  if (auto boundary = imap::contentTypeBoundary(header)) {
    for (auto p : imap::splitMultipart(body, *boundary)) FUZZ_CHECK(fuzz::Within(p, raw));
  }
  return 0;
}
