/*
 * Delivers a message to the INBOX of each recipient that can take it. DeliverAll guards deliver,
 * which reads all recipients through lookup, sets aside those that refusal turns down, finds the
 * INBOX of the others, and has store_ write one file and all their rows in one transaction; answer
 * then turns the outcome into a reply for each row. ValidateRecipient uses the same lookup at
 * RCPT, but nothing is kept from it, so DATA judges every recipient again. Results stay tied to
 * recipients by position throughout.
 */
#include "internal/lmtp/delivery_service.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "internal/mailboxprov/mailboxprov.h"
#include "internal/mailboxtx/quota.h"
#include "pkg/ent/errors.h"
#include "pkg/mail/entity.h"
#include "pkg/mail/text.h"
#include "pkg/pg/param.h"

namespace tavro::lmtp {
namespace {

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

DeliveryResult failure(int code, std::string message, Error err) {
  return DeliveryResult{"", code, std::move(message), std::move(err)};
}

// One answer for both quota checks: the early one in refusal, on figures read before the
// transaction, and the one in answer, on what the transaction found.
DeliveryResult overQuota(const std::string& rcpt) {
  return failure(552, "5.2.2 Mailbox over quota", Error::Make<OverQuotaError>(rcpt));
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

// What lookup found for one address. user_id, the quota figures and inbox may be used only when
// state is kValid; domain stays empty for kInvalid.
struct PostgresDelivery::Recipient {
  enum State { kInvalid, kLookupFailed, kNoDomain, kNoUser, kOtherTenant, kInactive, kValid };
  std::string address;  // trimmed, lower-case
  std::string domain;
  State state = kNoDomain;
  Error error;  // kInvalid, kLookupFailed: the cause
  Uuid user_id;
  int64_t storage_quota = 0, storage_used = 0;  // as read
  std::optional<Uuid> inbox;                    // the user's INBOX when there is exactly one
};

// db_, storage_ and indexer_ are read to build store_, and members are initialised in the order of
// their declaration, so the class must declare these three before store_.
PostgresDelivery::PostgresDelivery(ent::Client db, std::shared_ptr<storage::Storage> storage,
                                   std::shared_ptr<search::Engine> search,
                                   const std::shared_ptr<utils::Logger>& logger)
    : db_(std::move(db)),
      storage_(std::move(storage)),
      logger_(logger),
      indexer_(std::make_shared<search::IndexRunner>(std::move(search), logger)),
      store_(db_, storage_, indexer_) {}

// Waits under the background context, so no caller's deadline or cancellation cuts it short, and
// drops the result.
void PostgresDelivery::Wait() { (void)indexer_->WaitIdle(Context::Background()); }

// Gives one Recipient per address, in the order of the addresses. What is wrong with a single
// address goes into its state; the call itself fails only when the query fails or a row cannot be
// read.
Result<std::vector<PostgresDelivery::Recipient>> PostgresDelivery::lookup(
    const Context& ctx, std::span<const std::string> addresses) {
  std::vector<Recipient> out(addresses.size());
  std::vector<std::string> emails, domains;
  // The position in out of each address sent to the database, needed because invalid addresses are
  // left out of the query: for {"bad", "a@x"} emails holds one entry and index holds 1, so the row
  // that comes back fills out[1].
  std::vector<int64_t> index;
  for (size_t i = 0; i < addresses.size(); i++) {
    Recipient& r = out[i];
    r.address = normalize(addresses[i]);
    auto parts = parseEmailAddress(r.address);
    if (!parts) {
      r.state = Recipient::kInvalid;
      r.error = parts.error();
      continue;
    }
    r.domain = parts->second;
    emails.push_back(r.address);
    domains.push_back(r.domain);
    index.push_back(static_cast<int64_t>(i));
  }
  if (emails.empty()) return out;
  // The domain, the user, the user's tenant and INBOX of every address in one statement. A
  // user with no INBOX or more than one has none here: EnsureInbox makes it or reports it.
  // One address (the common delivery) binds its values as they are: the database then keeps
  // one plan for the statement, where arrays of a length it cannot know have it plan the
  // statement anew for every delivery.
  static const std::string kLookup =
      R"(SELECT r."i", d."id" IS NOT NULL, u."id", u."storage_quota", u."storage_used",
                COALESCE(d."tenant_domains" = u."tenant_users", false),
                COALESCE(d."active" AND u."active" AND t."active", false),
                (SELECT CASE WHEN count(*) = 1 THEN (array_agg(m."id"))[1] END
                   FROM "mailboxes" AS m
                   WHERE m."user_mailboxes" = u."id" AND m."name" = 'INBOX')
         FROM {} AS r("email", "domain", "i")
         LEFT JOIN "domains" AS d ON d."name" = r."domain"
         LEFT JOIN "users" AS u ON u."email" = r."email"
         LEFT JOIN "tenants" AS t ON t."id" = u."tenant_users"
         ORDER BY r."i")";
  // fmt::runtime is needed because kLookup is a std::string, not a format string known to the
  // compiler. Any other brace added to the SQL would be read as part of a format field.
  static const std::string kOne =
      fmt::format(fmt::runtime(kLookup), R"((VALUES ($1::text, $2::text, $3::bigint)))");
  static const std::string kMany =
      fmt::format(fmt::runtime(kLookup), R"(unnest($1::text[], $2::text[], $3::bigint[]))");
  const bool one = emails.size() == 1;
  const std::vector<pg::Param> params =
      one ? std::vector<pg::Param>{pg::Param::Text(emails.front()),
                                   pg::Param::Text(domains.front()), pg::Param::Int(index.front())}
          : std::vector<pg::Param>{pg::Param::TextArray(emails), pg::Param::TextArray(domains),
                                   pg::Param::IntArray(index)};
  auto rows = db_.config().driver->Exec(ctx, one ? kOne : kMany, params);
  if (!rows) return Fail(rows.error());
  std::vector<int> seen(addresses.size(), 0);
  for (int row = 0; row < rows->RowCount(); row++) {
    // Columns 1, 5 and 6 hold a boolean even where a LEFT JOIN matched nothing, thanks to IS NOT
    // NULL and COALESCE, so failing to read one fails the lookup. The user's columns may be NULL
    // and are read further down, once a user is known to exist.
    auto i = rows->Int(row, 0);
    auto has_domain = rows->Bool(row, 1);
    auto same_tenant = rows->Bool(row, 5);
    auto active = rows->Bool(row, 6);
    if (!i || !has_domain || !same_tenant || !active || *i < 0 ||
        *i >= static_cast<int64_t>(out.size())) {
      return Fail(Error::New("unreadable recipient row"));
    }
    Recipient& r = out[static_cast<size_t>(*i)];
    // The joins give one row per match, so two domain rows with one user make two rows with the
    // same i. The second overrides the state set by the first, even kValid, and the recipient gets
    // a temporary failure.
    if (++seen[static_cast<size_t>(*i)] > 1) {
      // Two domain or user rows of one name: nothing says which one is meant.
      r.state = Recipient::kLookupFailed;
      r.error = Errorf("ambiguous records for {}", r.address);
      continue;
    }
    // The order of these tests matters: same_tenant and active are false for a missing domain or
    // user as well, so testing them earlier would report an unknown user as one of another tenant.
    if (!*has_domain) {
      r.state = Recipient::kNoDomain;
    } else if (rows->IsNull(row, 2)) {
      r.state = Recipient::kNoUser;
    } else if (!*same_tenant) {
      r.state = Recipient::kOtherTenant;
    } else if (!*active) {
      r.state = Recipient::kInactive;
    } else {
      auto id = rows->Id(row, 2);
      auto quota = rows->Int(row, 3);
      auto used = rows->Int(row, 4);
      if (!id || !quota || !used) return Fail(Error::New("unreadable recipient row"));
      r.state = Recipient::kValid;
      r.user_id = *id;
      r.storage_quota = *quota;
      r.storage_used = *used;
      if (!rows->IsNull(row, 7)) {
        auto inbox = rows->Id(row, 7);
        if (!inbox) return Fail(Error::New("unreadable recipient row"));
        r.inbox = *inbox;
      }
    }
  }
  return out;
}

// Unreadable or ambiguous records come back as DatabaseError, which the session answers with a
// temporary failure, so the sender is not told that the user does not exist.
Error PostgresDelivery::ValidateRecipient(const Context& ctx, std::string_view address) {
  const std::string a = normalize(address);
  auto found = lookup(ctx, std::span(&a, 1));
  if (!found) return Error::MakeWrapping<DatabaseError>(found.error());
  const Recipient& r = found->front();
  // The default branch takes kNoDomain, kNoUser and kOtherTenant together, so the error does not
  // tell an address of another tenant from one that does not exist.
  switch (r.state) {
    case Recipient::kValid:
      return Error();
    case Recipient::kInvalid:
      return Wrap(r.error, "invalid address");
    case Recipient::kLookupFailed:
      return Error::MakeWrapping<DatabaseError>(r.error);
    case Recipient::kInactive:
      return Errorf("recipient inactive: {}", a);
    default:
      return Errorf("recipient not found: {}", a);
  }
}

// The file comes from the same storage_ that store_ was built with, which lets Store commit it as
// the message's file.
Result<std::unique_ptr<storage::PendingFile>> PostgresDelivery::SpoolFile() {
  return storage_->Create("spool/lmtp");
}

// front() relies on DeliverAll giving one result per recipient on every path, its catch included.
DeliveryResult PostgresDelivery::Deliver(const Context& ctx, const DeliveryRequest& req) {
  return DeliverAll(ctx, req, std::span(&req.to, 1)).front();
}

std::vector<DeliveryResult> PostgresDelivery::DeliverAll(const Context& ctx,
                                                         const DeliveryRequest& req,
                                                         std::span<const std::string> recipients) {
  try {
    return deliver(ctx, req, recipients);
  } catch (const std::exception& e) {
    // A fault fails this delivery only; the MTA tries again later.
    return std::vector<DeliveryResult>(
        recipients.size(),
        DeliveryResult{"", 451, "4.3.0 Internal error", Errorf("delivery fault: {}", e.what())});
  }
}

// The recipients' domains, users and tenants are read at once; each recipient that can
// take the message gets a row in its INBOX; the message is parsed once; one file and one
// transaction store every row; then each recipient is answered.
std::vector<DeliveryResult> PostgresDelivery::deliver(const Context& ctx,
                                                      const DeliveryRequest& req,
                                                      std::span<const std::string> recipients) {
  if (recipients.empty()) return {};
  // The size of the whole message, used for each recipient's quota check and logged on delivery.
  const int64_t size =
      req.file != nullptr ? req.file->Size() : static_cast<int64_t>(req.data.size());
  auto found = lookup(ctx, recipients);
  if (!found) return lookupFailed(recipients, found.error());

  std::vector<DeliveryResult> results(recipients.size());
  std::vector<mailboxtx::Placement> rows;
  // With three recipients of which the second is refused, rows has two entries and row_of is {0,
  // 2}: the outcome of rows[1] goes to results[2], while results[1] already holds the refusal.
  std::vector<size_t> row_of;  // the recipient of each row
  for (size_t i = 0; i < recipients.size(); i++) {
    const Recipient& r = (*found)[i];
    if (auto refused = refusal(r, size)) {
      results[i] = std::move(*refused);
      continue;
    }
    // A failure here costs this recipient alone a 451; the others still get their rows.
    auto inbox = inboxOf(ctx, r);
    if (!inbox) {
      results[i] = failure(451, "4.3.0 Internal error", inbox.error());
      continue;
    }
    rows.push_back(mailboxtx::Placement{
        .user_id = r.user_id, .mailbox_id = *inbox, .record_id = Uuid::NewV4(), .unseen = 1});
    row_of.push_back(i);
  }
  // Nothing is parsed or stored when everyone was refused, and rows.front() below needs at least
  // one row.
  if (rows.empty()) return results;

  // message keeps a pointer to md, so md must live until Store returns. With a spooled file, data
  // is a view of that file: it is parsed here, but bytes is left empty so that the body is not
  // written a second time.
  const MessageMetadata md = metadataOf(req.data);
  // One file, named after the first row, and one transaction for every row.
  const mailboxtx::NewMessage message{.bytes = req.file != nullptr ? std::string_view() : req.data,
                                      .file = req.file,
                                      .metadata = &md,
                                      .fallback_date = md.Date,
                                      .file_id = rows.front().record_id};
  // Store also writes into rows: answer reads over_quota and slot, which are not set here. err is
  // common to all rows because they share the transaction, while over_quota differs from row to
  // row.
  const Error err = store_.Store(ctx, message, rows, storeHooks());
  for (size_t k = 0; k < rows.size(); k++) {
    results[row_of[k]] = answer(err, rows[k], (*found)[row_of[k]].address, req.from, size);
  }
  return results;
}

// Answers everyone with 451 when the query as a whole failed, so that the MTA tries again instead
// of returning the mail.
std::vector<DeliveryResult> PostgresDelivery::lookupFailed(std::span<const std::string> recipients,
                                                           const Error& err) {
  std::vector<DeliveryResult> results;
  results.reserve(recipients.size());
  for (const std::string& rcpt : recipients) {
    results.push_back(failure(451, "4.3.0 Temporary lookup failure, try again later",
                              Wrapf(err, "user lookup failed for {}", normalize(rcpt))));
  }
  return results;
}

// nullopt means the delivery goes on. An unknown domain, an unknown user, another tenant's user
// and an inactive account share one reply text, and what sets them apart goes into the error,
// which the session logs. Only unreadable records get a 451, as another try may succeed.
std::optional<DeliveryResult> PostgresDelivery::refusal(const Recipient& r, int64_t size) {
  switch (r.state) {
    case Recipient::kInvalid:
      return failure(550, "5.1.1 Invalid recipient address", r.error);
    case Recipient::kLookupFailed:
      return failure(451, "4.3.0 Temporary lookup failure, try again later",
                     Wrapf(r.error, "user lookup failed for {}", r.address));
    case Recipient::kNoDomain:
      return failure(550, "5.1.1 User not found", Errorf("domain not found: {}", r.domain));
    case Recipient::kNoUser:
      return failure(550, "5.1.1 User not found", ent::MakeNotFound("user"));
    case Recipient::kOtherTenant:
      return failure(550, "5.1.1 User not found",
                     Errorf("recipient {} not in tenant owning domain {}", r.address, r.domain));
    case Recipient::kInactive:
      // Checked again here: the account may have been switched off since RCPT.
      return failure(550, "5.1.1 User not found", Errorf("recipient inactive: {}", r.address));
    case Recipient::kValid:
      break;
  }
  // Quota as read; checked again under the transaction's lock of the user row.
  if (mailboxtx::OverQuota(r.storage_quota, r.storage_used, size)) return overQuota(r.address);
  return std::nullopt;
}

// Uses the INBOX that lookup found, which saves a statement in the common case. Otherwise
// EnsureInbox works through db_, before and apart from the transaction that Store runs.
Result<Uuid> PostgresDelivery::inboxOf(const Context& ctx, const Recipient& r) const {
  if (r.inbox) return *r.inbox;
  auto inbox = mailboxprov::EnsureInbox(ctx, db_.Mailbox(), r.user_id);
  if (!inbox) return Fail(inbox.error());
  return (*inbox)->ID;
}

MessageMetadata PostgresDelivery::metadataOf(std::string_view data) const {
  // A header that cannot be parsed does not stop the delivery.
  const mail::Entity message = mail::ParseStructure(data);
  if (message.header_error) {
    logger_->Warn("Failed to parse message, delivering anyway", {utils::Err(message.header_error)});
  }
  return search::ExtractMessageMetadata(message);
}

// The warn hook captures this, so the hooks must not outlive the PostgresDelivery; deliver passes
// them to a single Store call.
mailboxtx::StoreHooks PostgresDelivery::storeHooks() const {
  return mailboxtx::StoreHooks{
      .order = order_,
      .warn =
          [this](mailboxtx::StoreWarning kind, const Error& e, const std::string& key) {
            switch (kind) {
              case mailboxtx::StoreWarning::kRollbackFailed:
                logger_->Warn("LMTP delivery: transaction rollback failed", {utils::Err(e)});
                break;
              // The commit may have gone through, and the rows would then refer to this file, so
              // it stays; the path is logged for someone to check.
              case mailboxtx::StoreWarning::kFileKept:
                logger_->Warn("LMTP delivery: commit outcome unknown, message file kept",
                              {utils::Err(e), utils::F("path", key)});
                break;
              case mailboxtx::StoreWarning::kRemovalFailed:
                logger_->Warn("LMTP delivery: failed to clean up message body after error",
                              {utils::Err(e), utils::F("path", key)});
                break;
            }
          },
  };
}

DeliveryResult PostgresDelivery::answer(const Error& err, const mailboxtx::Placement& p,
                                        const std::string& rcpt, std::string_view from,
                                        int64_t size) const {
  // Must come before the general test, which would report a failed file write as a database error.
  if (err.Is<mailboxtx::FileWriteError>()) return failure(451, "4.3.0 Storage error", err);
  if (err) return failure(451, "4.3.0 Database error", err);
  // Reached only when the transaction succeeded: this recipient gets 552 while others of the same
  // message can still get 250.
  if (p.over_quota) return overQuota(rcpt);
  logger_->Info("Message delivered",
                {utils::F("message_id", p.record_id.String()), utils::F("recipient", rcpt),
                 utils::F("from", from), utils::F("size", size), utils::F("uid", p.slot.UID)});
  // The identifier is the record made for this recipient, so two recipients of one message get
  // different ones even though they share the file.
  return DeliveryResult{p.record_id.String(), 250, "2.0.0 OK", Error()};
}

}  // namespace tavro::lmtp
