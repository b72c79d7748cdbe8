// pkg/mail's MIME readers fed a multipart message: the Content-Type of its header picks the
// boundary, the multipart reader walks the parts (nested ones too), and each part's body
// goes through its transfer decoding and character set, as the text extractor uses them.
//
// Properties: nothing crashes or trips a sanitizer; part bodies are views into the input;
// a decoder given a limit gives at most that many bytes; SanitizeUtf8 gives storable text;
// base64 decodes what it encoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/mail/charset.h"
#include "pkg/mail/codec.h"
#include "pkg/mail/header.h"
#include "pkg/mail/media_type.h"
#include "pkg/mail/multipart.h"
#include "pkg/mail/raw.h"
#include "tests/fuzz/fuzz_check.h"

namespace tavro::fuzz {
namespace {

constexpr size_t kLimit = 512;

void Body(std::string_view body, const mail::Header& header) {
  auto ct = mail::ParseMediaType(header.Get("content-type"));
  std::string_view charset = ct ? ct->Param("charset") : std::string_view();
  for (size_t limit : {size_t(0), kLimit}) {
    if (auto b = mail::DecodeBase64(body, limit)) {
      FUZZ_CHECK(limit == 0 || b->size() <= limit);
      if (limit == 0) FUZZ_CHECK(*mail::DecodeBase64(mail::EncodeBase64(*b)) == *b);
    }
    if (auto q = mail::DecodeQuotedPrintable(body, limit)) {
      FUZZ_CHECK(limit == 0 || q->size() <= limit);
    }
  }
  std::string_view sample = body.substr(0, 2 * kLimit);
  FUZZ_CHECK(IsStorableUtf8(mail::SanitizeUtf8(mail::ConvertCharset(sample, charset))));
  if (auto d = mail::DecodeCharset(sample, charset))
    FUZZ_CHECK(IsStorableUtf8(mail::SanitizeUtf8(*d)));
}

void Walk(std::string_view raw, std::string_view whole, int depth) {
  auto msg = depth == 0 ? mail::ParseMessage(raw) : mail::ParsePart(raw);
  if (!msg) return;
  FUZZ_CHECK(Within(msg->body, whole));
  Body(msg->body, msg->header);
  auto ct = mail::ParseMediaType(msg->header.Get("content-type"));
  if (!ct || !ct->IsMultipart() || depth > 8) return;
  std::string boundary(ct->Param("boundary"));
  for (auto piece : mail::SplitMultipartRaw(msg->body, boundary)) FUZZ_CHECK(Within(piece, whole));
  mail::MultipartReader reader(msg->body, boundary);
  for (int n = 0; n < 64; ++n) {
    auto part = reader.Next();
    if (!part || !*part) break;
    FUZZ_CHECK(Within((*part)->body, whole));
    Body((*part)->body, (*part)->header);
    // The nested part as its own header and body: the view starts at its header.
    auto ctp = mail::ParseMediaType((*part)->header.Get("content-type"));
    if (ctp && ctp->IsMultipart()) {
      mail::MultipartReader inner((*part)->body, ctp->Param("boundary"));
      for (int k = 0; k < 16; ++k) {
        auto p = inner.Next();
        if (!p || !*p) break;
        FUZZ_CHECK(Within((*p)->body, whole));
        Walk((*p)->body, whole, depth + 1);
      }
    }
  }
}

}  // namespace
}  // namespace tavro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  tavro::fuzz::Walk(raw, raw, 0);
  return 0;
}
