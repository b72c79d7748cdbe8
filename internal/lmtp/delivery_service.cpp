#include "internal/lmtp/delivery_service.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/mailboxprov/mailboxprov.h"
#include "internal/mailboxtx/mailboxtx.h"
#include "internal/mailboxtx/run_tx.h"
#include "internal/search/extractor.h"
#include "pkg/ent/domain/domain.h"
#include "pkg/ent/errors.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/user/user.h"
#include "pkg/mail/address.h"
#include "pkg/mail/charset.h"
#include "pkg/mail/date.h"
#include "pkg/mail/encoded_word.h"
#include "pkg/mail/text.h"

namespace tavro::lmtp {
namespace {

// How long the look for the record after a COMMIT of unknown outcome may take.
constexpr auto kCommitCheckTimeout = std::chrono::seconds(10);

// The credit inside the transaction left the user above the quota.
class OverQuotaError : public ErrorNode {
 public:
  explicit OverQuotaError(std::string recipient) : recipient_(std::move(recipient)) {}
  std::string Text() const override { return "recipient " + recipient_ + " over quota"; }

 private:
  std::string recipient_;
};

std::string normalize(std::string_view address) {
  return mail::AsciiLowerCopy(mail::TrimAscii(address));
}

// A quota of zero or less means no limit; a negative usage counts as zero.
bool overQuota(int64_t quota, int64_t used_before, int64_t size) {
  return quota > 0 && quota < std::max<int64_t>(used_before, 0) + size;
}

bool sameTenant(const ent::Domain& domain, const ent::User& user) {
  auto dt = domain.TenantOrErr();
  auto ut = user.TenantOrErr();
  return dt && ut && *dt && *ut && (*dt)->ID == (*ut)->ID;
}

// The user, its domain and its tenant are all active (both records of one tenant, loaded).
bool active(const ent::Domain& domain, const ent::User& user) {
  auto tenant = user.TenantOrErr();
  return domain.Active && user.Active && tenant && *tenant && (*tenant)->Active;
}

}  // namespace

Result<std::pair<std::string, std::string>> parseEmailAddress(std::string_view address) {
  std::string text = normalize(address);
  std::string_view s = text;
  if (s.starts_with('<')) s.remove_prefix(1);
  if (s.ends_with('>')) s.remove_suffix(1);
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) {
    return Fail(Errorf("invalid email address: {}", s));
  }
  return std::pair<std::string, std::string>(s.substr(0, at), s.substr(at + 1));
}

struct PostgresDelivery::Recipient {
  std::string address;  // R: trimmed, lower-case
  std::string domain;
  std::shared_ptr<ent::User> user;
};

PostgresDelivery::PostgresDelivery(ent::Client db, std::shared_ptr<storage::Storage> storage,
                                   std::shared_ptr<search::IndexRunner> indexer,
                                   std::shared_ptr<utils::Logger> logger)
    : db_(std::move(db)),
      storage_(std::move(storage)),
      logger_(std::move(logger)),
      indexer_(std::move(indexer)) {}

PostgresDelivery::PostgresDelivery(ent::Client db, std::shared_ptr<storage::Storage> storage,
                                   std::shared_ptr<search::Engine> search,
                                   std::shared_ptr<utils::Logger> logger)
    : PostgresDelivery(std::move(db), std::move(storage),
                       std::make_shared<search::IndexRunner>(std::move(search), logger), logger) {}

void PostgresDelivery::SetExistsNotifier(ExistsNotifier notify) {
  notify_exists_ = std::move(notify);
}

void PostgresDelivery::Wait() { (void)indexer_->WaitIdle(Context::Background()); }

Error PostgresDelivery::Wait(const Context& ctx) { return indexer_->WaitIdle(ctx); }

Error PostgresDelivery::ValidateRecipient(const Context& ctx, std::string_view address) {
  const std::string a = normalize(address);
  auto parts = parseEmailAddress(a);
  if (!parts) return Wrap(parts.error(), "invalid address");
  auto notFound = [&] { return Errorf("recipient not found: {}", a); };
  auto domain =
      db_.Domain().Query().Where(ent::domain::NameEQ(parts->second)).WithTenant().Only(ctx);
  if (!domain) {
    if (ent::IsNotFound(domain.error())) return notFound();
    return Error::MakeWrapping<DatabaseError>(domain.error());
  }
  auto user = db_.User().Query().Where(ent::user::EmailEQ(a)).WithTenant().Only(ctx);
  if (!user) {
    if (ent::IsNotFound(user.error())) return notFound();
    return Error::MakeWrapping<DatabaseError>(user.error());
  }
  if (!sameTenant(**domain, **user)) return notFound();
  if (!active(**domain, **user)) return Errorf("recipient inactive: {}", a);
  return Error();
}

DeliveryResult PostgresDelivery::Deliver(const Context& ctx, const DeliveryRequest& req) {
  try {
    return deliver(ctx, req);
  } catch (const std::exception& e) {
    // A fault in one delivery fails that delivery only; the MTA tries again later.
    return DeliveryResult{"", 451, "4.3.0 Internal error", Errorf("delivery fault: {}", e.what())};
  }
}

DeliveryResult PostgresDelivery::deliver(const Context& ctx, const DeliveryRequest& req) {
  auto fail = [](int code, std::string message, Error err) {
    return DeliveryResult{"", code, std::move(message), std::move(err)};
  };
  const std::string rcpt = normalize(req.to);
  const int64_t size = static_cast<int64_t>(req.data.size());

  // 1-4: the recipient's domain and user, in one tenant.
  auto parts = parseEmailAddress(rcpt);
  if (!parts) return fail(550, "5.1.1 Invalid recipient address", parts.error());
  const std::string& domain_name = parts->second;
  auto domain = db_.Domain().Query().Where(ent::domain::NameEQ(domain_name)).WithTenant().Only(ctx);
  if (!domain) {
    if (ent::IsNotFound(domain.error())) {
      return fail(550, "5.1.1 User not found", Errorf("domain not found: {}", domain_name));
    }
    return fail(451, "4.3.0 Temporary lookup failure, try again later",
                Wrapf(domain.error(), "domain lookup failed for {}", domain_name));
  }
  auto found = db_.User().Query().Where(ent::user::EmailEQ(rcpt)).WithTenant().Only(ctx);
  if (!found) {
    if (ent::IsNotFound(found.error())) return fail(550, "5.1.1 User not found", found.error());
    return fail(451, "4.3.0 Temporary lookup failure, try again later",
                Wrapf(found.error(), "user lookup failed for {}", rcpt));
  }
  const ent::User& user = **found;
  if (!sameTenant(**domain, user)) {
    return fail(550, "5.1.1 User not found",
                Errorf("recipient {} not in tenant owning domain {}", rcpt, domain_name));
  }
  // Checked again here: the account may have been switched off since RCPT.
  if (!active(**domain, user)) {
    return fail(550, "5.1.1 User not found", Errorf("recipient inactive: {}", rcpt));
  }

  // 5: quota as read; checked again inside the transaction against the credited usage.
  auto overQuotaResult = [&] {
    return fail(552, "5.2.2 Mailbox over quota", Error::Make<OverQuotaError>(rcpt));
  };
  if (overQuota(user.StorageQuota, user.StorageUsed, size)) return overQuotaResult();

  // 6: the INBOX, outside any transaction.
  auto inbox = mailboxprov::EnsureInbox(ctx, db_.Mailbox(), user.ID);
  if (!inbox) return fail(451, "4.3.0 Internal error", inbox.error());
  const Uuid inbox_id = (*inbox)->ID;

  // 7-8: header data; a header that cannot be parsed does not stop the delivery.
  auto parsed = mail::ParseMessage(req.data);
  if (!parsed) {
    logger_->Warn("Failed to parse message, delivering anyway", {utils::Err(parsed.error())});
  }
  const MessageMetadata md = extractMetadata(parsed ? &*parsed : nullptr, req.data);

  // 9-10: the file, durable before any row points at it.
  const Uuid message_id = Uuid::NewV4();
  const std::string key = storage::MessageKey(user.ID, inbox_id, message_id);
  if (Error e = storage_->Put(key, req.data)) return fail(451, "4.3.0 Storage error", e);

  // 11-14: one transaction: INBOX row, then user row locked; slot, credit, quota, record.
  mailboxtx::Slot slot;
  mailboxtx::TxPlan plan{
      .mailboxes = {inbox_id},
      .user = user.ID,
      .on_rollback_error =
          [this](const Error& e) {
            logger_->Warn("LMTP delivery: transaction rollback failed", {utils::Err(e)});
          },
  };
  auto tell = [&] {
    if (notify_exists_)
      notify_exists_(inbox_id, static_cast<uint32_t>(slot.MessagesCount), slot.UID);
  };
  plan.after_commit = tell;
  plan.order = order_;
  Error err = mailboxtx::RunTx(ctx, db_, plan, [&](ent::Tx& tx) -> Error {
    auto s = mailboxtx::ReserveSlot(ctx, tx, inbox_id, 1, 1, 1, size);
    if (!s) return s.error();
    if (size != 0 && overQuota(s->OwnerStorageQuota, s->OwnerStorageUsed - size, size)) {
      return Error::Make<OverQuotaError>(rcpt);
    }
    auto create = tx.Message().Create();
    create.SetID(message_id)
        .SetUID(s->UID)
        .SetModseq(s->Modseq)
        .SetSize(size)
        .SetStorageLocation(key)
        .SetMailboxID(inbox_id)
        .SetSearchLanguage("simple");
    search::SetHeaderColumns(create, md, md.Date);
    if (auto saved = create.Save(ctx); !saved) return saved.error();
    slot = *s;
    return Error();
  });
  if (err.Is<mailboxtx::AmbiguousCommitError>()) {
    auto stored = messageStored(message_id);
    if (!stored) {
      // Nothing is known: keep the file, which a committed record may point at.
      logger_->Warn("LMTP delivery: commit outcome unknown, message file kept",
                    {utils::Err(stored.error()), utils::F("path", key)});
      return fail(451, "4.3.0 Database error", err);
    }
    if (*stored) {
      err = Error();
      tell();  // it did commit, after all
    }
  }
  if (err) {
    cleanupBody(key);
    if (err.Is<OverQuotaError>()) return overQuotaResult();
    return fail(451, "4.3.0 Database error", err);
  }

  // 15-18: committed; nothing below can fail the delivery.
  indexer_->Enqueue(std::span(&message_id, 1));
  logger_->Info("Message delivered",
                {utils::F("message_id", message_id.String()), utils::F("recipient", rcpt),
                 utils::F("from", req.from), utils::F("size", size), utils::F("uid", slot.UID)});
  return DeliveryResult{message_id.String(), 250, "2.0.0 OK", Error()};
}

Result<bool> PostgresDelivery::messageStored(const Uuid& message_id) {
  // A context of its own: the operation's may be the one that ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCommitCheckTimeout);
  auto exists = db_.Message().Query().Where(ent::message::IDEQ(message_id)).Exist(ctx);
  cancel();
  return exists;
}

void PostgresDelivery::cleanupBody(const std::string& key) {
  if (Error e = storage_->Delete(key)) {
    logger_->Warn("LMTP delivery: failed to clean up message body after error",
                  {utils::Err(e), utils::F("path", key)});
  }
}

std::shared_ptr<PostgresDelivery> NewPostgresDelivery(ent::Client db,
                                                      std::shared_ptr<storage::Storage> storage,
                                                      std::shared_ptr<search::Engine> search,
                                                      std::shared_ptr<utils::Logger> logger) {
  return std::make_shared<PostgresDelivery>(std::move(db), std::move(storage), std::move(search),
                                            std::move(logger));
}

}  // namespace tavro::lmtp
