// The QUOTA commands of the session.
#include "internal/imap/quota.h"

#include "internal/imap/session.h"
#include "pkg/ent/client.h"
#include "pkg/ent/errors.h"

namespace tavro::imap {

// Two kinds of failure meet here: the read itself failing, and a read that succeeds but finds no
// row for the user. The root is copied into the answer as given and plays no part in the lookup.
Result<imapserver::QuotaData> PostgresSession::quotaDataForUser(const Context& ctx,
                                                                const std::string& root) const {
  auto row = mailboxtx::ReadUserQuota(ctx, backend_->db(), user_->ID);
  if (!row) return Fail(Wrap(row.error(), "failed to read user quota"));
  if (!*row) return Fail(Wrap(ent::MakeNotFound("user"), "failed to read user quota"));
  imapserver::QuotaData data;
  data.Root = root;
  // The two figures round in opposite directions: 1025 bytes used become 2 units, while a limit of
  // 2047 bytes becomes 1.
  data.Resources[std::string(imapproto::kQuotaResourceStorage)] =
      imapserver::QuotaResource{StorageUsageUnits((*row)->used), StorageLimitUnits((*row)->quota)};
  return data;
}

// Whatever root is named, the figures are those of the logged-in user.
Result<imapserver::QuotaData> PostgresSession::GetQuota(const std::string& root) {
  OpContext ctx = opCtx();
  if (!user_) return Fail(notAuthenticated());
  return quotaDataForUser(ctx, root);
}

// The mailbox only decides whether there is an answer: an unknown name fails before the quota is
// read, and a known one gets the root "".
Result<std::pair<std::vector<std::string>, std::vector<imapserver::QuotaData>>>
PostgresSession::GetQuotaRoot(const std::string& mailbox) {
  OpContext ctx = opCtx();
  if (!user_) return Fail(notAuthenticated());
  auto mb = findMailboxByName(ctx, mailbox);
  if (!mb) return Fail(mb.error());
  auto data = quotaDataForUser(ctx, "");
  if (!data) return Fail(data.error());
  return std::pair(std::vector<std::string>{""}, std::vector<imapserver::QuotaData>{*data});
}

Error PostgresSession::SetQuota(const std::string& root,
                                const std::map<imapproto::QuotaResourceType, int64_t>& limits) {
  // The root is checked before the limits, so a foreign root is refused even with an empty list.
  if (!user_) return notAuthenticated();
  // A user has one quota root, "": any other name is nobody's root this user may change
  // (another user's address least of all).
  if (!root.empty()) {
    return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                   imapproto::kResponseCodeNonExistent, "No such quota root");
  }
  auto it = limits.find(std::string(imapproto::kQuotaResourceStorage));
  // A list without STORAGE succeeds and leaves the stored quota as it was.
  if (it == limits.end()) return Error();
  std::optional<int64_t> bytes = StorageLimitBytes(it->second);
  // 9007199254740992 units would be 2^63 bytes, one more than int64_t holds.
  if (!bytes) {
    return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "", "Quota limit too large");
  }
  return SetQuotaForUser(*backend_, user_->ID, *bytes);
}

Error SetQuotaForUser(const PostgresBackend& backend, const Uuid& user_id, int64_t bytes) {
  OpContext ctx = backend.opCtx();
  auto saved = backend.db().User().UpdateOneID(user_id).SetStorageQuota(bytes).Save(ctx);
  if (saved) return Error();
  // A missing user gets a fixed message; other failures keep their cause in the wrapped error.
  if (ent::IsNotFound(saved.error())) return Error::New("user not found");
  return Wrap(saved.error(), "failed to update quota");
}

}  // namespace tavro::imap
