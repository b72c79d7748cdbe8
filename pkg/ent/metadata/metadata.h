// The Metadata record type: one METADATA entry (table metadata) of a tenant, attached to
// one mailbox or to the server (no mailbox), and to one user when it is private.
//
// mailbox_id, user_id and tenant_id are at the same time fields of the row and the links
// of the edges mailbox, user and tenant. Package metadata holds the names, the scope
// enumeration and the predicates; the change set and builders are in client.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/flag/typed.h"
#include "pkg/ent/query.h"

namespace tavro::ent {

struct Mailbox;
struct User;
struct Tenant;
class MetadataUpdateOne;
template <class R>
struct Builders;

struct Metadata : std::enable_shared_from_this<Metadata> {
#define ENT_DEF_FILE "pkg/ent/schema/metadata.def"
#include "pkg/ent/gen/record.inc"

  // The loaded neighbours: NotLoadedError when the query did not load the edge,
  // NotFoundError ("ent: mailbox not found") when it did and the link is empty.
  Result<std::shared_ptr<Mailbox>> MailboxOrErr() const {
    return typed::OneOrErr(Edges.Mailbox, "mailbox", "mailbox");
  }
  Result<std::shared_ptr<ent::User>> UserOrErr() const {
    return typed::OneOrErr(Edges.User, "user", "user");
  }
  Result<std::shared_ptr<ent::Tenant>> TenantOrErr() const {
    return typed::OneOrErr(Edges.Tenant, "tenant", "tenant");
  }
  // "Metadata(id=..., entry=/shared/comment, , scope=shared, , , tenant_id=..., ...)": an
  // absent value, mailbox or user leaves its place empty.
  std::string String() const { return typed::RecordText(Info(), ToRow()); }
  // Moves a record read inside a transaction back to the driver the transaction wraps;
  // throws "ent: Metadata is not a transactional entity" for any other record.
  std::shared_ptr<Metadata> Unwrap() {
    config.driver = ent::UnwrapDriver(config, "Metadata");
    return shared_from_this();
  }
  // A one-row update of this record's row, on the record's configuration.
  MetadataUpdateOne Update();
  // The mailbox, user and tenant of this entry (no row for an empty link).
  template <class T = Mailbox, class Q = typename Builders<T>::Query>
  Q QueryMailbox() {
    return QueryEdgeOf<Q>(shared_from_this(), "mailbox");
  }
  template <class T = ent::User, class Q = typename Builders<T>::Query>
  Q QueryUser() {
    return QueryEdgeOf<Q>(shared_from_this(), "user");
  }
  template <class T = ent::Tenant, class Q = typename Builders<T>::Query>
  Q QueryTenant() {
    return QueryEdgeOf<Q>(shared_from_this(), "tenant");
  }
};

namespace metadata {

inline constexpr std::string_view kLabel = "metadata";
inline constexpr std::string_view kTable = "metadata";
inline constexpr std::string_view kFieldEntry = "entry";
inline constexpr std::string_view kFieldValue = "value";
inline constexpr std::string_view kFieldScope = "scope";
inline constexpr std::string_view kFieldMailboxID = "mailbox_id";
inline constexpr std::string_view kFieldUserID = "user_id";
inline constexpr std::string_view kFieldTenantID = "tenant_id";
inline constexpr std::string_view kEdgeMailbox = "mailbox";
inline constexpr std::string_view kEdgeUser = "user";
inline constexpr std::string_view kEdgeTenant = "tenant";

// The scope of an entry: a text that passes ScopeValidator only as one of these two.
inline constexpr std::string_view kScopePrivate = "private";
inline constexpr std::string_view kScopeShared = "shared";
inline constexpr std::string_view kDefaultScope = kScopePrivate;
// "metadata: invalid enum value for scope field: %q" for anything but the two scopes
// (exact, case-sensitive).
Error ScopeValidator(std::string_view scope);

const std::vector<std::string>& Columns();
bool ValidColumn(std::string_view column);

Predicate ID(const Uuid& id);
Predicate EntryEQ(std::string entry);
Predicate EntryHasPrefix(std::string prefix);
Predicate ScopeEQ(std::string scope);
Predicate ValueIsNil();
Predicate TenantIDEQ(const Uuid& id);
Predicate MailboxIDEQ(const Uuid& id);
Predicate MailboxIDIsNil();
Predicate UserIDEQ(const Uuid& id);
Predicate UserIDIsNil();
Predicate HasMailboxWith(std::vector<Predicate> preds);
Predicate HasUserWith(std::vector<Predicate> preds);
Predicate HasTenantWith(std::vector<Predicate> preds);
Predicate And(std::vector<Predicate> ps);
Predicate Or(std::vector<Predicate> ps);
Predicate Not(Predicate p);

}  // namespace metadata
}  // namespace tavro::ent
