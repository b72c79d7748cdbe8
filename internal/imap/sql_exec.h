// One SQL statement on a data-access client's driver, for the set-based reads and writes
// that the record builders do not express (aggregates over many mailboxes, DELETE ...
// RETURNING, advisory locks). On a transaction's client the statement runs inside the
// transaction. Values travel only as bind parameters; table and column names in the texts
// are the declared ones, double-quoted.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pkg/ent/client.h"
#include "pkg/pg/conn.h"
#include "pkg/pg/param.h"
#include "pkg/pg/rows.h"

namespace tavro::imap {

// A read of the rows of more messages than this, by UID range or list, is planned with its
// values (pg::kPlanEachRun): the plan a prepared statement keeps is made for a few rows. The
// flag reads, which join message_flags, keep their prepared plans: planned with the values
// of a large batch, PostgreSQL prefers scanning the whole of message_flags to probing its
// key for each message of the batch.
inline constexpr size_t kPlannedBatchAbove = 64;

// The text of a batch read of n messages: planned with its values above kPlannedBatchAbove.
inline std::string BatchReadText(std::string_view text, size_t n) {
  std::string out;
  if (n > kPlannedBatchAbove) out = pg::kPlanEachRun;
  out += text;
  return out;
}

inline Result<pg::Rows> ExecSQL(const Context& ctx, const ent::Client& client,
                                std::string_view text, std::initializer_list<pg::Param> args) {
  std::vector<pg::Param> params(args);
  return client.config().driver->Exec(ctx, text, params);
}

inline Result<pg::Rows> ExecSQL(const Context& ctx, const ent::Client& client,
                                std::string_view text, const std::vector<pg::Param>& params) {
  return client.config().driver->Exec(ctx, text, params);
}

}  // namespace tavro::imap
