#include "pkg/ent/migrate/migrate.h"

#include "pkg/ent/schema/schema.h"

namespace tavro::ent::migrate {

const std::vector<sql::Table>& Tables() {
  static const std::vector<sql::Table> tables = [] {
    std::vector<sql::Table> out;
    for (const TypeInfo* t : schema::All()) out.push_back(t->Describe());
    for (const auto& j : schema::JoinTables()) {
      sql::Table t;
      t.name = j.table;
      t.columns = {{j.first, sql::ColType::kUuid}, {j.second, sql::ColType::kUuid}};
      t.primary_key = {j.first, j.second};
      // The primary key finds the rows of one record of the first table; this index finds
      // those of one of the second (every message with a given flag), which would otherwise
      // be a scan of the whole table.
      t.indexes = {{j.table + "_" + j.second + "_" + j.first, false, {j.second, j.first}}};
      t.foreign_keys = {
          {j.table + "_" + j.first, j.first, j.first_table, "id", sql::OnDelete::kCascade},
          {j.table + "_" + j.second, j.second, j.second_table, "id", sql::OnDelete::kCascade}};
      // A flag change inserts and deletes links by the thousand; vacuumed after 2 % of the
      // rows changed rather than 20 %, the index-only reads of a mailbox's flags find their
      // pages all-visible again soon after a large STORE, as for messages.
      t.storage = {{"autovacuum_vacuum_insert_scale_factor", "0.02"},
                   {"autovacuum_vacuum_scale_factor", "0.02"}};
      out.push_back(std::move(t));
    }
    return out;
  }();
  return tables;
}

Error Create(const Context& ctx, sql::Driver& drv, const std::vector<sql::Table>& tables,
             const std::vector<Option>& opts) {
  sql::MigrateOptions mo;
  for (const auto& o : opts) {
    if (o) o(mo);
  }
  return sql::Migrate(ctx, drv, tables, mo);
}

Error Schema::Create(const Context& ctx, const std::vector<Option>& opts) const {
  if (!drv_) return Error::New("ent/migrate: no driver");
  return migrate::Create(ctx, *drv_, Tables(), opts);
}

Error Schema::WriteTo(const Context& ctx, const std::function<void(std::string_view)>& out,
                      const std::vector<Option>& opts) const {
  std::vector<Option> all = opts;
  all.push_back([&out](sql::MigrateOptions& mo) {
    mo.write_to = [&out](std::string_view st) { out(std::string(st) + ";\n"); };
  });
  return Create(ctx, all);
}

}  // namespace tavro::ent::migrate
