// Searchable text of a raw message: decoded subject and sender, recipients, the text of
// its text/plain and text/html parts, the file names of its attachments and the same text of
// every message it carries (message/rfc822 and message/global parts, attached or not).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/mail/entity.h"
#include "pkg/mail/media_type.h"

namespace tavro::search {

struct ExtractedContent {
  std::string Subject;
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::string PlainText;
  std::string HTMLText;
  std::string AllText;
  std::vector<std::string> Attachments;
  // The AllText of each carried message in order, joined by line feeds; each read from at
  // most maxBodySize decoded bytes of its part.
  std::string MessageText;
};

// Immutable; one extractor serves any number of threads at once. Every text it returns
// is valid UTF-8 without NUL characters.
class MIMEExtractor {
 public:
  // At most `maxBodySize` decoded bytes are read from any one body part; zero or less
  // means no limit.
  explicit MIMEExtractor(int64_t maxBodySize) : maxBodySize_(maxBodySize) {}

  // Fails only when the message header cannot be parsed; every unreadable part is left
  // out.
  Result<ExtractedContent> ExtractFromRaw(std::string_view raw) const;
  // The same from the message's tree, as parsed when it is stored (its header parsed).
  // Never fails.
  ExtractedContent ExtractFromMessage(const mail::Entity& msg) const;

  int64_t maxBodySize() const { return maxBodySize_; }

 private:
  // `depth`: the multipart bodies and carried messages around this one.
  ExtractedContent extractFromMessage(const mail::Entity& msg, int depth) const;
  // `e` is a multipart of the media type `type` (as this extractor reads its header).
  void extractMultipart(const mail::Entity& e, const mail::MediaType& type, int depth,
                        ExtractedContent& content) const;
  // `part` is a message, or a part holding one.
  void extractMessagePart(const mail::Entity& part, std::string_view transfer_encoding, int depth,
                          ExtractedContent& content) const;
  Error extractSinglePart(std::string_view body, std::string_view media_type,
                          std::string_view transfer_encoding, std::string_view charset,
                          ExtractedContent& content) const;

  int64_t maxBodySize_;
};

inline MIMEExtractor NewMIMEExtractor(int64_t maxBodySize) { return MIMEExtractor(maxBodySize); }

// Nesting of multipart bodies and carried messages beyond which inner parts are ignored.
inline constexpr int kMaxMultipartDepth = 64;
static_assert(kMaxMultipartDepth < mail::kMaxEntityDepth, "the tree holds what is read");

// Encoded words decoded (UTF-8, ISO-8859-1 and US-ASCII only).
std::string decodeHeader(std::string_view text);
// Each address as "name <addr>" or "addr"; an unparsable list is one entry, the decoded
// text.
std::vector<std::string> parseAddressList(std::string_view text);
// Subject, From, To, Cc, the plain text (or else the HTML text), the attachment names and
// the carried messages' text, joined by empty lines.
std::string buildAllText(const ExtractedContent& content);

}  // namespace tavro::search
