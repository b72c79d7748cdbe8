// Access-control and client-identity records of the backend contract. Plain values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "imapproto/names.h"

namespace tavro::imapproto {

// One access right letter.
using Right = char;

// A list of rights in order, e.g. "lrswi".
class RightSet {
 public:
  RightSet() = default;
  RightSet(std::string_view rights) : rights_(rights) {}  // NOLINT: implicit by design
  RightSet(const char* rights) : rights_(rights) {}       // NOLINT: implicit by design

  // The rights as one text, in order.
  const std::string& String() const { return rights_; }
  // The receiver's rights, then each right of other that the receiver lacks.
  RightSet Add(const RightSet& other) const;
  // The receiver's rights that other lacks, in order.
  RightSet Remove(const RightSet& other) const;
  // Every right of each set is in the other (order and repeats do not count).
  bool Equal(const RightSet& other) const;
  bool Has(Right r) const { return rights_.find(r) != std::string::npos; }
  bool empty() const { return rights_.empty(); }

  friend bool operator==(const RightSet&, const RightSet&) = default;

 private:
  std::string rights_;
};

struct ACLEntry {
  RightsIdentifier Identifier;
  RightSet Rights;
};

struct GetACLData {
  std::string Mailbox;
  std::vector<ACLEntry> ACL;
};

struct ListRightsData {
  std::string Mailbox;
  RightsIdentifier Identifier;
  RightSet RequiredRights;
  std::vector<RightSet> OptionalRights;
};

struct MyRightsData {
  std::string Mailbox;
  RightSet Rights;
};

// The client's or server's identity (ID command).
struct IDData {
  std::string Name, Version, OS, OSVersion, Vendor, SupportURL, Address, Date, Command, Arguments,
      Environment;
  std::map<std::string, std::string> Raw;  // every other key
};

}  // namespace tavro::imapproto
