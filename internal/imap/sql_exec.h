// One SQL statement on a data-access client's driver, for the one read of this folder that is
// not a named read of the storage layer (internal/mailboxtx/*_reads.h, message_rows.h): the
// search filter (search_criteria.cpp), and for test fixtures and benchmarks. On a
// transaction's client the statement runs inside the transaction. Values travel only as bind
// parameters; table and column names in the texts are the declared ones, double-quoted.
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
