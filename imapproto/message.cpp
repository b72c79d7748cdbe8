/*
 * Implements the lookups and the tree walk of the message records. Walk() starts with an empty
 * path, and the walk() overrides share that one vector as they descend, so a callback that wants
 * to keep a path must copy it.
 */
#include "imapproto/message.h"

#include <cctype>

namespace tavro::imapproto {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// key must already be in lower case. The map orders names by exact case, so it is scanned rather
// than searched.
std::string param(const BodyParams& params, const std::string& key) {
  for (const auto& [k, v] : params) {
    if (lower(k) == key) return v;
  }
  return "";
}

}  // namespace

std::string Address::Addr() const {
  if (Mailbox.empty() || Host.empty()) return "";
  return Mailbox + "@" + Host;
}

void BodyStructure::Walk(const BodyStructureWalkFunc& f) const {
  std::vector<int> path;
  walk(path, f);
}

std::string BodyStructureSinglePart::MediaType() const { return lower(Type + "/" + Subtype); }

const BodyStructureDisposition* BodyStructureSinglePart::Disposition() const {
  if (!Extended || !Extended->Disposition) return nullptr;
  return &*Extended->Disposition;
}

std::string BodyStructureSinglePart::Filename() const {
  if (const BodyStructureDisposition* d = Disposition()) {
    std::string name = param(d->Params, "filename");
    // An empty filename counts as absent and falls through to "name".
    if (!name.empty()) return name;
  }
  return param(Params, "name");
}

void BodyStructureSinglePart::walk(std::vector<int>& path, const BodyStructureWalkFunc& f) const {
  // False skips only what lies below this part; its siblings are still visited.
  if (!f(path, *this)) return;
  // A message/rfc822 part's own structure lies below it as part 1... of the same path.
  if (MessageRFC822 && MessageRFC822->BodyStructure) {
    MessageRFC822->BodyStructure->walk(path, f);
  }
}

std::string BodyStructureMultiPart::MediaType() const { return lower("multipart/" + Subtype); }

const BodyStructureDisposition* BodyStructureMultiPart::Disposition() const {
  if (!Extended || !Extended->Disposition) return nullptr;
  return &*Extended->Disposition;
}

void BodyStructureMultiPart::walk(std::vector<int>& path, const BodyStructureWalkFunc& f) const {
  if (!f(path, *this)) return;
  for (size_t i = 0; i < Children.size(); ++i) {
    // A null child is skipped but keeps its number: with the second of three null, the paths end
    // in 1 and 3.
    if (!Children[i]) continue;
    path.push_back(static_cast<int>(i + 1));
    Children[i]->walk(path, f);
    path.pop_back();
  }
}

}  // namespace tavro::imapproto
