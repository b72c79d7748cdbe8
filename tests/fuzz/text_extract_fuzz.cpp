// The search text extractor fed a raw message: header decoding, addresses, the multipart
// walk, transfer encodings, character sets and the HTML text of text/html parts, then the
// header-derived columns that every store path fills from the same message.
//
// Properties: nothing crashes or trips a sanitizer, and every text comes out as storable
// UTF-8 (valid, without NUL), as the extractor promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/search/extractor.h"
#include "internal/search/message_metadata.h"
#include "pkg/mail/entity.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro;
  using fuzz::IsStorableUtf8;
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  static const search::MIMEExtractor extractor(4096);
  if (auto c = extractor.ExtractFromRaw(raw)) {
    for (const std::string* s : {&c->Subject, &c->From, &c->PlainText, &c->HTMLText, &c->AllText}) {
      FUZZ_CHECK(IsStorableUtf8(*s));
    }
    for (const auto* list : {&c->To, &c->Cc, &c->Attachments}) {
      for (const auto& s : *list) FUZZ_CHECK(IsStorableUtf8(s));
    }
  }

  auto m = search::ExtractMessageMetadata(mail::ParseStructure(raw));
  for (const std::string* s : {&m.MessageID, &m.Subject, &m.From, &m.InReplyTo, &m.BodyPlain}) {
    FUZZ_CHECK(IsStorableUtf8(*s));
  }
  for (const auto* list : {&m.To, &m.Cc, &m.References}) {
    for (const auto& s : *list) FUZZ_CHECK(IsStorableUtf8(s));
  }
  FUZZ_CHECK(m.ContentHash.size() == 64);
  return 0;
}
