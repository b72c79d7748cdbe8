// Record types defined only for the tests of the generic core: owners have gadgets
// (O2M) and labels (O2M over a link field); gadgets have a required owner (M2O over a
// hidden link), an optional parent and children (self-referential M2O/O2M) and labels
// (M2M through gadget_labels). Together they cover every value kind and edge kind.
#pragma once

#include "pkg/ent/client.h"

namespace tavro::ent::testdata {

struct Owner;
struct Gadget;
struct Label;

struct Owner {
#define ENT_RECORD_NAMESPACE ::tavro::ent::testdata
#define ENT_DEF_FILE "pkg/ent/testdata/owner.def"
#include "pkg/ent/gen/record.inc"
};

struct Gadget {
#define ENT_RECORD_NAMESPACE ::tavro::ent::testdata
#define ENT_DEF_FILE "pkg/ent/testdata/gadget.def"
#include "pkg/ent/gen/record.inc"
};

struct Label {
#define ENT_RECORD_NAMESPACE ::tavro::ent::testdata
#define ENT_DEF_FILE "pkg/ent/testdata/label.def"
#include "pkg/ent/gen/record.inc"
};

// Registers the three types (for the column check, traversals and Mutate).
void RegisterTestTypes();
// The tables of the three types and the join table gadget_labels.
std::vector<sql::Table> TestTables();

}  // namespace tavro::ent::testdata
