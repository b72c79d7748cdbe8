#include "internal/search/extractor.h"

#include <memory>
#include <optional>
#include <vector>

#include "internal/search/html.h"
#include "pkg/mail/address.h"
#include "pkg/mail/charset.h"
#include "pkg/mail/codec.h"
#include "pkg/mail/encoded_word.h"
#include "pkg/mail/media_type.h"
#include "pkg/mail/multipart.h"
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
  auto msg = mail::ParseMessage(raw);
  if (!msg) return Fail(msg.error());
  return ExtractFromMessage(*msg);
}

ExtractedContent MIMEExtractor::ExtractFromMessage(const mail::Message& msg) const {
  return extractFromMessage(msg, 0);
}

namespace {

bool isMessageType(std::string_view media_type) {
  return media_type == "message/rfc822" || media_type == "message/global";
}

}  // namespace

ExtractedContent MIMEExtractor::extractFromMessage(const mail::Message& msg, int depth) const {
  ExtractedContent c;
  c.Subject = decodeHeader(msg.header.Get("Subject"));
  c.From = decodeHeader(msg.header.Get("From"));
  c.To = parseAddressList(msg.header.Get("To"));
  c.Cc = parseAddressList(msg.header.Get("Cc"));

  std::string_view ct = msg.header.Get("Content-Type");
  auto mt = mail::ParseMediaType(ct.empty() ? "text/plain" : ct);
  if (!mt) mt = mail::MediaType{"text/plain", {}};
  std::string_view encoding = msg.header.Get("Content-Transfer-Encoding");
  if (mt->IsMultipart()) {
    extractMultipart(msg.body, mt->Param("boundary"), mt->type == "multipart/digest", depth, c);
  } else if (isMessageType(mt->type)) {
    extractMessagePart(msg.body, encoding, depth, c);
  } else {
    (void)extractSinglePart(msg.body, mt->type, encoding, mt->Param("charset"), c);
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

// Walks nested multipart bodies with an explicit stack of readers; bodies nested deeper
// than kMaxMultipartDepth are not read. A reader that fails ends its own level only. A part
// of a multipart/digest without a Content-Type is a message (RFC 2046 5.1.5).
void MIMEExtractor::extractMultipart(std::string_view body, std::string_view boundary, bool digest,
                                     int depth, ExtractedContent& content) const {
  if (boundary.empty()) return;
  struct Level {
    std::unique_ptr<mail::MultipartReader> reader;
    bool digest;
  };
  std::vector<Level> stack;
  stack.push_back({std::make_unique<mail::MultipartReader>(body, boundary), digest});
  while (!stack.empty()) {
    auto next = stack.back().reader->Next();
    if (!next || !*next) {
      stack.pop_back();
      continue;
    }
    const mail::Part& part = **next;
    std::string_view ct = part.header.Get("Content-Type");
    auto mt = mail::ParseMediaType(!ct.empty()           ? ct
                                   : stack.back().digest ? "message/rfc822"
                                                         : "text/plain");
    if (!mt) continue;
    const int inner_depth = depth + static_cast<int>(stack.size());
    std::string_view disposition = part.header.Get("Content-Disposition");
    const bool message = isMessageType(mt->type);
    if (disposition.starts_with("attachment")) {
      if (auto d = mail::ParseMediaType(disposition); d) {
        if (std::string_view name = d->Param("filename"); !name.empty()) {
          content.Attachments.push_back(decodeHeader(name));
        }
      }
      // An attached message is still text of this one: a forwarded message is searched.
      if (message) {
        extractMessagePart(part.body, part.header.Get("Content-Transfer-Encoding"), inner_depth,
                           content);
      }
      continue;
    }
    if (mt->IsMultipart()) {
      std::string_view inner = mt->Param("boundary");
      if (!inner.empty() && inner_depth < kMaxMultipartDepth) {
        stack.push_back({std::make_unique<mail::MultipartReader>(part.body, inner),
                         mt->type == "multipart/digest"});
      }
      continue;
    }
    if (message) {
      extractMessagePart(part.body, part.header.Get("Content-Transfer-Encoding"), inner_depth,
                         content);
      continue;
    }
    (void)extractSinglePart(part.body, mt->type, part.header.Get("Content-Transfer-Encoding"),
                            mt->Param("charset"), content);
  }
}

// The carried message's own text, read from the first maxBodySize decoded bytes of the part;
// one whose header does not parse, or nested too deep, adds nothing.
void MIMEExtractor::extractMessagePart(std::string_view body, std::string_view transfer_encoding,
                                       int depth, ExtractedContent& content) const {
  if (depth >= kMaxMultipartDepth) return;
  const size_t limit = maxBodySize_ > 0 ? size_t(maxBodySize_) : 0;
  const std::string encoding = mail::AsciiLowerCopy(transfer_encoding);
  // A message part is 7bit, 8bit or binary; some senders encode it anyway.
  std::string decoded;
  if (encoding == "base64" || encoding == "quoted-printable") {
    auto d = encoding == "base64" ? mail::DecodeBase64(body, limit)
                                  : mail::DecodeQuotedPrintable(body, limit);
    if (!d) return;
    decoded = std::move(*d);
    body = decoded;
  } else if (limit > 0) {
    body = body.substr(0, limit);
  }
  auto msg = mail::ParseMessage(body);
  if (!msg) return;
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
