// Record-graph steps: the selection of the neighbours of rows across one declared edge.
//
// A Step names a source (table, key column, optional key value), a target (table, key
// column) and an edge (relation, inverse flag, link table, link columns):
//   M2O (inverse): the link column lies in the source table;
//   O2M: the link column lies in the target table;
//   M2M: the link rows lie in a join table with two columns; not inverse means the first
//        column holds the source side, inverse means the second does.
// Neighbors() resolves the link inside one SELECT over the target table (a sub-select on
// the link table), never loading the source row.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "pkg/sql/builder.h"

namespace tavro::sql {

enum class Rel { kM2O, kO2M, kM2M, kO2O };

struct Step {
  struct {
    std::string table, column;
    std::optional<Uuid> value;
  } from;
  struct {
    std::string table, column;
  } to;
  struct {
    Rel rel = Rel::kM2O;
    bool inverse = false;
    std::string table;
    std::vector<std::string> columns;
  } edge;
};

// Assembles a step in the order source, target, edge.
Step NewStep(std::string from_table, std::string from_column, std::optional<Uuid> from_value,
             std::string to_table, std::string to_column, Rel rel, bool inverse,
             std::string edge_table, std::vector<std::string> edge_columns);

// The target rows reached from the source row with the step's key value.
Selector Neighbors(const Step& step);

// The target rows reached from every row of `source`, a selection of the source table
// (its selected columns are replaced).
Selector NeighborsOf(const Step& step, Selector source);

// Adds to `s` (a selection of the source table) the condition that the row has at least
// one neighbour across the step satisfying `apply` (which adds conditions to a selection of
// the target table; null for any neighbour).
void HasNeighborsWith(Selector& s, const Step& step,
                      const std::function<void(Selector&)>& apply = nullptr);

}  // namespace tavro::sql
