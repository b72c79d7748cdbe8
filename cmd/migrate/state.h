// The migration state file (".tavro-migrate-state.json" by default): one JSON object with
// the keys tenant_name, last_user_email, last_mailbox_path, last_uid, last_sync_time and
// completed_users, in this order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tavro::migratetool {

inline constexpr std::string_view kDefaultStateFile = ".tavro-migrate-state.json";

// An instant of the years 0000 to 9999 with the zone offset it is written with. The
// default value is the zero time, 0001-01-01T00:00:00Z, which means "no sync yet".
class StateTime {
 public:
  StateTime() = default;
  // The instant t, written with the process's local zone offset.
  static StateTime FromSys(SysTime t);
  // RFC 3339 with an optional fraction of the second and a zone offset.
  static Result<StateTime> Parse(std::string_view text);

  bool IsZero() const;
  // RFC 3339 with the fraction as needed (up to nanoseconds), "Z" for offset zero.
  std::string Format() const;

  friend bool operator==(const StateTime&, const StateTime&) = default;

 private:
  int64_t seconds_ = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC
  static constexpr int64_t kZeroSeconds = -62135596800;
};

struct MigrationState {
  std::string tenant_name;
  std::string last_user_email;
  std::string last_mailbox_path;
  int64_t last_uid = 0;
  StateTime last_sync_time;
  std::vector<std::string> completed_users;  // written as null when empty

  friend bool operator==(const MigrationState&, const MigrationState&) = default;
};

// The file's bytes: two-space indentation, no final line feed, "<", ">" and "&" in texts
// escaped as \u003c, \u003e and \u0026.
std::string EncodeState(const MigrationState& state);
// Decodes a state; unknown keys are ignored, missing or null keys leave empty values.
Result<MigrationState> DecodeState(std::string_view json);

// Reads and decodes the file at path.
Result<MigrationState> LoadState(const std::string& path);
// Writes "<path>.tmp" (mode 0600) and renames it over path, so a reader sees the old file
// or the new one whole. After a failed rename the ".tmp" file stays.
Error SaveState(const std::string& path, const MigrationState& state);

}  // namespace tavro::migratetool
