/*
 * Turns a parsed message tree into one MessageMetadata record. The fields that need no readable
 * header (date, hash, body structure) are filled first, so a header error can return early with a
 * generated ID and an empty envelope. Otherwise the header fields are read, decoded or split as
 * each needs, and sanitized to UTF-8, and the three indexed texts are cut by FitIndexedText. The
 * body text comes last, from one extractor shared by all calls.
 */
#include "internal/search/message_metadata.h"

#include <openssl/evp.h>

#include "base/error.h"
#include "base/uuid.h"
#include "internal/search/extractor.h"
#include "internal/search/message_structure.h"
#include "pkg/mail/address.h"
#include "pkg/mail/charset.h"
#include "pkg/mail/date.h"
#include "pkg/mail/encoded_word.h"
#include "pkg/mail/text.h"

namespace tavro::search {
namespace {

constexpr int64_t kMaxBodyPartBytes = 1048576;

// A failed digest throws, so no record is returned with an empty or partial hash.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw FaultError(Error::New("sha-256 digest failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string generatedMessageID() { return "<" + Uuid::NewV4().String() + "@tavro-generated>"; }

// The bare addresses of an address-list field; empty when the field is empty or does not
// parse.
std::vector<std::string> bareAddresses(std::string_view field) {
  std::vector<std::string> out;
  if (field.empty()) return out;
  auto list = mail::ParseAddressList(field);
  if (!list) return out;
  for (const mail::Address& a : *list) out.push_back(mail::SanitizeUtf8(a.Spec()));
  return out;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && mail::IsAsciiSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !mail::IsAsciiSpace(text[i])) ++i;
    if (i > start) out.push_back(mail::SanitizeUtf8(text.substr(start, i - start)));
  }
  return out;
}

}  // namespace

std::string FitIndexedText(std::string text) {
  if (text.size() <= kIndexedTextMaxBytes) return text;
  // With 1998 one-byte letters and a three-byte character the text is 2001 bytes: n goes from 2000
  // to 1999 to 1998, where the lead byte stops it, and the character is dropped whole.
  size_t n = kIndexedTextMaxBytes;
  // text[n] is the first byte left out: step back while it continues a character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

MessageMetadata ExtractMessageMetadata(const mail::Entity& message) {
  MessageMetadata md;
  md.Date = Now();
  md.ContentHash = sha256Hex(message.raw);
  md.BodyStructure = EncodeBodyStructure(*BodyStructureOf(message));
  if (message.header_error) {
    md.MessageID = generatedMessageID();
    md.Envelope = EncodeEnvelope(imapproto::Envelope());
    return md;
  }
  const mail::Header& h = message.header;
  md.Envelope = EncodeEnvelope(EnvelopeOf(h));
  md.Headers = HeaderMap(h);
  md.MessageID = FitIndexedText(mail::SanitizeUtf8(h.Get("Message-ID")));
  // Tested after sanitizing, so an absent field and an empty one both get a generated ID.
  if (md.MessageID.empty()) md.MessageID = generatedMessageID();
  md.Subject = FitIndexedText(mail::SanitizeUtf8(mail::DecodeHeader(h.Get("Subject"))));
  std::string_view from = h.Get("From");
  auto one = mail::ParseAddress(from);
  // When the field is not one address its text is kept without decoding encoded words.
  md.From = FitIndexedText(mail::SanitizeUtf8(one ? std::string_view(one->Spec()) : from));
  md.To = bareAddresses(h.Get("To"));
  md.Cc = bareAddresses(h.Get("Cc"));
  md.Bcc = bareAddresses(h.Get("Bcc"));
  if (std::string_view date = h.Get("Date"); !date.empty()) {
    // A date that does not parse leaves HasDate false and the clock time set above, so
    // SetHeaderColumns takes its fallback.
    if (auto dt = mail::ParseDate(date)) {
      md.Date = dt->time;
      md.HasDate = true;
    }
  }
  md.InReplyTo = mail::SanitizeUtf8(h.Get("In-Reply-To"));
  md.References = words(h.Get("References"));
  static const MIMEExtractor extractor(kMaxBodyPartBytes);
  // The body text comes from the same tree.
  ExtractedContent content = extractor.ExtractFromMessage(message);
  // HTML text is used when no plain text came out at all; the two are not mixed.
  md.BodyPlain = content.PlainText.empty() ? content.HTMLText : content.PlainText;
  // The messages it carries are part of its body for BODY and TEXT.
  if (!content.MessageText.empty()) {
    if (!md.BodyPlain.empty()) md.BodyPlain += "\n\n";
    md.BodyPlain += content.MessageText;
  }
  return md;
}

}  // namespace tavro::search
