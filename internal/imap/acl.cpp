// The rights algebra, the ac_ls rows of a mailbox and the ACL commands of the session.
#include "internal/imap/acl.h"

#include <fmt/format.h>

#include <array>

#include "imapproto/status_error.h"
#include "internal/imap/mailbox_changes.h"
#include "internal/imap/session.h"
#include "internal/mailboxtx/mailbox_ops.h"
#include "internal/mailboxtx/mailbox_reads.h"
#include "pkg/ent/errors.h"

namespace tavro::imap {

std::string normalizeRights(std::string_view rights) {
  std::string out;
  for (char letter : kRightsAlphabet) {
    if (rights.find(letter) != std::string_view::npos) out += letter;
  }
  return out;
}

std::string showRights(std::string_view rights) {
  std::string out(rights);
  const auto has = [&](char c) { return rights.find(c) != std::string_view::npos; };
  if (has('k') && !has('c')) out += 'c';
  if ((has('x') || has('t') || has('e')) && !has('d')) out += 'd';
  return out;
}

ACLRights ACLRights::Union(const ACLRights& other) const {
  return ACLRights(normalizeRights(rights_ + other.rights_));
}

ACLRights ACLRights::Subtract(const ACLRights& remove) const {
  std::string kept;
  for (char c : rights_) {
    if (!remove.Contains(c)) kept += c;
  }
  return ACLRights(std::move(kept));
}

ACLRights ApplyRightModification(const ACLRights& current, imapproto::RightModification mod,
                                 std::string_view given) {
  ACLRights rights{std::string(given)};
  switch (mod) {
    case imapproto::RightModification::kAdd:
      return current.Union(rights);
    case imapproto::RightModification::kRemove:
      return current.Subtract(rights);
    case imapproto::RightModification::kReplace:
      break;
  }
  return rights;
}

// ---- ACLManager ----

Result<std::vector<ACLEntry>> ACLManager::GetACL(const Context& ctx, const Uuid& mailbox_id) const {
  auto rows = mailboxtx::ReadMailboxACL(ctx, client_, mailbox_id);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query ACL"));
  std::vector<ACLEntry> out;
  out.reserve(rows->RowCount());
  for (int i = 0; i < rows->RowCount(); ++i) {
    std::string id = rows->IsNull(i, 1) ? "unknown" : std::string(rows->Text(i, 1));
    out.push_back(ACLEntry{std::move(id), ACLRights(std::string(rows->Text(i, 0)))});
  }
  return out;
}

Result<ACLRights> ACLManager::GetMyRights(const Context& ctx, const Uuid& user_id,
                                          const Uuid& mailbox_id) const {
  auto rows = mailboxtx::ReadRightsOf(ctx, client_, mailbox_id, user_id);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query ACL"));
  if (rows->RowCount() == 0) {
    return Fail(Wrap(ent::MakeNotFound("mailbox"), "failed to query mailbox"));
  }
  if (rows->RowCount() > 1) return Fail(Wrap(ent::MakeNotSingular("acl"), "failed to query ACL"));
  auto owner_id = rows->Id(0, 0);
  if (!owner_id) return Fail(Wrap(owner_id.error(), "failed to query mailbox"));
  const bool owner = *owner_id == user_id;
  if (rows->IsNull(0, 1)) return owner ? ACLRights(std::string(kRightsAlphabet)) : ACLRights();
  ACLRights stored(std::string(rows->Text(0, 1)));
  // The owner may always see and administer the mailbox's list, whatever is stored for him,
  // so that a list that leaves him out can be mended.
  return owner ? stored.Union(ACLRights(std::string(kOwnerRights))) : stored;
}

// ---- identifiers ----

namespace {

// A read of the ids of the tenant's users by one way to name them.
using UserRead = Result<pg::Rows> (*)(const Context&, const ent::Client&, const Uuid&,
                                      std::string_view);

// The id of the one user of the tenant that `read` finds for the value; an error when there
// is none, several, or the query fails.
Result<Uuid> onlyUserBy(const Context& ctx, const ent::Client& client, const Uuid& tenant_id,
                        UserRead read, std::string_view value) {
  auto rows = read(ctx, client, tenant_id, value);
  if (!rows) return Fail(rows.error());
  if (rows->RowCount() == 0) return Fail(ent::MakeNotFound("user"));
  if (rows->RowCount() > 1) return Fail(ent::MakeNotSingular("user"));
  return rows->Id(0, 0);
}

}  // namespace

Result<Uuid> ResolveACLIdentifier(const Context& ctx, const ent::Client& client,
                                  const Uuid& tenant_id, std::string_view identifier) {
  using Kind = UnresolvedIdentifierError::Kind;
  if (identifier == "anyone") {
    return Fail(
        Error::Make<UnresolvedIdentifierError>(Kind::kAnyone, "'anyone' identifier not supported"));
  }
  if (tenant_id.IsNil()) {
    return Fail(Error::New("no tenant context for ACL identifier resolution"));
  }
  for (UserRead read : {&mailboxtx::ReadTenantUserByEmail, &mailboxtx::ReadTenantUserByUsername}) {
    auto id = onlyUserBy(ctx, client, tenant_id, read, identifier);
    if (id) return *id;
    // No user, or two of one name: the next way to name one, else no such user.
    if (!ent::IsNotFound(id.error()) && !ent::IsNotSingular(id.error())) return Fail(id.error());
  }
  if (identifier.starts_with('-')) {
    return Fail(Error::Make<UnresolvedIdentifierError>(Kind::kNegative,
                                                       "negative identifiers not supported"));
  }
  return Fail(Error::Make<UnresolvedIdentifierError>(
      Kind::kNoUser, fmt::format("user not found in tenant: {}", identifier)));
}

// ---- session commands ----

namespace {

Error permissionDenied(std::string text) {
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, imapproto::kResponseCodeNoPerm,
                                 std::move(text));
}

Error adminRequired() { return permissionDenied("Permission denied - admin right required"); }

// The answer to an identifier that names no user: the client's request, not a fault. The
// identifier itself is not echoed, as it may hold any byte.
Error identifierRefusal(const Error& err) {
  using Kind = UnresolvedIdentifierError::Kind;
  const auto* u = err.As<UnresolvedIdentifierError>();
  if (u == nullptr) return Wrap(err, "failed to resolve identifier");
  switch (u->kind()) {
    case Kind::kAnyone:
      return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                     imapproto::kResponseCodeCannot,
                                     "The identifier anyone is not supported: rights are given "
                                     "to users by name or address");
    case Kind::kNegative:
      return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                     imapproto::kResponseCodeCannot,
                                     "Negative rights are not supported");
    case Kind::kNoUser:
      break;
  }
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                 imapproto::kResponseCodeNonExistent,
                                 "No such user to give rights to");
}

// The tenant of the logged-in user; nil when it was not loaded.
Uuid tenantOf(const ent::User& user) {
  auto tenant = user.TenantOrErr();
  return tenant && *tenant ? (*tenant)->ID : Uuid();
}

}  // namespace

Result<imapproto::GetACLData> PostgresSession::GetACL(const std::string& mailbox) {
  OpContext ctx = opCtx();
  if (!user_) return Fail(notAuthenticated());
  auto mb = findMailboxByName(ctx, mailbox);
  if (!mb) return Fail(mb.error());
  ACLManager acl = NewACLManager(backend_->db());
  auto mine = acl.GetMyRights(ctx, user_->ID, (*mb)->ID);
  if (!mine) return Fail(Wrap(mine.error(), "failed to get user rights"));
  if (!mine->HasAdmin() && !mine->HasLookup()) return Fail(permissionDenied("Permission denied"));
  auto entries = acl.GetACL(ctx, (*mb)->ID);
  if (!entries) return Fail(Wrap(entries.error(), "failed to get ACL"));
  imapproto::GetACLData data;
  data.Mailbox = mailbox;
  for (const ACLEntry& e : *entries) {
    data.ACL.push_back(
        imapproto::ACLEntry{e.Identifier, imapproto::RightSet(showRights(e.Rights.String()))});
  }
  return data;
}

Error PostgresSession::changeACL(
    const std::string& mailbox, const imapproto::RightsIdentifier& id,
    std::optional<std::pair<imapproto::RightModification, std::string>> change) {
  OpContext ctx = opCtx();
  if (!user_) return notAuthenticated();
  auto mb = findMailboxByName(ctx, mailbox);
  if (!mb) return mb.error();
  const Uuid mailbox_id = (*mb)->ID, user_id = user_->ID, tenant = tenantOf(*user_);
  // The rights are checked inside the change's transaction, under its lock of the mailbox
  // row, so that they hold for the write; so is the name, so that a mailbox renamed or
  // removed meanwhile is not the one changed.
  return MailboxChangeAnswer(mailboxtx::ChangeRights(
      ctx, backend_->db(), {.id = mailbox_id, .name = (*mb)->Name},
      [&](const ent::Client& txc) -> Result<mailboxtx::RightsChange> {
        ACLManager acl = NewACLManager(txc);
        auto mine = acl.GetMyRights(ctx, user_id, mailbox_id);
        if (!mine) return Fail(Wrap(mine.error(), "failed to get user rights"));
        if (!mine->HasAdmin()) return Fail(adminRequired());
        auto target = ResolveACLIdentifier(ctx, txc, tenant, id);
        if (!target) return Fail(identifierRefusal(target.error()));
        if (!change) return mailboxtx::RightsChange{.user = *target, .rights = ""};
        auto current = acl.GetMyRights(ctx, *target, mailbox_id);
        if (!current) return Fail(Wrap(current.error(), "failed to get current rights"));
        ACLRights next = ApplyRightModification(*current, change->first, change->second);
        return mailboxtx::RightsChange{.user = *target, .rights = next.String()};
      },
      LoggedChangeHooks(logger_)));
}

namespace {

// The rights a client sent, with the two letters older clients use written out ("c" create
// is "k", "d" delete is "xte"; a right the client also named itself is not added twice, so
// that rights read back from GETACL are stored as they were), or BAD for a letter that
// names no right: none is ever dropped silently.
Result<std::string> parseRights(std::string_view given) {
  std::string out;
  const auto expand = [&](std::string_view members) {
    for (char m : members) {
      if (given.find(m) == std::string_view::npos && out.find(m) == std::string::npos) out += m;
    }
  };
  for (char c : given) {
    if (c == 'c') {
      expand("k");
    } else if (c == 'd') {
      expand("xte");
    } else if (kRightsAlphabet.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      std::string text = b > 0x20 && b < 0x7F ? fmt::format("Unknown right \"{}\"", c)
                                              : fmt::format("Unknown right 0x{:02X}", b);
      return Fail(
          imapproto::NewIMAPError(imapproto::StatusResponseType::kBAD, "", std::move(text)));
    }
  }
  return out;
}

}  // namespace

Error PostgresSession::SetACL(const std::string& mailbox, const imapproto::RightsIdentifier& id,
                              imapproto::RightModification mod, const imapproto::RightSet& rights) {
  auto parsed = parseRights(rights.String());
  if (!parsed) return parsed.error();
  return changeACL(mailbox, id, std::pair(mod, std::move(*parsed)));
}

Error PostgresSession::DeleteACL(const std::string& mailbox,
                                 const imapproto::RightsIdentifier& id) {
  return changeACL(mailbox, id, std::nullopt);
}

Result<imapproto::ListRightsData> PostgresSession::ListRights(
    const std::string& mailbox, const imapproto::RightsIdentifier& id) {
  OpContext ctx = opCtx();
  if (!user_) return Fail(notAuthenticated());
  auto mb = findMailboxByName(ctx, mailbox);
  if (!mb) return Fail(mb.error());
  auto mine = NewACLManager(backend_->db()).GetMyRights(ctx, user_->ID, (*mb)->ID);
  if (!mine) return Fail(Wrap(mine.error(), "failed to get user rights"));
  if (!mine->HasAdmin()) return Fail(adminRequired());
  imapproto::ListRightsData data;
  data.Mailbox = mailbox;
  data.Identifier = id;
  // Every right stands alone; the two letters of older clients come last, each standing for
  // the rights it grew into.
  for (char right : kRightsAlphabet) data.OptionalRights.emplace_back(std::string(1, right));
  data.OptionalRights.emplace_back("c");
  data.OptionalRights.emplace_back("d");
  return data;
}

Result<imapproto::MyRightsData> PostgresSession::MyRights(const std::string& mailbox) {
  OpContext ctx = opCtx();
  if (!user_) return Fail(notAuthenticated());
  auto mb = findMailboxByName(ctx, mailbox);
  if (!mb) return Fail(mb.error());
  auto mine = NewACLManager(backend_->db()).GetMyRights(ctx, user_->ID, (*mb)->ID);
  if (!mine) return Fail(Wrap(mine.error(), "failed to get rights"));
  return imapproto::MyRightsData{mailbox, imapproto::RightSet(showRights(mine->String()))};
}

}  // namespace tavro::imap
