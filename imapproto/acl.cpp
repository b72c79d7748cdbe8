/*
 * Set arithmetic on right letters held as plain text, done by linear search; Add and Remove build
 * new sets and leave both operands as they were.
 */
#include "imapproto/acl.h"

namespace tavro::imapproto {

RightSet RightSet::Add(const RightSet& other) const {
  std::string out = rights_;
  for (Right r : other.rights_) {
    // Searching out instead of rights_ also drops letters that other repeats: "lr" plus "rss"
    // gives "lrs".
    if (out.find(r) == std::string::npos) out += r;
  }
  return RightSet(out);
}

RightSet RightSet::Remove(const RightSet& other) const {
  std::string out;
  for (Right r : rights_) {
    if (!other.Has(r)) out += r;
  }
  return RightSet(out);
}

bool RightSet::Equal(const RightSet& other) const {
  for (Right r : rights_) {
    if (!other.Has(r)) return false;
  }
  for (Right r : other.rights_) {
    if (!Has(r)) return false;
  }
  return true;
}

}  // namespace tavro::imapproto
