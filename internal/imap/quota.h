// The QUOTA commands' side of storage quota: one quota root "" per user with the one
// resource STORAGE. The rule every store path applies, the unit conversions and the reads of
// the user's row are the storage layer's (internal/mailboxtx/quota.h); they are named here
// too for the session's code.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/uuid.h"
#include "internal/mailboxtx/quota.h"

namespace tavro::imap {

class PostgresBackend;

using mailboxtx::kMaxQuotaLimitUnits;
using mailboxtx::kQuotaUnitBytes;
using mailboxtx::OverQuota;
using mailboxtx::QuotaExceeded;
using mailboxtx::StorageLimitBytes;
using mailboxtx::StorageLimitUnits;
using mailboxtx::StorageUsageUnits;

// Stores the user's quota in bytes (0: no limit) under an operation context of its own.
// Errors: "user not found"; "failed to update quota: %w".
Error SetQuotaForUser(const PostgresBackend& backend, const Uuid& user_id, int64_t bytes);

}  // namespace tavro::imap
