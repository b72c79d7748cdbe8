/*
 * Builds the TypeInfos of the three test record types and describes their tables for a test
 * database. RegisterTestTypes must run before lookups by name can find them, since the declared
 * schema does not list them; TestTables calls it itself.
 */
#include "pkg/ent/testdata/records.h"

namespace tavro::ent::testdata {
const TypeInfo& Owner::Info() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/testdata/owner.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}

const TypeInfo& Gadget::Info() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/testdata/gadget.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}

const TypeInfo& Label::Info() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/testdata/label.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}

void RegisterTestTypes() {
  (void)Owner::Info();
  (void)Gadget::Info();
  (void)Label::Info();
  // These calls come after the TypeInfos are built and registered above.
  SubClient<Owner>::Register();
  SubClient<Gadget>::Register();
  SubClient<Label>::Register();
}

std::vector<sql::Table> TestTables() {
  RegisterTestTypes();
  sql::Table join;
  join.name = "gadget_labels";
  join.columns = {{"gadget_id", sql::ColType::kUuid}, {"label_id", sql::ColType::kUuid}};
  // The pair is the key, so a gadget can carry a given label only once.
  join.primary_key = {"gadget_id", "label_id"};
  // Deleting a gadget or a label removes its link rows, while the record at the other end stays.
  join.foreign_keys = {
      {"gadget_labels_gadget_id", "gadget_id", "gadgets", "id", sql::OnDelete::kCascade},
      {"gadget_labels_label_id", "label_id", "labels", "id", sql::OnDelete::kCascade}};
  return {Owner::Info().Describe(), Gadget::Info().Describe(), Label::Info().Describe(), join};
}

}  // namespace tavro::ent::testdata
