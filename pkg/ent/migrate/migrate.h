// The schema migration of the declared tables.
//
// Tables() describes the eleven tables (ac_ls, domains, expunged_messages, flags,
// mailboxes, messages, message_parts, metadata, tenants, users, message_flags) from the
// .def tables. Create brings a live database to them: it reads the catalog, plans the
// difference and applies it in one transaction; a database already at the declaration
// gets no statement. It never drops a column, an index or a table it does not declare, so
// the full-text search column and index added to messages survive every start.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pkg/sql/driver.h"
#include "pkg/sql/schema.h"

namespace tavro::ent::migrate {

// The eleven table descriptions, built once.
const std::vector<sql::Table>& Tables();

using Option = std::function<void(sql::MigrateOptions&)>;

// Runs the migration of `tables` over `drv`.
Error Create(const Context& ctx, sql::Driver& drv, const std::vector<sql::Table>& tables,
             const std::vector<Option>& opts = {});

// The migration handle of a client: runs over the client's driver.
class Schema {
 public:
  Schema() = default;
  explicit Schema(std::shared_ptr<sql::Driver> drv) : drv_(std::move(drv)) {}
  Error Create(const Context& ctx, const std::vector<Option>& opts = {}) const;
  // Writes each schema-changing statement, ended by ";" and a line feed, instead of
  // running it.
  Error WriteTo(const Context& ctx, const std::function<void(std::string_view)>& out,
                const std::vector<Option>& opts = {}) const;

 private:
  std::shared_ptr<sql::Driver> drv_;
};

}  // namespace tavro::ent::migrate
