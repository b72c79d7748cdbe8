// CapSet: a set of capability names whose membership test applies the implication rules
// (IMAP4rev2 includes fourteen extensions, LITERAL+ implies LITERAL-, QRESYNC and
// IMAP4rev2 imply CONDSTORE, UTF8=ONLY implies UTF8=ACCEPT, APPENDLIMIT=n implies
// APPENDLIMIT). Names compare exactly, letter case included.
//
// A set that several connections read is only read after it is built; no operation locks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imapproto/names.h"

namespace tavro::imapproto {

class CapSet {
 public:
  CapSet() = default;
  CapSet(std::initializer_list<std::string_view> caps);

  // Membership under the implication rules.
  bool Has(std::string_view cap) const;
  // Exact membership, no rule applied.
  bool Contains(std::string_view cap) const { return caps_.find(cap) != caps_.end(); }
  void Add(std::string_view cap) { caps_.emplace(cap); }
  void Remove(std::string_view cap);
  CapSet Copy() const { return *this; }

  // The text after "AUTH=" of every such name.
  std::vector<std::string> AuthMechanisms() const;
  // Bare APPENDLIMIT: (nullopt, true); else the first APPENDLIMIT=n with n > 0: (n, true);
  // else (4294967295, false).
  std::pair<std::optional<uint32_t>, bool> AppendLimit() const;
  std::vector<QuotaResourceType> QuotaResourceTypes() const;
  std::vector<ThreadAlgorithm> ThreadAlgorithms() const;

  // The names held, in byte order.
  const std::set<std::string, std::less<>>& Names() const { return caps_; }
  bool empty() const { return caps_.empty(); }
  size_t size() const { return caps_.size(); }

  friend bool operator==(const CapSet&, const CapSet&) = default;

 private:
  std::vector<std::string> withPrefix(std::string_view prefix) const;

  std::set<std::string, std::less<>> caps_;
};

}  // namespace tavro::imapproto
