// The record-graph runtime: the statements behind every builder, written once for all
// record types over TypeInfo and Mutation.
//
// Writes that need more than one statement (a create that also links rows of other
// tables, an update of one row read back with its link changes) run in a transaction of
// the driver; on a transaction's driver they join it. Database constraint violations come
// back as ConstraintError; every other failure passes unchanged.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "pkg/ent/mutation.h"
#include "pkg/ent/value.h"
#include "pkg/sql/driver.h"

namespace tavro::ent {

// Fills every unset field that has a default, in field order with the identifier last.
void ApplyCreateDefaults(Mutation& m);
// Sets every unset field that has an update default (updated_at) to its fresh value.
void ApplyUpdateDefaults(Mutation& m);
// Required fields, validators and required edges of a create, in that order; the first
// failure is a ValidationError ("ent: missing required field \"Type.field\"",
// "ent: validator failed for field \"Type.field\": <cause>",
// "ent: missing required edge \"Type.edge\"").
Error CheckCreate(const Mutation& m);
// Validators of the fields an update sets, then "ent: clearing a required unique edge
// \"Type.edge\"" for a required edge cleared without a new target.
Error CheckUpdate(const Mutation& m);

// One INSERT (plus the link statements of its edges); the row holds every column written.
Result<Row> CreateNode(const Context& ctx, sql::Driver& drv, Mutation& m);
// All rows in one INSERT ... SELECT FROM unnest(...) statement, one array parameter per
// column whatever the number of rows; rows in the order given.
Result<std::vector<Row>> CreateNodes(const Context& ctx, sql::Driver& drv,
                                     std::span<Mutation* const> ms);
// One UPDATE over the rows that meet the change set's conditions; the count of rows.
Result<int64_t> UpdateNodes(const Context& ctx, sql::Driver& drv, Mutation& m);
// The row with the change set's id (and conditions) updated and read back with `fields`
// ("id" and the type's columns when empty); NotFoundError with the type's label when no
// row matches.
Result<Row> UpdateNode(const Context& ctx, sql::Driver& drv, Mutation& m,
                       const std::vector<std::string>& fields);
// One DELETE of the rows that meet the change set's conditions; the count of rows.
Result<int64_t> DeleteNodes(const Context& ctx, sql::Driver& drv, Mutation& m);

// The rows of a result, each column read by the type's kind for it (or by its result type
// for columns the type does not have).
Result<std::vector<Row>> ReadRows(const pg::Rows& rows, const TypeInfo& info);
// Runs a selection and reads its rows.
Result<std::vector<Row>> SelectRows(const Context& ctx, sql::Driver& drv, const sql::Selector& s,
                                    const TypeInfo& info);

}  // namespace tavro::ent
