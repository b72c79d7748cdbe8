/*
 * Turns parsed mail into the body structure and envelope that IMAP reports, and converts both to
 * and from JSON text. BodyStructureOf walks the entity tree through build and buildMultipart,
 * which call each other once per level, and an embedded message gets its envelope from EnvelopeOf.
 * Encoding and decoding mirror each other key by key, so a change to one JSON writer needs the
 * same change in its reader, which must still accept texts stored earlier. The readers signal bad
 * input by throwing, and the two Decode functions turn that into a failed Result. No state is
 * shared between calls.
 */
#include "internal/search/message_structure.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "pkg/mail/address.h"
#include "pkg/mail/charset.h"
#include "pkg/mail/date.h"
#include "pkg/mail/encoded_word.h"
#include "pkg/mail/multipart.h"
#include "pkg/mail/text.h"

namespace tavro::search {
namespace {

using nlohmann::json;

// Nesting deeper than this is no mail a person wrote: the rest is one opaque part, so a
// hostile message cannot exhaust the stack.
constexpr int kMaxDepth = 40;
// If the parser stopped at a shallower level than build, the tree would end before build's own
// limit applied.
static_assert(kMaxDepth < mail::kMaxEntityDepth, "the tree holds every entity the form shows");

// Header bytes may be in any charset, while JSON text must be UTF-8, so the builders pass message
// strings through here before storing them.
std::string sanitized(std::string_view s) { return mail::SanitizeUtf8(s); }

// A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2, and an empty body
// gives 0. The early return also keeps back() off an empty view.
int64_t countLines(std::string_view body) {
  if (body.empty()) return 0;
  auto n = static_cast<int64_t>(std::count(body.begin(), body.end(), '\n'));
  return body.back() == '\n' ? n : n + 1;
}

// A plain cast would wrap, so that a body of 4294967296 bytes would report size 0; here it reports
// 4294967295.
uint32_t clampSize(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

// Two names that become equal once sanitized share one entry, and the later one in map order wins.
imapproto::BodyParams sanitizedParams(const std::map<std::string, std::string>& params) {
  imapproto::BodyParams out;
  for (const auto& [k, v] : params) out[sanitized(k)] = sanitized(v);
  return out;
}

std::optional<imapproto::BodyStructureDisposition> dispositionOf(const mail::Entity& e) {
  if (!e.disposition) return std::nullopt;
  return imapproto::BodyStructureDisposition{sanitized(e.disposition->type),
                                             sanitizedParams(e.disposition->params)};
}

// Splits at commas and drops blank items, so "en, ,de" gives "en" and "de".
std::vector<std::string> languagesOf(const mail::Header& h) {
  std::vector<std::string> out;
  std::string_view text = h.Get("Content-Language");
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view one = mail::TrimAscii(text.substr(0, comma));
    if (!one.empty()) out.push_back(sanitized(one));
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Removes whitespace everywhere, not just at the ends, so a long location folded over several
// header lines becomes one unbroken string again.
std::string locationOf(const mail::Header& h) {
  std::string out;
  for (char c : h.Get("Content-Location")) {
    if (!mail::IsAsciiSpace(c)) out.push_back(c);
  }
  return sanitized(out);
}

// Declared ahead because buildMultipart and build recurse into each other.
std::shared_ptr<imapproto::BodyStructure> build(const mail::Entity& e, int depth);

std::shared_ptr<imapproto::BodyStructure> buildMultipart(const mail::Entity& e, int depth) {
  auto m = std::make_shared<imapproto::BodyStructureMultiPart>();
  // "multipart/mixed" gives "mixed". Without a slash, npos + 1 wraps to 0 and the whole type
  // becomes the subtype.
  m->Subtype = sanitized(e.type.type.substr(e.type.type.find('/') + 1));
  // Children keep the order of e.parts, since IMAP numbers parts by position.
  for (const mail::Entity& part : e.parts) m->Children.push_back(build(part, depth + 1));
  if (m->Children.empty()) {
    // A multipart without any part: one empty part, since the form needs one.
    m->Children.push_back(build(mail::ReadEntity(std::string_view()), depth + 1));
  }
  // Always set, even when every field is empty; structureJSON then writes "params", the key by
  // which structureFrom recognises extension data.
  m->Extended =
      imapproto::BodyStructureMultiPartExt{sanitizedParams(e.type.params), dispositionOf(e),
                                           languagesOf(e.header), locationOf(e.header)};
  return m;
}

std::shared_ptr<imapproto::BodyStructure> build(const mail::Entity& e, int depth) {
  // Only containers turn opaque. A plain text part at depth 40 keeps its type, while a multipart
  // there is reported as a single application/octet-stream part, so no node lies deeper than 40.
  const bool opaque = depth >= kMaxDepth && (e.IsMultipart() || e.IsMessage());
  if (e.IsMultipart() && !opaque) return buildMultipart(e, depth);
  auto p = std::make_shared<imapproto::BodyStructureSinglePart>();
  // The two branches differ in value category, so the result is a temporary string, which the
  // reference keeps alive to the end of the function.
  const std::string& type = opaque ? std::string("application/octet-stream") : e.type.type;
  size_t slash = type.find('/');
  p->Type = sanitized(type.substr(0, slash));
  p->Subtype = slash == std::string::npos ? "" : sanitized(type.substr(slash + 1));
  p->Params = sanitizedParams(e.type.params);
  p->ID = sanitized(e.header.Get("Content-ID"));
  p->Description = sanitized(e.header.Get("Content-Description"));
  p->Encoding = sanitized(mail::AsciiLowerCopy(e.header.Get("Content-Transfer-Encoding")));
  p->Size = clampSize(e.body.size());
  if (!opaque && e.IsMessage()) {
    // The entity must come from a full tree: an embedded message has to be parsed already, as the
    // pointer is followed without a test.
    const mail::Entity& inner = *e.message;
    auto msg = std::make_shared<imapproto::BodyStructureMessageRFC822>();
    msg->Envelope = EnvelopeOf(inner.header);
    msg->BodyStructure = build(inner, depth + 1);
    // Counts the lines of the whole embedded message, its header included, whereas a text part
    // counts only its own body.
    msg->NumLines = countLines(e.body);
    p->MessageRFC822 = std::move(msg);
  } else if (p->Type == "text") {
    p->Text = imapproto::BodyStructureText{countLines(e.body)};
  }
  p->Extended = imapproto::BodyStructureSinglePartExt{
      dispositionOf(e), languagesOf(e.header), locationOf(e.header),
      sanitized(mail::TrimAscii(e.header.Get("Content-MD5")))};
  return p;
}

// Each "<...>" of the text without its brackets; a text without any gives its words.
std::vector<std::string> messageIDs(std::string_view text) {
  // The bracket pass ignores text between ids: "<a@x> junk <b@y>" gives "a@x" and "b@y".
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('>', open);
    // An unclosed "<" ends the pass. If nothing was found before it, the word pass below returns
    // the text with its bracket, so "<a@x" stays "<a@x".
    if (close == std::string_view::npos) break;
    std::string_view id = mail::TrimAscii(text.substr(open + 1, close - open - 1));
    if (!id.empty()) out.push_back(sanitized(id));
    pos = close + 1;
  }
  if (!out.empty()) return out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && mail::IsAsciiSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !mail::IsAsciiSpace(text[i])) ++i;
    if (i > start) out.push_back(sanitized(text.substr(start, i - start)));
  }
  return out;
}

// Joins the addresses of every field with this name, in header order. Blank fields add nothing,
// which lets EnvelopeOf treat them like a missing field.
std::vector<imapproto::Address> addressesOf(const mail::Header& h, std::string_view name) {
  std::vector<imapproto::Address> out;
  for (std::string_view value : h.Values(name)) {
    value = mail::TrimAscii(value);
    if (value.empty()) continue;
    auto list = mail::ParseAddressListWithGroups(value);
    if (!list) {
      // Not an address list: the text as one address, cut at its last "@".
      size_t at = value.rfind('@');
      // "a@b@c" gives mailbox "a@b" and host "c". Without "@", the substr up to npos takes the
      // whole text as mailbox and the host stays empty.
      imapproto::Address a;
      a.Mailbox = sanitized(value.substr(0, at));
      if (at != std::string_view::npos) a.Host = sanitized(value.substr(at + 1));
      out.push_back(std::move(a));
      continue;
    }
    for (const mail::Address& a : *list) {
      out.push_back(imapproto::Address{sanitized(a.name), sanitized(a.local), sanitized(a.domain),
                                       sanitized(a.route)});
    }
  }
  return out;
}

// JSON forms: addresses as [name, mailbox, host], with the source route as a fourth element
// where there is one (an envelope stored before routes were kept has none); the date as
// [unix seconds, zone offset].
json addressesJSON(const std::vector<imapproto::Address>& list) {
  json out = json::array();
  for (const auto& a : list) {
    json one = json::array({a.Name, a.Mailbox, a.Host});
    if (!a.Adl.empty()) one.push_back(a.Adl);
    out.push_back(std::move(one));
  }
  return out;
}

// Reads by position, so the element order must match addressesJSON. A missing element or a wrong
// type throws.
std::vector<imapproto::Address> addressesFrom(const json& j) {
  std::vector<imapproto::Address> out;
  for (const json& a : j) {
    out.push_back(imapproto::Address{a.at(0).get<std::string>(), a.at(1).get<std::string>(),
                                     a.at(2).get<std::string>(),
                                     a.size() > 3 ? a.at(3).get<std::string>() : ""});
  }
  return out;
}

json envelopeJSON(const imapproto::Envelope& e) {
  json j;
  // Null stands for a missing date. The offset is stored beside the instant because seconds alone
  // would lose the zone the sender wrote.
  j["date"] = e.Date.IsZero() ? json() : json::array({e.Date.UnixSeconds(), e.Date.ZoneOffset()});
  j["subject"] = e.Subject;
  j["from"] = addressesJSON(e.From);
  j["sender"] = addressesJSON(e.Sender);
  j["reply_to"] = addressesJSON(e.ReplyTo);
  j["to"] = addressesJSON(e.To);
  j["cc"] = addressesJSON(e.Cc);
  j["bcc"] = addressesJSON(e.Bcc);
  j["in_reply_to"] = e.InReplyTo;
  j["message_id"] = e.MessageID;
  return j;
}

// Uses at() throughout, because it throws on a missing key, while operator[] on a const json has
// undefined behaviour there.
imapproto::Envelope envelopeFrom(const json& j) {
  imapproto::Envelope e;
  if (const json& d = j.at("date"); !d.is_null()) {
    e.Date = imapproto::Time::FromUnix(d.at(0).get<int64_t>(), 0, d.at(1).get<int32_t>());
  }
  e.Subject = j.at("subject").get<std::string>();
  e.From = addressesFrom(j.at("from"));
  e.Sender = addressesFrom(j.at("sender"));
  e.ReplyTo = addressesFrom(j.at("reply_to"));
  e.To = addressesFrom(j.at("to"));
  e.Cc = addressesFrom(j.at("cc"));
  e.Bcc = addressesFrom(j.at("bcc"));
  e.InReplyTo = j.at("in_reply_to").get<std::vector<std::string>>();
  e.MessageID = j.at("message_id").get<std::string>();
  return e;
}

json dispositionJSON(const std::optional<imapproto::BodyStructureDisposition>& d) {
  return d ? json::array({d->Value, d->Params}) : json();
}

std::optional<imapproto::BodyStructureDisposition> dispositionFrom(const json& j) {
  if (j.is_null()) return std::nullopt;
  return imapproto::BodyStructureDisposition{j.at(0).get<std::string>(),
                                             j.at(1).get<imapproto::BodyParams>()};
}

// The "parts" key marks a multipart and is what structureFrom tests first, so a single part must
// never carry it. Child pointers must not be null.
json structureJSON(const imapproto::BodyStructure& bs) {
  json j;
  if (const auto* m = dynamic_cast<const imapproto::BodyStructureMultiPart*>(&bs)) {
    json children = json::array();
    for (const auto& c : m->Children) children.push_back(structureJSON(*c));
    j["parts"] = std::move(children);
    j["subtype"] = m->Subtype;
    if (m->Extended) {
      j["params"] = m->Extended->Params;
      j["disposition"] = dispositionJSON(m->Extended->Disposition);
      j["language"] = m->Extended->Language;
      j["location"] = m->Extended->Location;
    }
    return j;
  }
  // The reference form of the cast throws std::bad_cast for a third kind of structure, and
  // EncodeBodyStructure does not catch it.
  const auto& p = dynamic_cast<const imapproto::BodyStructureSinglePart&>(bs);
  j["type"] = p.Type;
  j["subtype"] = p.Subtype;
  j["params"] = p.Params;
  j["id"] = p.ID;
  j["description"] = p.Description;
  j["encoding"] = p.Encoding;
  j["size"] = p.Size;
  // Written for text parts only; an embedded message keeps its count inside "message", so the
  // reader can tell the two apart.
  if (p.Text) j["lines"] = p.Text->NumLines;
  if (p.MessageRFC822) {
    const auto& msg = *p.MessageRFC822;
    j["message"] = {{"envelope", msg.Envelope ? envelopeJSON(*msg.Envelope) : json()},
                    {"structure", structureJSON(*msg.BodyStructure)},
                    {"lines", msg.NumLines}};
  }
  if (p.Extended) {
    j["disposition"] = dispositionJSON(p.Extended->Disposition);
    j["language"] = p.Extended->Language;
    j["location"] = p.Extended->Location;
    if (!p.Extended->MD5.empty()) j["md5"] = p.Extended->MD5;
  }
  return j;
}

std::shared_ptr<imapproto::BodyStructure> structureFrom(const json& j, int depth) {
  // build goes no deeper than 40 and this accepts up to 42, so every tree it made can be read back
  // while the recursion stays bounded.
  if (depth > kMaxDepth + 2) throw std::runtime_error("body structure nested too deeply");
  if (j.contains("parts")) {
    auto m = std::make_shared<imapproto::BodyStructureMultiPart>();
    for (const json& c : j.at("parts")) m->Children.push_back(structureFrom(c, depth + 1));
    // buildMultipart always supplies at least one child, so an empty list cannot come from it.
    if (m->Children.empty()) throw std::runtime_error("multipart without parts");
    m->Subtype = j.at("subtype").get<std::string>();
    // For a multipart, "params" belongs to the extension data and marks its presence. Single parts
    // always have "params", so "disposition" is the marker there.
    if (j.contains("params")) {
      m->Extended = imapproto::BodyStructureMultiPartExt{
          j.at("params").get<imapproto::BodyParams>(), dispositionFrom(j.at("disposition")),
          j.at("language").get<std::vector<std::string>>(), j.at("location").get<std::string>()};
    }
    return m;
  }
  auto p = std::make_shared<imapproto::BodyStructureSinglePart>();
  p->Type = j.at("type").get<std::string>();
  p->Subtype = j.at("subtype").get<std::string>();
  p->Params = j.at("params").get<imapproto::BodyParams>();
  p->ID = j.at("id").get<std::string>();
  p->Description = j.at("description").get<std::string>();
  p->Encoding = j.at("encoding").get<std::string>();
  p->Size = j.at("size").get<uint32_t>();
  if (j.contains("lines")) p->Text = imapproto::BodyStructureText{j.at("lines").get<int64_t>()};
  if (j.contains("message")) {
    const json& m = j.at("message");
    auto msg = std::make_shared<imapproto::BodyStructureMessageRFC822>();
    // A null envelope leaves the field unset, matching what structureJSON writes when there is
    // none.
    if (!m.at("envelope").is_null()) msg->Envelope = envelopeFrom(m.at("envelope"));
    msg->BodyStructure = structureFrom(m.at("structure"), depth + 1);
    msg->NumLines = m.at("lines").get<int64_t>();
    p->MessageRFC822 = std::move(msg);
  }
  if (j.contains("disposition")) {
    // Structures stored before the MD5 was kept have none.
    p->Extended = imapproto::BodyStructureSinglePartExt{
        dispositionFrom(j.at("disposition")), j.at("language").get<std::vector<std::string>>(),
        j.at("location").get<std::string>(), j.value("md5", std::string())};
  }
  return p;
}

}  // namespace

// The results are views rather than copies, so the message bytes must outlive them. Parts read
// before a failure are still returned.
std::vector<std::string_view> ChildParts(const MimeEntity& entity) {
  std::vector<std::string_view> out;
  if (!entity.IsMultipart()) return out;
  mail::MultipartReader reader(entity.body, entity.type.Param("boundary"));
  while (true) {
    auto part = reader.Next();
    if (!part || !*part) break;  // a part header that does not parse ends the list
    out.push_back((*part)->raw);
  }
  return out;
}

imapproto::Envelope EnvelopeOf(const mail::Header& h) {
  imapproto::Envelope env;
  // A missing or unparsable date leaves env.Date zero, which the JSON form stores as null.
  if (std::string_view date = h.Get("Date"); !date.empty()) {
    if (auto dt = mail::ParseDate(date)) {
      env.Date = imapproto::Time::FromUnix(dt->unix_seconds, 0, dt->offset_seconds);
    }
  }
  env.Subject = sanitized(mail::DecodeHeader(h.Get("Subject")));
  env.From = addressesOf(h, "From");
  env.Sender = addressesOf(h, "Sender");
  // From must be read before this. IMAP has Sender and Reply-To default to From, so a message with
  // only From lists the same addresses in all three.
  if (env.Sender.empty()) env.Sender = env.From;
  env.ReplyTo = addressesOf(h, "Reply-To");
  if (env.ReplyTo.empty()) env.ReplyTo = env.From;
  env.To = addressesOf(h, "To");
  env.Cc = addressesOf(h, "Cc");
  env.Bcc = addressesOf(h, "Bcc");
  env.InReplyTo = messageIDs(h.Get("In-Reply-To"));
  auto ids = messageIDs(h.Get("Message-ID"));
  if (!ids.empty()) env.MessageID = ids.front();
  return env;
}

// Names are compared exactly, so "Subject" and "SUBJECT" get separate entries, while a repeated
// "Received" collects its values under one.
std::map<std::string, std::vector<std::string>> HeaderMap(const mail::Header& header) {
  std::map<std::string, std::vector<std::string>> out;
  for (const mail::Field& f : header.fields()) out[sanitized(f.name)].push_back(sanitized(f.value));
  return out;
}

std::shared_ptr<imapproto::BodyStructure> BodyStructureOf(const mail::Entity& message) {
  return build(message, 0);
}

// The parsed tree is a temporary that lives until the call returns; the result holds its own
// strings and does not depend on it.
std::shared_ptr<imapproto::BodyStructure> BodyStructureOf(std::string_view raw) {
  return BodyStructureOf(mail::ParseStructure(raw));
}

std::string EncodeEnvelope(const imapproto::Envelope& envelope) {
  // Writes compact JSON and leaves non-ASCII characters unescaped. The replace handler puts U+FFFD
  // in place of invalid UTF-8, where the default would throw.
  return envelopeJSON(envelope).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Malformed JSON, missing keys and wrong types all arrive here as exceptions, and empty text fails
// too because it is not JSON.
Result<imapproto::Envelope> DecodeEnvelope(std::string_view text) {
  try {
    return envelopeFrom(json::parse(text));
  } catch (const std::exception& e) {
    return Fail(Errorf("decode envelope: {}", e.what()));
  }
}

std::string EncodeBodyStructure(const imapproto::BodyStructure& structure) {
  return structureJSON(structure).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Starts at depth 0 like build, so both depth limits count from the same root.
Result<std::shared_ptr<imapproto::BodyStructure>> DecodeBodyStructure(std::string_view text) {
  try {
    return structureFrom(json::parse(text), 0);
  } catch (const std::exception& e) {
    return Fail(Errorf("decode body structure: {}", e.what()));
  }
}

}  // namespace tavro::search
