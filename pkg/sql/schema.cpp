/*
 * Brings the tables of a live PostgreSQL schema in line with declared ones. Migrate checks the
 * server version, drops compression choices the server does not offer, reads the live state with
 * ReadCatalog and has Plan compare the two. Plan touches no database: it returns the statements in
 * the order they must run. These go either to the caller's writer or to ApplySchemaChange, which
 * runs them in one transaction and tries again when a lock is not free in time. The comparison is
 * by text, so the spellings produced when reading the catalog must equal those used in
 * declarations, or the same change is planned on every run.
 */
#include "pkg/sql/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "pkg/pg/conn.h"

namespace tavro::sql {
namespace {

// An empty list gives an empty text, which is why the PRIMARY KEY and INCLUDE callers test for one
// before they add the parentheses.
std::string qualifiedList(const std::vector<std::string>& cols) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += QuoteIdent(cols[i]);
  }
  return out;
}

// PostgreSQL's grammar wants COMPRESSION right after the type, ahead of the constraints. The
// default is inserted as SQL, so a string default must bring its own quotes. Uniqueness is not
// written here; wantedIndexes turns it into an index.
std::string columnDdl(const Column& c) {
  std::string s = QuoteIdent(c.name) + " " + std::string(DdlTypeName(c.type));
  if (c.compression) s += " COMPRESSION " + QuoteIdent(*c.compression);
  if (!c.nullable) s += " NOT NULL";
  if (c.def) s += " DEFAULT " + *c.def;
  return s;
}

std::string createIndex(const std::string& table, const Index& ix) {
  std::string s = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                  QuoteIdent(ix.name) + " ON " + QuoteIdent(table) + " (" +
                  qualifiedList(ix.columns) + ")";
  if (!ix.include.empty()) s += " INCLUDE (" + qualifiedList(ix.include) + ")";
  return s;
}

std::string addForeignKey(const std::string& table, const ForeignKey& fk) {
  return "ALTER TABLE " + QuoteIdent(table) + " ADD CONSTRAINT " + QuoteIdent(fk.name) +
         " FOREIGN KEY (" + QuoteIdent(fk.column) + ") REFERENCES " + QuoteIdent(fk.ref_table) +
         " (" + QuoteIdent(fk.ref_column) + ") ON DELETE " + std::string(OnDeleteSql(fk.on_delete));
}

// "(name = 'value', ...)" of the storage parameters.
std::string storageList(const std::map<std::string, std::string>& params) {
  std::string out = "(";
  for (const auto& [name, value] : params) {
    // The text starts as "(", so a length above 1 means that a parameter has already been written.
    if (out.size() > 1) out += ", ";
    std::string quoted;
    // Doubles single quotes, as an SQL literal requires: it's becomes it''s.
    for (char ch : value) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    out += QuoteIdent(name) + " = '" + quoted + "'";
  }
  return out + ")";
}

// The method an attcompression code names ("p", "l"), or empty for the server's default.
std::string compressionName(std::string_view code) {
  if (code == "p") return "pglz";
  if (code == "l") return "lz4";
  return std::string(code);
}

// Every index a table must have: its declared indexes and one per unique column.
std::vector<Index> wantedIndexes(const Table& t) {
  std::vector<Index> out = t.indexes;
  for (const auto& c : t.columns) {
    // Column email of table users gives the unique index users_email_key, the name PostgreSQL
    // itself picks for a UNIQUE column. Plan looks indexes up by name, so changing this pattern
    // would make it create every such index again beside the old one.
    if (c.unique) out.push_back(Index{t.name + "_" + c.name + "_key", true, {c.name}});
  }
  return out;
}

// Reads pg_constraint.confdeltype. The code for no action, "a", has no line of its own and takes
// the final return, as would an unknown code.
OnDelete onDeleteFromCatalog(std::string_view code) {
  if (code == "c") return OnDelete::kCascade;
  if (code == "n") return OnDelete::kSetNull;
  if (code == "r") return OnDelete::kRestrict;
  if (code == "d") return OnDelete::kSetDefault;
  return OnDelete::kNoAction;
}

// "a,b" gives a and b, and an empty text gives no entries rather than one empty name.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace

// The spelling of information_schema's data_type column. Plan compares it letter by letter, so a
// name that differs from the server's would have the column's type altered on each run.
std::string_view CatalogTypeName(ColType t) {
  switch (t) {
    case ColType::kUuid:
      return "uuid";
    case ColType::kVarchar:
      return "character varying";
    case ColType::kText:
      return "text";
    case ColType::kBigint:
      return "bigint";
    case ColType::kBoolean:
      return "boolean";
    case ColType::kTimestamptz:
      return "timestamp with time zone";
    case ColType::kJsonb:
      return "jsonb";
  }
  return "";
}

std::string_view DdlTypeName(ColType t) {
  return t == ColType::kVarchar ? "varchar" : CatalogTypeName(t);
}

std::string_view OnDeleteSql(OnDelete a) {
  switch (a) {
    case OnDelete::kNoAction:
      return "NO ACTION";
    case OnDelete::kCascade:
      return "CASCADE";
    case OnDelete::kSetNull:
      return "SET NULL";
    case OnDelete::kRestrict:
      return "RESTRICT";
    case OnDelete::kSetDefault:
      return "SET DEFAULT";
  }
  return "NO ACTION";
}

// Returns a pointer into columns, valid only until that vector changes, or null when no column has
// the name.
const Column* Table::FindColumn(std::string_view col) const {
  for (const auto& c : columns) {
    if (c.name == col) return &c;
  }
  return nullptr;
}

const LiveColumn* LiveTable::FindColumn(std::string_view col) const {
  for (const auto& c : columns) {
    if (c.name == col) return &c;
  }
  return nullptr;
}

// Reduces a default as the catalog prints it to the form used in declarations: 'abc'::character
// varying becomes 'abc', and '0'::bigint becomes 0. Plan compares the result with the declared
// text as it stands, so a declared default must already be in this reduced form; '0' with quotes
// would never match.
std::string NormalizeDefault(std::string_view def) {
  std::string s(def);
  // Strip trailing casts ("::character varying", "::bigint") that lie outside quotes.
  while (true) {
    size_t pos = s.rfind("::");
    if (pos == std::string::npos) break;
    std::string_view tail(s.data() + pos + 2, s.size() - pos - 2);
    // Only a tail made of type-name characters is cut. In 'a::b' the tail is b' and in
    // nextval('s'::regclass) it is regclass), so the quote and the parenthesis stop the loop and
    // both texts stay whole.
    bool plain = !tail.empty() && std::all_of(tail.begin(), tail.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '_' || c == '"' ||
             c == '[' || c == ']';
    });
    if (!plain) break;
    s.resize(pos);
  }
  // A negative number can come in parentheses: (-1) becomes -1.
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  // A quoted number reads as the number.
  if (s.size() >= 3 && s.front() == '\'' && s.back() == '\'') {
    std::string_view inner(s.data() + 1, s.size() - 2);
    // Lets one leading minus through, so '-5' counts as a number; a lone '-' has no digit after it
    // and keeps its quotes.
    size_t start = !inner.empty() && inner[0] == '-' ? 1 : 0;
    if (inner.size() > start && std::all_of(inner.begin() + start, inner.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return std::string(inner);
    }
  }
  return s;
}

// The server reports its version as one integer, for example 140005 for 14.5, which compares
// without parsing.
Result<int> ServerVersion(const Context& ctx, Driver& drv) {
  auto r = drv.Exec(ctx, "SHOW server_version_num", {});
  if (!r) return Fail(r.error());
  auto v = r->Int(0, 0);
  if (!v) return Fail(v.error());
  return static_cast<int>(*v);
}

// Collects the state in five queries, all limited to the current schema and the given names. The
// column query comes first because it alone creates map entries; the later ones only fill in
// tables already found. A table missing from the result does not exist in the schema as far as
// Plan is concerned.
Result<std::map<std::string, LiveTable>> ReadCatalog(const Context& ctx, Driver& drv,
                                                     const std::vector<std::string>& tables) {
  std::map<std::string, LiveTable> out;
  std::vector<Param> args = {Param::TextArray(tables)};
  auto cols = drv.Exec(ctx,
                       "SELECT table_name, column_name, data_type, is_nullable, column_default, "
                       "character_maximum_length "
                       "FROM information_schema.columns WHERE table_schema = current_schema() "
                       "AND table_name = ANY($1::text[]) ORDER BY table_name, ordinal_position",
                       args);
  if (!cols) return Fail(Wrap(cols.error(), "reading columns"));
  for (int i = 0; i < cols->RowCount(); ++i) {
    LiveTable& t = out[std::string(cols->Text(i, 0))];
    t.name = cols->Text(i, 0);
    LiveColumn c;
    c.name = cols->Text(i, 1);
    c.data_type = cols->Text(i, 2);
    c.nullable = cols->Text(i, 3) == "YES";
    // SQL NULL means no default and leaves def empty, which differs from a default that is an
    // empty text.
    if (!cols->IsNull(i, 4)) c.def = std::string(cols->Text(i, 4));
    if (!cols->IsNull(i, 5)) {
      auto n = cols->Int(i, 5);
      if (!n) return Fail(Wrap(n.error(), "reading columns"));
      c.max_length = *n;
    }
    t.columns.push_back(std::move(c));
  }
  auto idx = drv.Exec(
      ctx,
      "SELECT t.relname, i.relname, ix.indisunique, ix.indisprimary, "
      "array_to_string(ARRAY(SELECT a.attname FROM unnest(ix.indkey) WITH ORDINALITY AS k(attnum, "
      "n) "
      "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum ORDER BY k.n), ','), "
      "ix.indexprs IS NOT NULL OR ix.indpred IS NOT NULL, ix.indnkeyatts "
      "FROM pg_index ix JOIN pg_class t ON t.oid = ix.indrelid "
      "JOIN pg_class i ON i.oid = ix.indexrelid JOIN pg_namespace n ON n.oid = t.relnamespace "
      "WHERE n.nspname = current_schema() AND t.relname = ANY($1::text[])",
      args);
  if (!idx) return Fail(Wrap(idx.error(), "reading indexes"));
  for (int i = 0; i < idx->RowCount(); ++i) {
    auto it = out.find(std::string(idx->Text(i, 0)));
    if (it == out.end()) continue;
    std::vector<std::string> columns = splitList(idx->Text(i, 4));
    // The primary key also shows up as an index. It is kept apart, so it never takes part in the
    // comparison of declared indexes.
    if (*idx->Bool(i, 3)) {
      it->second.primary_key = columns;
      continue;
    }
    // indkey lists the key columns first, then the included ones.
    auto keys = idx->Int(i, 6);
    std::vector<std::string> include;
    // With one key column and the list a,b,c, the key becomes {a} and the included columns {b, c}.
    // When the count equals the list's length nothing is included.
    if (keys && *keys >= 0 && static_cast<size_t>(*keys) < columns.size()) {
      include.assign(columns.begin() + *keys, columns.end());
      columns.resize(static_cast<size_t>(*keys));
    }
    Index ix{std::string(idx->Text(i, 1)), *idx->Bool(i, 2), columns, include};
    // Marks an index over an expression or with a WHERE condition. Neither is visible in the
    // column list, and without the mark such an index could pass for a plain one of the same name.
    if (*idx->Bool(i, 5)) ix.columns.push_back("<expression>");
    it->second.indexes[ix.name] = ix;
  }
  // Takes the first column pair of each constraint, since a ForeignKey holds one column on either
  // side.
  auto fks = drv.Exec(
      ctx,
      "SELECT t.relname, c.conname, a.attname, rt.relname, ra.attname, c.confdeltype::text "
      "FROM pg_constraint c JOIN pg_class t ON t.oid = c.conrelid "
      "JOIN pg_class rt ON rt.oid = c.confrelid JOIN pg_namespace n ON n.oid = t.relnamespace "
      "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
      "JOIN pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = c.confkey[1] "
      "WHERE c.contype = 'f' AND n.nspname = current_schema() AND t.relname = ANY($1::text[])",
      args);
  if (!fks) return Fail(Wrap(fks.error(), "reading foreign keys"));
  for (int i = 0; i < fks->RowCount(); ++i) {
    auto it = out.find(std::string(fks->Text(i, 0)));
    if (it == out.end()) continue;
    ForeignKey fk{std::string(fks->Text(i, 1)), std::string(fks->Text(i, 2)),
                  std::string(fks->Text(i, 3)), std::string(fks->Text(i, 4)),
                  onDeleteFromCatalog(fks->Text(i, 5))};
    it->second.foreign_keys[fk.name] = fk;
  }
  // attcompression exists from version 14 on; read through to_jsonb, older servers give
  // NULL.
  auto comp = drv.Exec(ctx,
                       "SELECT t.relname, a.attname, to_jsonb(a)->>'attcompression' "
                       "FROM pg_attribute a JOIN pg_class t ON t.oid = a.attrelid "
                       "JOIN pg_namespace n ON n.oid = t.relnamespace "
                       "WHERE a.attnum > 0 AND NOT a.attisdropped "
                       "AND n.nspname = current_schema() AND t.relname = ANY($1::text[])",
                       args);
  if (!comp) return Fail(Wrap(comp.error(), "reading column compression"));
  for (int i = 0; i < comp->RowCount(); ++i) {
    auto it = out.find(std::string(comp->Text(i, 0)));
    // NULL comes from servers without the attribute; the column's compression then stays as it was
    // initialised.
    if (it == out.end() || comp->IsNull(i, 2)) continue;
    for (LiveColumn& c : it->second.columns) {
      if (c.name == comp->Text(i, 1)) c.compression = compressionName(comp->Text(i, 2));
    }
  }
  auto opts = drv.Exec(ctx,
                       "SELECT t.relname, o.option_name, o.option_value "
                       "FROM pg_class t JOIN pg_namespace n ON n.oid = t.relnamespace "
                       "CROSS JOIN LATERAL pg_options_to_table(t.reloptions) o "
                       "WHERE n.nspname = current_schema() AND t.relname = ANY($1::text[])",
                       args);
  if (!opts) return Fail(Wrap(opts.error(), "reading storage parameters"));
  for (int i = 0; i < opts->RowCount(); ++i) {
    auto it = out.find(std::string(opts->Text(i, 0)));
    if (it == out.end()) continue;
    it->second.storage[std::string(opts->Text(i, 1))] = std::string(opts->Text(i, 2));
  }
  return out;
}

// Compares each declared table with its live state and returns the SQL that closes the gap, or
// nothing when they agree. It works from the declarations only: live tables, columns, indexes,
// foreign keys and storage parameters that are not declared are left alone. The primary key is
// written when a table is created and not compared afterwards.
std::vector<std::string> Plan(const std::vector<Table>& declared,
                              const std::map<std::string, LiveTable>& live) {
  std::vector<std::string> tables_sql, columns_sql, index_sql, fk_sql;
  for (const Table& t : declared) {
    const std::string table = QuoteIdent(t.name);
    auto lit = live.find(t.name);
    const LiveTable* lt = lit == live.end() ? nullptr : &lit->second;
    if (lt == nullptr) {
      std::string s = "CREATE TABLE " + table + " (";
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i) s += ", ";
        s += columnDdl(t.columns[i]);
      }
      if (!t.primary_key.empty()) s += ", PRIMARY KEY (" + qualifiedList(t.primary_key) + ")";
      s += ")";
      if (!t.storage.empty()) s += " WITH " + storageList(t.storage);
      tables_sql.push_back(std::move(s));
    } else {
      // Gathers only the parameters that are absent or differ, so an unchanged table gets no ALTER
      // TABLE.
      std::map<std::string, std::string> storage;
      for (const auto& [name, value] : t.storage) {
        auto it = lt->storage.find(name);
        if (it == lt->storage.end() || it->second != value) storage[name] = value;
      }
      if (!storage.empty()) {
        columns_sql.push_back("ALTER TABLE " + table + " SET " + storageList(storage));
      }
      for (const Column& c : t.columns) {
        const LiveColumn* lc = lt->FindColumn(c.name);
        const std::string alter = "ALTER TABLE " + table + " ALTER COLUMN " + QuoteIdent(c.name);
        // A new column gets its type, nullability and default in one statement, so the comparisons
        // below are skipped. PostgreSQL refuses a NOT NULL column without a default on a table
        // that already has rows.
        if (lc == nullptr) {
          columns_sql.push_back("ALTER TABLE " + table + " ADD COLUMN " + columnDdl(c));
          continue;
        }
        // The declared texts have no length limit (varchar, text): a live varchar(n) is
        // altered like a column of another type.
        if (lc->data_type != CatalogTypeName(c.type) || lc->max_length.has_value()) {
          // USING spells out the cast, because PostgreSQL converts on its own only where an
          // assignment cast exists; text to jsonb, for one, needs it.
          columns_sql.push_back(alter + " TYPE " + std::string(DdlTypeName(c.type)) + " USING " +
                                QuoteIdent(c.name) + "::" + std::string(DdlTypeName(c.type)));
        }
        if (lc->nullable != c.nullable) {
          columns_sql.push_back(alter + (c.nullable ? " DROP NOT NULL" : " SET NOT NULL"));
        }
        std::optional<std::string> live_def;
        if (lc->def) live_def = NormalizeDefault(*lc->def);
        // Compares two optionals: no default on both sides counts as equal, and a default on one
        // side only leads to SET or DROP.
        if (live_def != c.def) {
          columns_sql.push_back(alter + (c.def ? " SET DEFAULT " + *c.def : " DROP DEFAULT"));
        }
        // A declaration without a compression method accepts whatever the column has.
        if (c.compression && lc->compression != *c.compression) {
          columns_sql.push_back(alter + " SET COMPRESSION " + QuoteIdent(*c.compression));
        }
      }
    }
    for (const Index& ix : wantedIndexes(t)) {
      if (lt) {
        auto it = lt->indexes.find(ix.name);
        if (it != lt->indexes.end()) {
          // Column order counts: an index on (a, b) does not match one on (b, a).
          if (it->second.unique == ix.unique && it->second.columns == ix.columns &&
              it->second.include == ix.include) {
            continue;
          }
          // An index cannot be redefined in place, so it is dropped first; both statements land in
          // the same list, which keeps the drop ahead of the create.
          index_sql.push_back("DROP INDEX " + QuoteIdent(ix.name));
        }
      }
      index_sql.push_back(createIndex(t.name, ix));
    }
    for (const ForeignKey& fk : t.foreign_keys) {
      if (lt) {
        auto it = lt->foreign_keys.find(fk.name);
        if (it != lt->foreign_keys.end()) {
          const ForeignKey& l = it->second;
          if (l.column == fk.column && l.ref_table == fk.ref_table &&
              l.ref_column == fk.ref_column && l.on_delete == fk.on_delete) {
            continue;
          }
          // As with indexes, a changed key is dropped and added again under the same name.
          fk_sql.push_back("ALTER TABLE " + table + " DROP CONSTRAINT " + QuoteIdent(fk.name));
        }
      }
      fk_sql.push_back(addForeignKey(t.name, fk));
    }
  }
  std::vector<std::string> out;
  // The order matters: indexes may cover columns that were just added, and a foreign key needs its
  // referenced table and the unique index on the referenced column. Keeping the keys for last also
  // lets tables refer to each other in any order of declaration.
  for (auto* part : {&tables_sql, &columns_sql, &index_sql, &fk_sql}) {
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

Error Migrate(const Context& ctx, Driver& drv, const std::vector<Table>& tables,
              const MigrateOptions& opts) {
  auto version = ServerVersion(ctx, drv);
  if (!version) return Wrap(version.error(), "sql/schema: reading server version");
  if (*version < 100000) {
    return Errorf("sql/schema: PostgreSQL {}.{} is not supported: version 10 or later is required",
                  *version / 10000, *version / 100 % 100);
  }
  // The compression methods the server offers: the values its default may take (none
  // before version 14).
  auto methods = drv.Exec(ctx,
                          "SELECT unnest(enumvals) FROM pg_settings "
                          "WHERE name = 'default_toast_compression'",
                          {});
  if (!methods) return Wrap(methods.error(), "sql/schema: reading compression methods");
  std::set<std::string, std::less<>> offered;
  for (int i = 0; i < methods->RowCount(); ++i) offered.emplace(methods->Text(i, 0));
  // Works on a copy, because the next loop may clear compression settings and the caller's tables
  // are const.
  std::vector<Table> declared = tables;
  std::vector<std::string> names;
  names.reserve(tables.size());
  for (Table& t : declared) {
    names.push_back(t.name);
    for (Column& c : t.columns) {
      // Without this, Plan would write a COMPRESSION clause that the server rejects. The column
      // then simply keeps the server's default.
      if (c.compression && !offered.contains(*c.compression)) c.compression.reset();
    }
  }
  auto live = ReadCatalog(ctx, drv, names);
  if (!live) return Wrap(live.error(), "sql/schema: inspecting the database");
  std::vector<std::string> plan = Plan(declared, *live);
  if (plan.empty()) return Error();
  // With a writer set, the statements are only handed over and the database stays unchanged.
  if (opts.write_to) {
    for (const auto& s : plan) opts.write_to(s);
    return Error();
  }
  if (Error err = ApplySchemaChange(ctx, drv, plan, opts.lock_wait)) {
    return Wrap(err, "sql/schema");
  }
  return Error();
}

std::string SchemaLockError::Text() const {
  return fmt::format("could not get the lock for the schema change within {} ({} attempts)",
                     FormatDuration(timeout_), attempts_);
}

// Runs all statements in one transaction, so a failed attempt leaves nothing behind and the next
// can start from the first statement. They must therefore be ones PostgreSQL allows inside a
// transaction block, which rules out CREATE INDEX CONCURRENTLY. Only a lock timeout is retried;
// any other failure is returned at once.
Error ApplySchemaChange(const Context& ctx, Driver& drv, std::span<const std::string> statements,
                        const SchemaLockWait& wait) {
  if (statements.empty()) return Error();
  // Zero or negative attempts still mean one try.
  const int attempts = std::max(1, wait.attempts);
  // At least 1 ms: the cast cuts 500 microseconds down to 0, and a lock_timeout of 0 would switch
  // the limit off. The limit holds for each single lock wait, not for the whole transaction.
  const auto timeout_ms = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(wait.timeout).count());
  const Param timeout[] = {Param::Text(fmt::format("{}ms", timeout_ms))};
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      // The pause falls between attempts only, so three attempts sleep twice. An error from Sleep
      // ends the retries.
      if (Error err = ctx.Sleep(wait.pause)) return err;
    }
    last = WithTx(ctx, drv, [&](Driver& tx) -> Error {
      // Only this transaction's lock waits are bounded; the setting ends with it.
      if (auto r = tx.Exec(ctx, "SELECT set_config('lock_timeout', $1, true)", timeout); !r) {
        return Wrap(r.error(), "bounding the lock wait");
      }
      for (const auto& st : statements) {
        auto r = tx.Exec(ctx, st, {});
        if (!r) return Wrapf(r.error(), "{}", st);
      }
      return Error();
    });
    // 55P03 is PostgreSQL's lock_not_available. FirstFailure looks past a failed roll-back, so
    // that a lock timeout is still recognised behind one. An empty error means success and leaves
    // here as well.
    if (!last || pg::SqlState(FirstFailure(last)) != "55P03") return last;
  }
  // Reached only when every attempt ran into the lock timeout; the last such error stays wrapped
  // inside.
  return Error::MakeWrapping<SchemaLockError>(last, wait.timeout, attempts);
}

}  // namespace tavro::sql
