// Table descriptions, the live catalog and the schema differ.
//
// A Table describes what one table must look like: its columns (type, nullability,
// constant default, compression of long values), primary key, indexes, foreign keys and
// storage parameters. ReadCatalog reads the same shape from the live database
// (information_schema and pg_catalog, current schema only). Plan compares declared tables
// with the live ones and lists the statements that bring the database to the declaration:
// create missing tables, add missing columns, indexes and foreign keys, alter a column's
// type (a length limit the declaration lacks counts as a different type), nullability,
// default or declared compression, set a declared storage parameter whose value differs,
// and replace a declared index or foreign key whose definition differs. It never drops a
// column, an index or a table that the declaration lacks, and leaves alone the storage
// parameters and compressions it does not declare. Migrate reads, plans and applies the
// plan in one transaction; with nothing to change it writes nothing and takes no lock on a
// table (the catalog reads lock only the catalog).
//
// A schema change waits for its table locks boundedly (ApplySchemaChange): ALTER TABLE
// queues for an exclusive lock behind every open reader of the table, and every later
// statement on the table, from any server, queues behind it. So the wait is cut short after
// a few seconds, retried a few times with a pause that lets the queued statements through,
// and then reported as a SchemaLockError.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pkg/sql/driver.h"

namespace tavro::sql {

enum class ColType { kUuid, kVarchar, kText, kBigint, kBoolean, kTimestamptz, kJsonb };

// The SQL type name as information_schema reports it ("character varying" ...).
std::string_view CatalogTypeName(ColType t);
// The type as written in DDL ("varchar", "timestamp with time zone" ...).
std::string_view DdlTypeName(ColType t);

enum class OnDelete { kNoAction, kCascade, kSetNull, kRestrict, kSetDefault };
std::string_view OnDeleteSql(OnDelete a);

struct Column {
  std::string name;
  ColType type = ColType::kVarchar;
  bool nullable = false;
  bool unique = false;             // a unique index "<table>_<column>_key" of its own
  std::optional<std::string> def;  // constant default as a SQL literal ("'/'", "1", "true")
  std::optional<int64_t> size;     // declared size, if any
  std::vector<std::string> enum_values;
  // The compression of the column's long values ("lz4"); unset leaves the server's default.
  std::optional<std::string> compression = {};
};

struct Index {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
  // Columns stored in the index beside its keys (INCLUDE), so that a query reading only
  // keys and these is answered from the index alone.
  std::vector<std::string> include = {};
};

struct ForeignKey {
  std::string name;
  std::string column;
  std::string ref_table;
  std::string ref_column = "id";
  OnDelete on_delete = OnDelete::kNoAction;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primary_key;
  std::vector<Index> indexes;
  std::vector<ForeignKey> foreign_keys;
  // Storage parameters of the table (WITH (name = value)), such as its autovacuum settings.
  std::map<std::string, std::string> storage = {};

  const Column* FindColumn(std::string_view col) const;
};

// What the catalog holds for one table.
struct LiveColumn {
  std::string name;
  std::string data_type;              // information_schema data_type
  std::optional<int64_t> max_length;  // character_maximum_length (varchar(n) has one)
  bool nullable = true;
  std::optional<std::string> def;  // column_default as the server prints it
  std::string compression;         // "pglz", "lz4", or empty for the server's default
};
struct LiveTable {
  std::string name;
  std::vector<LiveColumn> columns;
  std::vector<std::string> primary_key;
  std::map<std::string, Index> indexes;            // by name, primary key excluded
  std::map<std::string, ForeignKey> foreign_keys;  // by name
  std::map<std::string, std::string> storage;      // pg_class.reloptions
  const LiveColumn* FindColumn(std::string_view col) const;
};

// Reads the named tables that exist in the connection's current schema.
Result<std::map<std::string, LiveTable>> ReadCatalog(const Context& ctx, Driver& drv,
                                                     const std::vector<std::string>& tables);

// The server's version number (150004 for 15.4).
Result<int> ServerVersion(const Context& ctx, Driver& drv);

// A default as the catalog prints it, reduced to the literal: "'x'::character varying"
// becomes "'x'", "'10737418240'::bigint" becomes "10737418240".
std::string NormalizeDefault(std::string_view def);

// The statements that bring `live` to `declared`, in the order to run them.
std::vector<std::string> Plan(const std::vector<Table>& declared,
                              const std::map<std::string, LiveTable>& live);

// How long a schema change waits for the locks it needs.
struct SchemaLockWait {
  Duration timeout = std::chrono::seconds(3);  // per attempt (the server's lock_timeout)
  int attempts = 3;
  Duration pause = std::chrono::seconds(1);  // between attempts
};

// A schema change that could not get its locks within the bound: "could not get the lock for
// the schema change within <timeout> (<n> attempts): <the statement's failure>".
class SchemaLockError : public ErrorNode {
 public:
  SchemaLockError(Duration timeout, int attempts) : timeout_(timeout), attempts_(attempts) {}
  std::string Text() const override;

 private:
  Duration timeout_;
  int attempts_;
};

// Runs the statements in one transaction whose lock waits are bounded by wait.timeout; a
// lock timeout rolls it back and, after wait.pause, tries again, up to wait.attempts times,
// then fails with a SchemaLockError around the last failure. Any other failure is returned
// at once. Nothing to run succeeds without a statement.
Error ApplySchemaChange(const Context& ctx, Driver& drv, std::span<const std::string> statements,
                        const SchemaLockWait& wait);

struct MigrateOptions {
  // Instead of executing, hand each schema-changing statement to this function.
  std::function<void(std::string_view)> write_to;
  SchemaLockWait lock_wait = {};
};

// Reads, plans and applies in one transaction. Fails on a server older than version 10. A
// declared compression the server does not offer (before version 14, or built without it)
// is left out of the plan.
Error Migrate(const Context& ctx, Driver& drv, const std::vector<Table>& tables,
              const MigrateOptions& opts = {});

}  // namespace tavro::sql
