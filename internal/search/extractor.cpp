#include "internal/search/extractor.h"

#include <optional>
#include <vector>

#include "internal/search/html.h"
#include "pkg/mail/address.h"
#include "pkg/mail/charset.h"
#include "pkg/mail/codec.h"
#include "pkg/mail/encoded_word.h"
#include "pkg/mail/media_type.h"
#include "pkg/mail/text.h"

namespace tavro::search {
namespace {

void appendLine(std::string& to, std::string_view text) {
  if (!to.empty()) to.push_back('\n');
  to.append(text);
}

void sanitize(std::string& s) { s = mail::SanitizeUtf8(s); }

}  // namespace

std::string decodeHeader(std::string_view text) { return mail::DecodeHeader(text); }

std::vector<std::string> parseAddressList(std::string_view text) {
  if (text.empty()) return {};
  std::string decoded = decodeHeader(text);
  auto list = mail::ParseAddressList(decoded, mail::WordCharsets::kBasic);
  if (!list) return {decoded};
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const mail::Address& a : *list) out.push_back(a.Display());
  return out;
}

std::string buildAllText(const ExtractedContent& c) {
  std::string out;
  auto add = [&out](std::string_view s) {
    if (!out.empty()) out += "\n\n";
    out.append(s);
  };
  if (!c.Subject.empty()) add(c.Subject);
  if (!c.From.empty()) add(c.From);
  for (const auto& s : c.To) add(s);
  for (const auto& s : c.Cc) add(s);
  if (!c.PlainText.empty()) {
    add(c.PlainText);
  } else if (!c.HTMLText.empty()) {
    add(c.HTMLText);
  }
  for (const auto& s : c.Attachments) add(s);
  if (!c.MessageText.empty()) add(c.MessageText);
  return out;
}

Result<ExtractedContent> MIMEExtractor::ExtractFromRaw(std::string_view raw) const {
  const mail::Entity msg = mail::ParseStructure(raw);
  if (msg.header_error) return Fail(msg.header_error);
  return ExtractFromMessage(msg);
}

ExtractedContent MIMEExtractor::ExtractFromMessage(const mail::Entity& msg) const {
  return extractFromMessage(msg, 0);
}

namespace {

bool isMessageType(std::string_view media_type) {
  return media_type == "message/rfc822" || media_type == "message/global";
}

const mail::MediaType& plainType() {
  static const mail::MediaType kPlain{"text/plain", {}};
  return kPlain;
}

const mail::MediaType& messageType() {
  static const mail::MediaType kMessage{"message/rfc822", {}};
  return kMessage;
}

}  // namespace

ExtractedContent MIMEExtractor::extractFromMessage(const mail::Entity& msg, int depth) const {
  ExtractedContent c;
  c.Subject = decodeHeader(msg.header.Get("Subject"));
  c.From = decodeHeader(msg.header.Get("From"));
  c.To = parseAddressList(msg.header.Get("To"));
  c.Cc = parseAddressList(msg.header.Get("Cc"));

  // A type that is absent or does not parse is plain text without a charset.
  const mail::MediaType& mt = msg.content_type ? *msg.content_type : plainType();
  std::string_view encoding = msg.header.Get("Content-Transfer-Encoding");
  if (mt.IsMultipart()) {
    extractMultipart(msg, mt, depth, c);
  } else if (isMessageType(mt.type)) {
    extractMessagePart(msg, encoding, depth, c);
  } else {
    (void)extractSinglePart(msg.body, mt.type, encoding, mt.Param("charset"), c);
  }

  sanitize(c.Subject);
  sanitize(c.From);
  for (auto& s : c.To) sanitize(s);
  for (auto& s : c.Cc) sanitize(s);
  sanitize(c.PlainText);
  sanitize(c.HTMLText);
  for (auto& s : c.Attachments) sanitize(s);
  c.AllText = buildAllText(c);
  return c;
}

// The parts of the multipart `e` (at `depth`), in order and depth first; multipart bodies
// nested deeper than kMaxMultipartDepth are not read. The tree ends a level's parts at the
// first whose header does not parse. A part of a multipart/digest without a Content-Type is
// a message (RFC 2046 5.1.5).
void MIMEExtractor::extractMultipart(const mail::Entity& e, const mail::MediaType& type, int depth,
                                     ExtractedContent& content) const {
  // A multipart with a boundary is split in the tree by that boundary.
  if (type.Param("boundary").empty()) return;
  const bool digest = type.type == "multipart/digest";
  const int inner_depth = depth + 1;
  for (const mail::Entity& part : e.parts) {
    const std::optional<mail::MediaType>& ct = part.content_type;
    if (!ct && !part.header.Get("Content-Type").empty()) continue;  // a type that does not parse
    const mail::MediaType& mt = ct ? *ct : digest ? messageType() : plainType();
    const bool message = isMessageType(mt.type);
    std::string_view encoding = part.header.Get("Content-Transfer-Encoding");
    if (part.header.Get("Content-Disposition").starts_with("attachment")) {
      if (part.disposition) {
        if (std::string_view name = part.disposition->Param("filename"); !name.empty()) {
          content.Attachments.push_back(decodeHeader(name));
        }
      }
      // An attached message is still text of this one: a forwarded message is searched.
      if (message) extractMessagePart(part, encoding, inner_depth, content);
      continue;
    }
    if (mt.IsMultipart()) {
      if (inner_depth < kMaxMultipartDepth) extractMultipart(part, mt, inner_depth, content);
      continue;
    }
    if (message) {
      extractMessagePart(part, encoding, inner_depth, content);
      continue;
    }
    (void)extractSinglePart(part.body, mt.type, encoding, mt.Param("charset"), content);
  }
}

// The carried message's own text, read from the first maxBodySize decoded bytes of the part;
// one whose header does not parse, or nested too deep, adds nothing. The tree holds the
// message as the part's content gives it; one that is encoded, or longer than the bound, is
// read from the bytes that are searched.
void MIMEExtractor::extractMessagePart(const mail::Entity& part, std::string_view transfer_encoding,
                                       int depth, ExtractedContent& content) const {
  if (depth >= kMaxMultipartDepth) return;
  const size_t limit = maxBodySize_ > 0 ? size_t(maxBodySize_) : 0;
  const std::string encoding = mail::AsciiLowerCopy(transfer_encoding);
  // A message part is 7bit, 8bit or binary; some senders encode it anyway.
  std::string decoded;
  std::optional<mail::Entity> read;
  if (encoding == "base64" || encoding == "quoted-printable") {
    auto d = encoding == "base64" ? mail::DecodeBase64(part.body, limit)
                                  : mail::DecodeQuotedPrintable(part.body, limit);
    if (!d) return;
    decoded = std::move(*d);
    read = mail::ParseStructure(decoded, depth + 1);
  } else if (limit > 0 && part.body.size() > limit) {
    read = mail::ParseStructure(part.body.substr(0, limit), depth + 1);
  }
  const mail::Entity* msg = read ? &*read : part.message.get();
  if (msg == nullptr || msg->header_error) return;
  ExtractedContent inner = extractFromMessage(*msg, depth + 1);
  appendLine(content.MessageText, inner.AllText);
}

Error MIMEExtractor::extractSinglePart(std::string_view body, std::string_view media_type,
                                       std::string_view transfer_encoding, std::string_view charset,
                                       ExtractedContent& content) const {
  bool plain = media_type == "text/plain";
  bool html = media_type == "text/html";
  if (!plain && !html) return Error();  // other types contribute nothing: not decoded
  size_t limit = maxBodySize_ > 0 ? size_t(maxBodySize_) : 0;
  std::string encoding = mail::AsciiLowerCopy(transfer_encoding);
  std::string bytes;
  if (encoding == "base64") {
    auto decoded = mail::DecodeBase64(body, limit);
    if (!decoded) return decoded.error();
    bytes = std::move(*decoded);
  } else if (encoding == "quoted-printable") {
    auto decoded = mail::DecodeQuotedPrintable(body, limit);
    if (!decoded) return decoded.error();
    bytes = std::move(*decoded);
  } else {
    bytes = std::string(limit > 0 ? body.substr(0, limit) : body);
  }
  std::string text = mail::ConvertCharset(bytes, charset);
  if (plain) {
    appendLine(content.PlainText, text);
  } else {
    appendLine(content.HTMLText, stripHTMLTags(text));
  }
  return Error();
}

}  // namespace tavro::search
