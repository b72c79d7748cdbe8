// Access-control lists of mailboxes: the rights alphabet and its algebra, the reads of the
// ac_ls rows of one mailbox (ACLManager), and the resolution of ACL identifiers to users of
// one tenant. The rows are written by mailboxtx::ChangeRights.
//
// Rights matter only for the owner's own ACL and METADATA commands: every mailbox lookup of
// the backend searches the logged-in user's own mailboxes, so a right stored for another user
// is listed by GETACL but never opens the mailbox to him. The owner without a row of his own
// holds every letter of the alphabet; a stored row replaces that implicit set.
//
// The rights functions are pure. ACLManager holds only a data-access client (a transaction's
// client when the caller runs one) and is made afresh per command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "imapproto/names.h"
#include "pkg/ent/client.h"

namespace tavro::imap {

// The eleven right letters in their canonical order: lookup, read, keep seen, write flags,
// insert, post, create mailboxes, delete mailbox, delete messages, expunge, administer.
inline constexpr std::string_view kRightsAlphabet = "lrswipkxtea";
// The rights the owner of a mailbox always has.
inline constexpr std::string_view kOwnerRights = "la";

// The letters of `rights` that belong to the alphabet, each once, in alphabet order
// ("axl" gives "lxa"; letters are case-sensitive, so "LR" gives "").
std::string normalizeRights(std::string_view rights);

// A rights string as stored or as a client sent it (not necessarily normalised).
class ACLRights {
 public:
  ACLRights() = default;
  explicit ACLRights(std::string rights) : rights_(std::move(rights)) {}

  const std::string& String() const { return rights_; }
  bool empty() const { return rights_.empty(); }
  bool Contains(char right) const { return rights_.find(right) != std::string::npos; }
  bool HasAdmin() const { return Contains('a'); }
  bool HasLookup() const { return Contains('l'); }
  // normalizeRights of both strings joined.
  ACLRights Union(const ACLRights& other) const;
  // The characters of this string (own order, repeats kept) that `remove` does not hold.
  ACLRights Subtract(const ACLRights& remove) const;

  friend bool operator==(const ACLRights&, const ACLRights&) = default;

 private:
  std::string rights_;
};

// The rights as a client is shown them (MYRIGHTS, GETACL): the stored letters, then the two
// letters older clients read: "c" where "k" is held, "d" where any of "x", "t", "e" is.
std::string showRights(std::string_view rights);

// The rights SETACL stores: replace keeps the given letters exactly as sent (order, repeats
// and letters outside the alphabet); add is the normalised union with the current rights;
// remove subtracts the given letters from the current rights. An empty result means the
// pair's row is to be removed.
ACLRights ApplyRightModification(const ACLRights& current, imapproto::RightModification mod,
                                 std::string_view given);

// One row of a mailbox's list: the user's e-mail address ("unknown" when the row came
// without its user) and the rights as stored.
struct ACLEntry {
  std::string Identifier;
  ACLRights Rights;
};

class ACLManager {
 public:
  explicit ACLManager(const ent::Client& client) : client_(client) {}

  // Every row of the mailbox, in no defined order. Error: "failed to query ACL: %w".
  Result<std::vector<ACLEntry>> GetACL(const Context& ctx, const Uuid& mailbox_id) const;
  // The user's stored rights on the mailbox; without a row, every letter when the user owns
  // the mailbox and none otherwise. Errors: "failed to query ACL: %w" (several rows
  // included), "failed to query mailbox: %w".
  Result<ACLRights> GetMyRights(const Context& ctx, const Uuid& user_id,
                                const Uuid& mailbox_id) const;

 private:
  const ent::Client& client_;
};

inline ACLManager NewACLManager(const ent::Client& client) { return ACLManager(client); }

// The user of `tenant_id` that an ACL identifier names: the one user whose e-mail address
// equals it, else the one user whose user name equals it (exact comparisons; the active flag
// is not consulted). Errors: "'anyone' identifier not supported"; "no tenant context for ACL
// identifier resolution" (tenant_id nil); "negative identifiers not supported" (an
// unresolved identifier beginning with "-"); "user not found in tenant: %s".
// The three refusals (anyone, negative, no such user) are UnresolvedIdentifierError; a
// failed query is its own error.
Result<Uuid> ResolveACLIdentifier(const Context& ctx, const ent::Client& client,
                                  const Uuid& tenant_id, std::string_view identifier);

// An identifier that names no user rights could be given to: the client's request, which
// SETACL and DELETEACL refuse with NO.
class UnresolvedIdentifierError : public ErrorNode {
 public:
  enum class Kind { kAnyone, kNegative, kNoUser };
  UnresolvedIdentifierError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace tavro::imap
