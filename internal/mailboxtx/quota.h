// Storage quota, the one rule every store path applies (APPEND and delivery) and the
// QUOTA commands report: one quota root "" per user with the one resource STORAGE, kept in
// bytes on the user's row (storage_quota beside storage_used) and counted in units of 1024
// bytes on the wire. A quota of zero or less means no limit; a negative storage_used (after
// inconsistent debits) counts as zero.
//
// The unit conversions and the test are pure and header-only; the reads of the user's row
// are built from the declared names of the users table.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"

namespace tavro::ent {
class Client;
}

namespace tavro::mailboxtx {

inline constexpr int64_t kQuotaUnitBytes = 1024;
// The largest STORAGE limit (in units) whose byte value fits in a signed 64-bit number.
inline constexpr int64_t kMaxQuotaLimitUnits =
    std::numeric_limits<int64_t>::max() / kQuotaUnitBytes;

// Bytes used, in STORAGE units rounded up (1 byte and 1024 bytes are 1 unit, 1025 are 2);
// 0 for zero or less.
constexpr int64_t StorageUsageUnits(int64_t used_bytes) {
  if (used_bytes <= 0) return 0;
  return used_bytes / kQuotaUnitBytes + (used_bytes % kQuotaUnitBytes != 0 ? 1 : 0);
}

// A stored quota in STORAGE units rounded down; 0 (reported as "no limit") for zero or less
// and for a quota below one unit.
constexpr int64_t StorageLimitUnits(int64_t quota_bytes) {
  return quota_bytes > 0 ? quota_bytes >> 10 : 0;
}

// The bytes to store for a SETQUOTA limit of `units`: 0 (no limit) for zero or less; nullopt
// when the byte value would not fit in a signed 64-bit number.
constexpr std::optional<int64_t> StorageLimitBytes(int64_t units) {
  if (units <= 0) return 0;
  if (units > kMaxQuotaLimitUnits) return std::nullopt;
  return units * kQuotaUnitBytes;
}

// Whether storing add_bytes more would exceed the quota: false without a limit; otherwise
// true exactly when quota < max(used, 0) + add (a message that fills the quota to the byte
// is accepted). A sum beyond the 64-bit range counts as exceeding.
constexpr bool OverQuota(int64_t quota_bytes, int64_t used_bytes, int64_t add_bytes) {
  if (quota_bytes <= 0) return false;
  const int64_t used = used_bytes < 0 ? 0 : used_bytes;
  int64_t total = 0;
  if (__builtin_add_overflow(used, add_bytes, &total)) return add_bytes > 0;
  return quota_bytes < total;
}

// The quota columns of a user's row, in bytes.
struct UserQuota {
  int64_t quota = 0;  // storage_quota
  int64_t used = 0;   // storage_used
};

// The user's quota columns, by id, outside any transaction; nullopt when there is no such
// user. Error: the read's.
Result<std::optional<UserQuota>> ReadUserQuota(const Context& ctx, const ent::Client& client,
                                               const Uuid& user_id);

// An APPEND's target as one statement reads it: the user's mailbox of that name (none when
// the user has no mailbox of that name) and the user's quota columns.
struct OwnMailboxQuota {
  std::optional<Uuid> mailbox;
  UserQuota quota;
};

// The user's mailbox named `name` with the user's quota columns, outside any transaction;
// nullopt when there is no such user. Error: the read's.
Result<std::optional<OwnMailboxQuota>> ReadOwnMailboxAndQuota(const Context& ctx,
                                                              const ent::Client& client,
                                                              const Uuid& user_id,
                                                              const std::string& name);

// The quota test of a store path: reads the user's row by id and applies OverQuota.
// Errors: "user not found"; "failed to query user: %w".
Result<bool> QuotaExceeded(const Context& ctx, const ent::Client& client, const Uuid& user_id,
                           int64_t add_bytes);

}  // namespace tavro::mailboxtx
