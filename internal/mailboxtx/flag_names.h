// The system-flag rule the storage layer and the commands share: which names are system
// flags, which can be stored, and the two whose links the counters and the expunge follow
// (\Seen decides unseen_count, \Deleted what an expunge removes). "\Recent" is never stored:
// it lives in the session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::mailboxtx {

inline constexpr std::string_view kFlagSeen = "\\Seen";
inline constexpr std::string_view kFlagDeleted = "\\Deleted";
inline constexpr std::string_view kFlagRecent = "\\Recent";

// True for exactly "\Seen", "\Answered", "\Flagged", "\Deleted", "\Draft" and "\Recent".
bool IsSystemFlagName(std::string_view name);

// The names that can be stored: each distinct name once, in first-seen order, "\Recent"
// left out.
std::vector<std::string> StorableFlagNames(const std::vector<std::string>& names);

// The system flags a FLAGS response lists, in their order: \Seen, \Answered, \Flagged,
// \Deleted, \Draft.
std::vector<std::string> SystemFlagList();

// True when `names` holds exactly "\Seen".
bool HasSeenFlag(const std::vector<std::string>& names);

}  // namespace tavro::mailboxtx
