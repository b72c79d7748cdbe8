// The ACL record type: the rights string of one user on one mailbox (table ac_ls).
//
// Both edges are required many-to-one edges kept in hidden link columns (user_acl_entries,
// mailbox_acl_entries): a record holds them only when a create wrote them, or a query
// loaded an edge or asked WithFKs. Package acl holds the names and predicates; the change
// set and builders are in client.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ent/flag/typed.h"
#include "pkg/ent/query.h"

namespace tavro::ent {

struct User;
struct Mailbox;
class ACLUpdateOne;
template <class R>
struct Builders;

struct ACL : std::enable_shared_from_this<ACL> {
#define ENT_DEF_FILE "pkg/ent/schema/acl.def"
#include "pkg/ent/gen/record.inc"

  Result<std::shared_ptr<ent::User>> UserOrErr() const {
    return typed::OneOrErr(Edges.User, "user", "user");
  }
  Result<std::shared_ptr<ent::Mailbox>> MailboxOrErr() const {
    return typed::OneOrErr(Edges.Mailbox, "mailbox", "mailbox");
  }
  // "ACL(id=..., rights=lrs, created_at=Tue Mar  5 09:04:07 2024, updated_at=...)".
  std::string String() const { return typed::RecordText(Info(), ToRow()); }
  // Moves a record read inside a transaction back to the driver the transaction wraps;
  // throws "ent: ACL is not a transactional entity" for any other record.
  std::shared_ptr<ACL> Unwrap() {
    config.driver = ent::UnwrapDriver(config, "ACL");
    return shared_from_this();
  }
  // A one-row update of this record's row, on the record's configuration.
  ACLUpdateOne Update();
  // The user and the mailbox of this entry.
  template <class T = ent::User, class Q = typename Builders<T>::Query>
  Q QueryUser() {
    return QueryEdgeOf<Q>(shared_from_this(), "user");
  }
  template <class T = ent::Mailbox, class Q = typename Builders<T>::Query>
  Q QueryMailbox() {
    return QueryEdgeOf<Q>(shared_from_this(), "mailbox");
  }
};

namespace acl {

inline constexpr std::string_view kLabel = "acl";
inline constexpr std::string_view kTable = "ac_ls";
inline constexpr std::string_view kFieldRights = "rights";
inline constexpr std::string_view kEdgeUser = "user";
inline constexpr std::string_view kEdgeMailbox = "mailbox";
inline constexpr std::string_view kUserColumn = "user_acl_entries";
inline constexpr std::string_view kMailboxColumn = "mailbox_acl_entries";

const std::vector<std::string>& Columns();
const std::vector<std::string>& ForeignKeys();
// True for one of Columns() or ForeignKeys().
bool ValidColumn(std::string_view column);

Predicate ID(const Uuid& id);
Predicate RightsEQ(std::string rights);
// Entries of the user / on the mailbox with that id (the hidden link columns).
Predicate UserIDEQ(const Uuid& id);
Predicate MailboxIDEQ(const Uuid& id);
Predicate HasUserWith(std::vector<Predicate> preds);
Predicate HasMailboxWith(std::vector<Predicate> preds);
Predicate HasUser();
Predicate HasMailbox();
Predicate And(std::vector<Predicate> ps);
Predicate Or(std::vector<Predicate> ps);
Predicate Not(Predicate p);

}  // namespace acl
}  // namespace tavro::ent
