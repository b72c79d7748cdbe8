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
  return out;
}

Result<ExtractedContent> MIMEExtractor::ExtractFromRaw(std::string_view raw) const {
  auto msg = mail::ParseMessage(raw);
  if (!msg) return Fail(msg.error());
  return ExtractFromMessage(*msg);
}

ExtractedContent MIMEExtractor::ExtractFromMessage(const mail::Message& msg) const {
  ExtractedContent c;
  c.Subject = decodeHeader(msg.header.Get("Subject"));
  c.From = decodeHeader(msg.header.Get("From"));
  c.To = parseAddressList(msg.header.Get("To"));
  c.Cc = parseAddressList(msg.header.Get("Cc"));

  std::string_view ct = msg.header.Get("Content-Type");
  auto mt = mail::ParseMediaType(ct.empty() ? "text/plain" : ct);
  if (!mt) mt = mail::MediaType{"text/plain", {}};
  if (mt->IsMultipart()) {
    extractMultipart(msg.body, mt->Param("boundary"), c);
  } else {
    (void)extractSinglePart(msg.body, mt->type, msg.header.Get("Content-Transfer-Encoding"),
                            mt->Param("charset"), c);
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
// than kMaxMultipartDepth are not read. A reader that fails ends its own level only.
void MIMEExtractor::extractMultipart(std::string_view body, std::string_view boundary,
                                     ExtractedContent& content) const {
  if (boundary.empty()) return;
  std::vector<std::unique_ptr<mail::MultipartReader>> stack;
  stack.push_back(std::make_unique<mail::MultipartReader>(body, boundary));
  while (!stack.empty()) {
    auto next = stack.back()->Next();
    if (!next || !*next) {
      stack.pop_back();
      continue;
    }
    const mail::Part& part = **next;
    std::string_view ct = part.header.Get("Content-Type");
    auto mt = mail::ParseMediaType(ct.empty() ? "text/plain" : ct);
    if (!mt) continue;
    std::string_view disposition = part.header.Get("Content-Disposition");
    if (disposition.starts_with("attachment")) {
      if (auto d = mail::ParseMediaType(disposition); d) {
        if (std::string_view name = d->Param("filename"); !name.empty()) {
          content.Attachments.push_back(decodeHeader(name));
        }
      }
      continue;
    }
    if (mt->IsMultipart()) {
      std::string_view inner = mt->Param("boundary");
      if (!inner.empty() && int(stack.size()) < kMaxMultipartDepth) {
        stack.push_back(std::make_unique<mail::MultipartReader>(part.body, inner));
      }
      continue;
    }
    (void)extractSinglePart(part.body, mt->type, part.header.Get("Content-Transfer-Encoding"),
                            mt->Param("charset"), content);
  }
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
