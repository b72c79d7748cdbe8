/*
 * Supplies the definitions of the Flag record through the shared macro, and beside them two
 * lookups over fixed lists: the join table's key columns and the system flag names.
 */
#include "pkg/ent/flag/flag.h"

#include <algorithm>
#include <array>

#include "pkg/ent/gen/macros.h"

namespace tavro::ent {

ENT_GEN_DEFINITIONS(Flag)

namespace flag {

const std::vector<std::string>& MessagesPrimaryKey() {
  static const std::vector<std::string> k = {"message_id", "flag_id"};
  return k;
}

bool IsSystemName(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kSystem = {
      "\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent"};
  return std::find(kSystem.begin(), kSystem.end(), name) != kSystem.end();
}

}  // namespace flag
}  // namespace tavro::ent
