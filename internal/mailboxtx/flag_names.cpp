/*
 * Filters and searches lists of flag names by exact bytes, and leaves the test for a system name
 * to ent::flag.
 */
#include "internal/mailboxtx/flag_names.h"

#include <algorithm>
#include <set>

#include "pkg/ent/flag/flag.h"

namespace tavro::mailboxtx {

bool IsSystemFlagName(std::string_view name) { return ent::flag::IsSystemName(name); }

std::vector<std::string> StorableFlagNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // The views point into the strings of `names`, which outlive the set.
  std::set<std::string_view> seen;
  for (const std::string& n : names) {
    // For example, b, \Recent, a, b gives b, a.
    if (n == kFlagRecent || !seen.insert(n).second) continue;
    out.push_back(n);
  }
  return out;
}

std::vector<std::string> SystemFlagList() {
  return {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft"};
}

bool HasSeenFlag(const std::vector<std::string>& names) {
  // Letter case counts: "\seen" does not match.
  return std::find(names.begin(), names.end(), kFlagSeen) != names.end();
}

}  // namespace tavro::mailboxtx
