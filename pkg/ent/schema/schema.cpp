/*
 * Builds the declared table descriptions on demand and hands out references to them. Each accessor
 * expands one .def table through type_info.inc inside a lambda, and BuildTypeInfo registers the
 * result before the function's static pointer is set. Later calls return the same object, so
 * callers may keep its address. Calling All() forces every accessor here, which is what makes
 * registry lookups by name or table complete.
 */
#include "pkg/ent/schema/schema.h"

#include <mutex>

namespace tavro::ent::schema {

// The static's initialiser runs once even when threads race for the first call, and the object is
// never freed, so the reference stays valid until the process ends. The accessors below follow the
// same pattern.
const TypeInfo& ACL() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/acl.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}
const TypeInfo& Domain() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/domain.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}
const TypeInfo& ExpungedMessage() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/expunged_message.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}
const TypeInfo& Flag() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/flag.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}
const TypeInfo& Mailbox() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/mailbox.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}
const TypeInfo& Message() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/message.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}
const TypeInfo& MessagePart() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/message_part.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}
const TypeInfo& Metadata() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/metadata.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}
const TypeInfo& Tenant() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/tenant.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}
const TypeInfo& User() {
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/user.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}

// The narrow table of flag changes' modification sequences.
const TypeInfo& FlagChange() {
  // Going through BuildTypeInfo puts this table in the registry too, so the column check knows it
  // like the record types' tables.
  static const TypeInfo* t = BuildTypeInfo([](TypeInfo& info) {
#define ENT_DEF_FILE "pkg/ent/schema/flag_change.def"
#include "pkg/ent/gen/type_info.inc"
  });
  return *t;
}

// Filling the list calls each accessor, so the first call builds and registers the types not yet
// used. A new type must be added here, or a registry lookup made before its first use would miss
// it.
const std::vector<const TypeInfo*>& All() {
  static const std::vector<const TypeInfo*> all = {
      &ACL(),         &Domain(),   &ExpungedMessage(), &Flag(), &Mailbox(),   &Message(),
      &MessagePart(), &Metadata(), &Tenant(),          &User(), &FlagChange()};
  return all;
}

const std::vector<JoinTable>& JoinTables() {
  static const std::vector<JoinTable> tables = [] {
    std::vector<JoinTable> out;
// The # operator turns the arguments into text as written, so an entry (message_flags, message_id,
// messages, flag_id, flags) becomes a JoinTable of those five strings. The macro must be defined
// before the include that uses it.
#define ENT_JOIN_TABLE(table, first, first_table, second, second_table) \
  out.push_back(JoinTable{#table, #first, #first_table, #second, #second_table});
#include "pkg/ent/schema/message_flags.def"
    return out;
  }();
  return tables;
}

// The list itself is discarded; only the registration done while building it matters.
void RegisterAll() { (void)All(); }

}  // namespace tavro::ent::schema
