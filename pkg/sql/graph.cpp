/*
 * Turns a step across one edge into nested IN sub-selects, so rows are reached without first being
 * loaded. Neighbors starts from one key value, NeighborsOf from a whole selection, and
 * HasNeighborsWith goes the other way and filters the source rows by their neighbours. All three
 * branch alike on where the link column lies: in the source table, in the target table or in a
 * join table.
 */
#include "pkg/sql/graph.h"

namespace tavro::sql {
namespace {

// The join-table columns of the source side and of the target side.
std::pair<std::string, std::string> m2mColumns(const Step& s) {
  // Needs two entries in columns. With {user_id, group_id}, a step from users that is not inverse
  // gives (user_id, group_id), and the inverse step from groups gives (group_id, user_id).
  const auto& c = s.edge.columns;
  return s.edge.inverse ? std::pair{c[1], c[0]} : std::pair{c[0], c[1]};
}

}  // namespace

// The table and column names share one type, so the compiler does not notice swapped arguments.
// from_value may stay empty for NeighborsOf and HasNeighborsWith, which never read it.
Step NewStep(std::string from_table, std::string from_column, std::optional<Uuid> from_value,
             std::string to_table, std::string to_column, Rel rel, bool inverse,
             std::string edge_table, std::vector<std::string> edge_columns) {
  Step s;
  s.from.table = std::move(from_table);
  s.from.column = std::move(from_column);
  s.from.value = from_value;
  s.to.table = std::move(to_table);
  s.to.column = std::move(to_column);
  s.edge.rel = rel;
  s.edge.inverse = inverse;
  s.edge.table = std::move(edge_table);
  s.edge.columns = std::move(edge_columns);
  return s;
}

Selector Neighbors(const Step& step) {
  Selector t(step.to.table);
  Param id = step.from.value ? Param::Id(*step.from.value) : Param::Null(pg::oid::kUuid);
  switch (step.edge.rel) {
    case Rel::kM2M: {
      auto [src, dst] = m2mColumns(step);
      Selector join(step.edge.table);
      // Gives the shape: target key IN (SELECT dst FROM join table WHERE src = key).
      join.Columns({dst}).Where(EQ(join.C(src), id));
      t.Where(InSelect(t.C(step.to.column), std::move(join)));
      break;
    }
    case Rel::kM2O:
    case Rel::kO2O:
      // A one-to-one edge keeps its link on either side: inverse means the source table, as for
      // M2O, otherwise it falls through and is treated as O2M.
      if (step.edge.inverse || step.edge.rel == Rel::kM2O) {
        // The link column is in the source table.
        Selector src(step.from.table);
        src.Columns({step.edge.columns[0]}).Where(EQ(src.C(step.from.column), id));
        t.Where(InSelect(t.C(step.to.column), std::move(src)));
        break;
      }
      [[fallthrough]];
    case Rel::kO2M:
      // The target rows carry the source key themselves, so the source table is not read at all.
      t.Where(EQ(t.C(step.edge.columns[0]), id));
      break;
  }
  return t;
}

// source is taken by value because its column list is overwritten: an IN sub-select must yield
// exactly one column.
Selector NeighborsOf(const Step& step, Selector source) {
  Selector t(step.to.table);
  switch (step.edge.rel) {
    case Rel::kM2M: {
      auto [src, dst] = m2mColumns(step);
      source.Columns({step.from.column});
      Selector join(step.edge.table);
      join.Columns({dst}).Where(InSelect(join.C(src), std::move(source)));
      t.Where(InSelect(t.C(step.to.column), std::move(join)));
      break;
    }
    case Rel::kM2O:
    case Rel::kO2O:
      if (step.edge.inverse || step.edge.rel == Rel::kM2O) {
        source.Columns({step.edge.columns[0]});
        t.Where(InSelect(t.C(step.to.column), std::move(source)));
        break;
      }
      [[fallthrough]];
    case Rel::kO2M:
      source.Columns({step.from.column});
      t.Where(InSelect(t.C(step.edge.columns[0]), std::move(source)));
      break;
  }
  return t;
}

void HasNeighborsWith(Selector& s, const Step& step, const std::function<void(Selector&)>& apply) {
  Selector t(step.to.table);
  // Runs before the column list is set below, so whatever columns apply selects are replaced by
  // the single one the sub-select needs.
  if (apply) apply(t);
  switch (step.edge.rel) {
    case Rel::kM2M: {
      auto [src, dst] = m2mColumns(step);
      Selector join(step.edge.table);
      t.Columns({step.to.column});
      // The mirror of Neighbors: the join rows are filtered by their target side and yield their
      // source side. Being an IN test and not a join, it keeps a source row single however many
      // neighbours match.
      join.Columns({src}).Where(InSelect(join.C(dst), std::move(t)));
      s.Where(InSelect(s.C(step.from.column), std::move(join)));
      return;
    }
    case Rel::kM2O:
    case Rel::kO2O:
      if (step.edge.inverse || step.edge.rel == Rel::kM2O) {
        t.Columns({step.to.column});
        s.Where(InSelect(s.C(step.edge.columns[0]), std::move(t)));
        return;
      }
      [[fallthrough]];
    case Rel::kO2M:
      t.Columns({step.edge.columns[0]});
      s.Where(InSelect(s.C(step.from.column), std::move(t)));
      return;
  }
}

}  // namespace tavro::sql
