/*
 * Answers the FETCH items that ask for a message part with its transfer encoding removed, or for
 * the size of that content. writeBinaryItems decodes the part for each item through
 * decodeBinarySection, cuts sections to the requested range and writes them to the response. A
 * missing part and an undecodable one stay distinct: the first is a normal result, the second an
 * error that ends the writing.
 */
#include "internal/imap/binary_section.h"

#include <algorithm>

#include "imapproto/status_error.h"
#include "internal/imap/body_section.h"
#include "internal/search/message_structure.h"
#include "pkg/mail/codec.h"
#include "pkg/mail/text.h"

namespace tavro::imap {
namespace {

Error unknownCTE(std::string text) {
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                 imapproto::kResponseCodeUnknownCTE, std::move(text));
}

// base64 content with what lies outside the alphabet dropped, as a decoder ignores it:
// senders leave blanks at line ends.
std::string base64Letters(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    // The padding sign is kept for the decoder, while line breaks go: "QUJD", a line break and
    // "RA==" become "QUJDRA==".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '/' || c == '=') {
      out += c;
    }
  }
  return out;
}

// The result is a view into bytes, which must outlive it. With 5 bytes, offset 2 and size 10 give
// min(10, 3), the last 3 bytes; an offset of 5 or more gives an empty view, where substr could
// throw.
std::string_view partialRange(std::string_view bytes,
                              const std::optional<imapproto::SectionPartial>& partial) {
  if (!partial) return bytes;
  const auto len = static_cast<int64_t>(bytes.size());
  if (partial->Offset >= len) return {};
  return bytes.substr(static_cast<size_t>(partial->Offset),
                      static_cast<size_t>(std::min(partial->Size, len - partial->Offset)));
}

}  // namespace

// An empty part path means the whole message, returned as it stands without decoding. The result
// holds its own copy of the bytes, so it does not depend on raw afterwards.
Result<BinaryContent> decodeBinarySection(std::string_view raw, const std::vector<int>& part) {
  if (part.empty()) return BinaryContent{.found = true, .bytes = std::string(raw)};
  auto piece = extractPart(raw, part);
  if (!piece) return BinaryContent{};
  const search::MimeEntity e = search::ParseEntity(*piece);
  const std::string cte =
      mail::AsciiLowerCopy(mail::TrimAscii(e.header.Get("Content-Transfer-Encoding")));
  Result<std::string> decoded;
  if (cte == "base64") {
    decoded = mail::DecodeBase64(base64Letters(e.body));
  } else if (cte == "quoted-printable") {
    decoded = mail::DecodeQuotedPrintable(e.body);
  } else if (cte.empty() || cte == "7bit" || cte == "8bit" || cte == "binary") {
    return BinaryContent{.found = true, .bytes = std::string(e.body)};
  } else {
    return Fail(unknownCTE("Cannot decode the part's content transfer encoding"));
  }
  if (!decoded) return Fail(unknownCTE("The part's content does not decode as its encoding"));
  return BinaryContent{.found = true, .bytes = std::move(*decoded)};
}

Error writeBinaryItems(imapserver::FetchResponseWriter& rw, const imapproto::FetchOptions& o,
                       const std::string_view* raw) {
  auto decode = [&](const std::vector<int>& part) -> Result<BinaryContent> {
    if (raw == nullptr) return BinaryContent{};
    return decodeBinarySection(*raw, part);
  };
  for (const imapproto::FetchItemBinarySection& item : o.BinarySection) {
    auto content = decode(item.Part);
    if (!content) return content.error();
    if (!content->found) {
      rw.WriteBinarySectionNIL(item);
      continue;
    }
    std::string_view bytes = partialRange(content->bytes, item.Partial);
    // The literal's length is announced before its bytes, so the range has to be cut first and
    // exactly that many bytes written.
    auto lit = rw.WriteBinarySection(item, static_cast<int64_t>(bytes.size()));
    if (Error e = lit->Write(bytes)) return e;
    if (Error e = lit->Close()) return e;
  }
  for (const imapproto::FetchItemBinarySectionSize& item : o.BinarySectionSize) {
    auto content = decode(item.Part);
    if (!content) return content.error();
    // The size is that of the whole decoded content, so it takes the same decoding work as
    // fetching it.
    rw.WriteBinarySectionSize(item, static_cast<uint32_t>(content->bytes.size()));
  }
  return Error();
}

}  // namespace tavro::imap
