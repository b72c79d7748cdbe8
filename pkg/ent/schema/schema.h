// The declared schema: the ten record types, the flag changes and the join table message_flags,
// each described by its .def table in this folder.
//
// The TypeInfo of each record type is built once, on first use, and registered by name and
// by table for the column check. All() lists them in the order ACL, Domain,
// ExpungedMessage, Flag, Mailbox, Message, MessagePart, Metadata, Tenant, User, then FlagChange.
#pragma once

#include <vector>

#include "pkg/ent/typeinfo.h"

namespace tavro::ent::schema {

const TypeInfo& ACL();
const TypeInfo& Domain();
const TypeInfo& ExpungedMessage();
const TypeInfo& Flag();
const TypeInfo& Mailbox();
const TypeInfo& Message();
const TypeInfo& MessagePart();
const TypeInfo& Metadata();
const TypeInfo& Tenant();
const TypeInfo& User();
// The flag changes' modification sequences (flag_change.def): a table without a record
// type of its own, written and read in SQL by the storage layer.
const TypeInfo& FlagChange();

const std::vector<const TypeInfo*>& All();

// A join table of a many-to-many relation (no record type of its own).
struct JoinTable {
  std::string table;
  std::string first, first_table;    // message_id -> messages
  std::string second, second_table;  // flag_id -> flags
};
const std::vector<JoinTable>& JoinTables();

// Registers the ten record types (idempotent; All() does it too).
void RegisterAll();

}  // namespace tavro::ent::schema
