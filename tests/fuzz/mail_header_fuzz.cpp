// pkg/mail's header parsers fed a message header: the field reader, then each field's value
// through the address-list, date, media-type and encoded-word parsers (as stored messages
// and the search index use them), and the byte-exact raw-field views beside them.
//
// Properties: nothing crashes or trips a sanitizer; SanitizeUtf8 gives storable text; the
// views of the raw splitter lie inside the input; a UTF-8 text that EncodeWordsQ encodes
// decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/mail/address.h"
#include "pkg/mail/charset.h"
#include "pkg/mail/date.h"
#include "pkg/mail/encoded_word.h"
#include "pkg/mail/header.h"
#include "pkg/mail/media_type.h"
#include "pkg/mail/raw.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavro::fuzz {
namespace {

bool PrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

void Value(std::string_view value) {
  for (auto set : {mail::WordCharsets::kBasic, mail::WordCharsets::kAny}) {
    std::string decoded = mail::DecodeWords(value, set);
    FUZZ_CHECK(IsStorableUtf8(mail::SanitizeUtf8(decoded)));
  }
  if (auto list = mail::ParseAddressList(value)) {
    for (const auto& a : *list) {
      (void)a.Spec();
      (void)a.Display();
    }
  }
  (void)mail::ParseAddress(value, mail::WordCharsets::kBasic);
  if (auto d = mail::ParseDate(value)) (void)d->time;
  if (auto mt = mail::ParseMediaType(value)) (void)mt->Param("charset");
  std::string text = mail::SanitizeUtf8(value);
  if (!PrintableAscii(text)) {
    std::string encoded = mail::EncodeWordsQ(text);
    FUZZ_CHECK(PrintableAscii(encoded));
    FUZZ_CHECK(mail::DecodeWords(encoded, mail::WordCharsets::kBasic) == text);
  }
}

}  // namespace
}  // namespace tavro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro;
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (auto msg = mail::ParseMessage(raw)) {
    FUZZ_CHECK(fuzz::Within(msg->body, raw));
    for (const auto& f : msg->header.fields()) fuzz::Value(f.value);
    (void)msg->header.Get("subject");
    (void)msg->header.Values("received");
  }
  (void)mail::ParsePart(raw);
  // A bare value too, as a Date or Content-Type text handed over alone.
  if (raw.size() <= 1024) fuzz::Value(raw);

  auto split = mail::SplitHeaderBody(raw);
  FUZZ_CHECK(fuzz::Within(split.header, raw) && fuzz::Within(split.body, raw));
  for (const auto& f : mail::ParseRawFields(split.header)) {
    FUZZ_CHECK(fuzz::Within(f.name, split.header) && fuzz::Within(f.raw, split.header));
  }
  (void)mail::RawFieldValue(split.header, "content-type");
  return 0;
}
