/*
 * Turns the text columns and stored headers of one message row into the fields of an IMAP
 * envelope. buildEnvelope drives the work: address texts go through parseEnvelopeAddresses, and
 * parsed and unparsable ones alike end in splitAtLastAt, so both are cut by the same rule. No
 * function here returns an error; malformed or absent input shows up as an undivided mailbox or an
 * empty list.
 */
#include "internal/imap/envelope.h"

#include "pkg/mail/text.h"

namespace tavro::imap {
namespace {

// Cuts an addr-spec at its last "@"; without one the whole text is the mailbox.
void splitAtLastAt(std::string_view spec, imapproto::Address& out) {
  size_t at = spec.rfind('@');
  if (at == std::string_view::npos) {
    out.Mailbox = std::string(spec);
    return;
  }
  out.Mailbox = std::string(spec.substr(0, at));
  out.Host = std::string(spec.substr(at + 1));
}

std::string_view stripBrackets(std::string_view id) {
  // The size test also keeps front() and back() off an empty view. The result points into the
  // caller's text, so it must be copied before that text goes.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') return id.substr(1, id.size() - 2);
  return id;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::vector<std::string> splitIdentifiers(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    // Trailing blanks end the inner loops with i == start, which must not add an empty identifier.
    if (i > start) out.emplace_back(stripBrackets(text.substr(start, i - start)));
  }
  return out;
}

std::vector<imapproto::Address> headerAddresses(const MessageRow& row, std::string_view name,
                                                const std::vector<imapproto::Address>& fallback) {
  auto values = messageHeader(row, name);
  auto list = parseEnvelopeAddresses(values);
  // Falls back on a header that is present but blank too, since blank values parse to no
  // addresses.
  return list.empty() ? fallback : list;
}

}  // namespace

imapproto::Address toIMAPAddress(const mail::Address& address) {
  imapproto::Address out;
  out.Name = address.name;
  out.Adl = address.route;
  // With an empty domain the joined text still ends in "@", so "bob" becomes mailbox "bob" with an
  // empty host.
  splitAtLastAt(address.local + "@" + address.domain, out);
  return out;
}

imapproto::Address splitRawAddress(std::string_view text) {
  imapproto::Address out;
  splitAtLastAt(text, out);
  return out;
}

std::vector<imapproto::Address> parseEnvelopeAddresses(std::span<const std::string> texts) {
  std::vector<imapproto::Address> out;
  for (const std::string& t : texts) {
    std::string_view text = mail::TrimAscii(t);
    if (text.empty()) continue;
    auto parsed = mail::ParseAddressList(text);
    if (!parsed) {
      out.push_back(splitRawAddress(text));
      continue;
    }
    for (const mail::Address& a : *parsed) out.push_back(toIMAPAddress(a));
  }
  return out;
}

std::vector<std::string> messageHeader(const MessageRow& row, std::string_view name) {
  if (auto it = row.headers.find(std::string(name)); it != row.headers.end()) return it->second;
  for (const auto& [key, values] : row.headers) {
    if (mail::EqualsIgnoreCase(key, name)) return values;
  }
  return {};
}

imapproto::Envelope buildEnvelope(const MessageRow& row) {
  imapproto::Envelope env;
  env.Date = imapproto::Time(row.date);
  env.Subject = row.subject;
  env.From = parseEnvelopeAddresses(std::span<const std::string>(&row.from_address, 1));
  // From must already be filled, as it is the fallback here and for Reply-To.
  env.Sender = headerAddresses(row, "Sender", env.From);
  env.ReplyTo = headerAddresses(row, "Reply-To", env.From);
  env.To = parseEnvelopeAddresses(row.to_addresses);
  env.Cc = parseEnvelopeAddresses(row.cc_addresses);
  env.Bcc = parseEnvelopeAddresses(row.bcc_addresses);
  env.InReplyTo = splitIdentifiers(row.in_reply_to);
  env.MessageID = std::string(stripBrackets(row.message_id));
  return env;
}

}  // namespace tavro::imap
