/*
 * Answers capability questions from one sorted set of names. Implied names are worked out at query
 * time and not stored, so Names() and size() show just what was added. The prefix queries cut the
 * value out of names such as "AUTH=PLAIN" and rely on the set's byte order.
 */
#include "imapproto/capset.h"

#include <charconv>
#include <unordered_set>

namespace tavro::imapproto {

namespace {

// The capabilities that IMAP4rev2 includes.
bool includedInRev2(std::string_view cap) {
  static const std::unordered_set<std::string_view> kIncluded = {
      kCapNamespace, kCapUnselect,     kCapUIDPlus,    kCapESearch,      kCapSearchRes,
      kCapEnable,    kCapIdle,         kCapSASLIR,     kCapListExtended, kCapListStatus,
      kCapMove,      kCapLiteralMinus, kCapStatusSize, kCapChildren,
  };
  return kIncluded.contains(cap);
}

}  // namespace

CapSet::CapSet(std::initializer_list<std::string_view> caps) {
  for (std::string_view c : caps) Add(c);
}

void CapSet::Remove(std::string_view cap) {
  // Takes out the exact name alone. Has may still report it through another entry, as with
  // CONDSTORE while QRESYNC stays in the set.
  auto it = caps_.find(cap);
  if (it != caps_.end()) caps_.erase(it);
}

bool CapSet::Has(std::string_view cap) const {
  if (Contains(cap)) return true;
  bool rev2 = Contains(kCapIMAP4rev2);
  if (rev2 && includedInRev2(cap)) return true;
  if (cap == kCapLiteralMinus && Contains(kCapLiteralPlus)) return true;
  if ((cap == kCapQResync || cap == kCapCondStore) && (Contains(kCapQResync) || rev2)) {
    return true;
  }
  if (cap == kCapUTF8Accept && Contains(kCapUTF8Only)) return true;
  if (cap == kCapAppendLimit) return AppendLimit().second;
  return false;
}

std::vector<std::string> CapSet::withPrefix(std::string_view prefix) const {
  std::vector<std::string> out;
  // Names that share a prefix are neighbours in byte order, so the walk starts at the first
  // candidate and stops at the first name that differs.
  for (auto it = caps_.lower_bound(prefix); it != caps_.end() && it->starts_with(prefix); ++it) {
    out.push_back(it->substr(prefix.size()));
  }
  return out;
}

std::vector<std::string> CapSet::AuthMechanisms() const { return withPrefix(kCapAuthPrefix); }

std::pair<std::optional<uint32_t>, bool> CapSet::AppendLimit() const {
  if (Contains(kCapAppendLimit)) return {std::nullopt, true};
  for (const std::string& v : withPrefix(kCapAppendLimitPrefix)) {
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The end check refuses "12x", and ec refuses an empty or overflowing number. Byte order
    // decides between several limits: "APPENDLIMIT=100" comes before "APPENDLIMIT=20", so 100 is
    // returned.
    if (ec == std::errc() && end == v.data() + v.size() && n > 0) return {n, true};
  }
  return {UINT32_MAX, false};
}

std::vector<QuotaResourceType> CapSet::QuotaResourceTypes() const {
  return withPrefix(kCapQuotaResPrefix);
}

std::vector<ThreadAlgorithm> CapSet::ThreadAlgorithms() const {
  return withPrefix(kCapThreadPrefix);
}

}  // namespace tavro::imapproto
