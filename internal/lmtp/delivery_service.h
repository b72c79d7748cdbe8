// PostgresDelivery: the delivery service over the database records, the message files and
// the search engine.
//
// A recipient is valid when its domain row and its user row exist (names compared with the
// lower-cased address exactly as stored) and belong to one tenant. A delivery looks all its
// recipients up in one statement, parses the message once, and hands it to the message
// store: one file for all recipients, then one transaction (mailboxtx::RunTx: the INBOX rows,
// then the user rows locked) that checks each recipient's quota against its locked row,
// reserves each INBOX's next UID, credits storage_used and creates the records. A
// transaction that fails removes the file again, unless its COMMIT failed in a way that
// leaves the outcome open and a look on a fresh connection finds the records: then the
// delivery succeeded.
// Right after the commit its record (each INBOX's new UID) reaches the subscribers of the
// commit order (SetCommitOrder), and the new records are queued on the indexing runner.
//
// Thread-safe: any number of sessions call ValidateRecipient and Deliver at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"
#include "internal/lmtp/delivery.h"
#include "internal/mailboxtx/message_store.h"
#include "internal/mailboxtx/run_tx.h"
#include "internal/search/engine.h"
#include "internal/search/index_runner.h"
#include "internal/search/message_metadata.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"
#include "pkg/utils/logger.h"

namespace tavro::lmtp {

// The header data of one message, as the message record's columns take it: the one
// extraction shared with IMAP APPEND.
using MessageMetadata = search::MessageMetadata;

// The address trimmed and lower-cased, one leading "<" and one trailing ">" removed, split
// at the first "@" into local part and domain (both non-empty). Error:
// "invalid email address: %s".
Result<std::pair<std::string, std::string>> parseEmailAddress(std::string_view address);

class PostgresDelivery : public DeliveryService {
 public:
  // `db` is shared with the rest of the process; `storage` receives the message files;
  // delivered messages are indexed by a runner of the service's own over `search` (the
  // no-op engine indexes nothing). No commit order.
  PostgresDelivery(ent::Client db, std::shared_ptr<storage::Storage> storage,
                   std::shared_ptr<search::Engine> search,
                   const std::shared_ptr<utils::Logger>& logger);
  ~PostgresDelivery() override = default;
  PostgresDelivery(const PostgresDelivery&) = delete;
  PostgresDelivery& operator=(const PostgresDelivery&) = delete;

  // The order shared with the IMAP sessions: right after each committed delivery its
  // subscribers are given its record (each INBOX's new UID and the modification sequence
  // its row was stored with), in the order the deliveries committed. Call it before the
  // first delivery; without one nobody is told.
  void SetCommitOrder(mailboxtx::CommitOrder* order) { order_ = order; }

  // Null when the address can receive mail. Errors: "invalid address: %w", a DatabaseError
  // ("database error: %w") when a lookup failed, "recipient not found: %s".
  Error ValidateRecipient(const Context& ctx, std::string_view address) override;
  // A temporary file in the storage's spool folder ("spool"), renamed into the message's
  // folder when the delivery stores it.
  Result<std::unique_ptr<storage::PendingFile>> SpoolFile() override;
  // Codes 250, 451, 550 and 552 with the reply texts of the delivery table.
  DeliveryResult Deliver(const Context& ctx, const DeliveryRequest& req) override;
  // The same for every recipient at once: one look-up, one parse, one file and one
  // transaction; a recipient over quota gets its 552 while the others are stored.
  std::vector<DeliveryResult> DeliverAll(const Context& ctx, const DeliveryRequest& req,
                                         std::span<const std::string> recipients) override;

  // Blocks until the indexing runner has nothing queued or in progress.
  void Wait();

 private:
  struct Recipient;

  // The addresses' domains and users with their tenants and INBOXes, in one statement; an
  // entry per address, in their order.
  Result<std::vector<Recipient>> lookup(const Context& ctx, std::span<const std::string> addresses);
  std::vector<DeliveryResult> deliver(const Context& ctx, const DeliveryRequest& req,
                                      std::span<const std::string> recipients);
  // The steps of a delivery: every recipient's answer when the look-up failed; the answer
  // for a recipient that cannot take the message (nullopt when it can); the recipient's
  // INBOX, made when it has none; the header data from the one parse of the message; the
  // store's hooks (the commit order, the warnings logged);
  // a stored row's answer.
  static std::vector<DeliveryResult> lookupFailed(std::span<const std::string> recipients,
                                                  const Error& err);
  static std::optional<DeliveryResult> refusal(const Recipient& r, int64_t size);
  Result<Uuid> inboxOf(const Context& ctx, const Recipient& r) const;
  MessageMetadata metadataOf(std::string_view data) const;
  mailboxtx::StoreHooks storeHooks() const;
  DeliveryResult answer(const Error& err, const mailboxtx::Placement& p, const std::string& rcpt,
                        std::string_view from, int64_t size) const;

  const ent::Client db_;
  const std::shared_ptr<storage::Storage> storage_;
  const std::shared_ptr<utils::Logger> logger_;
  const std::shared_ptr<search::IndexRunner> indexer_;
  const mailboxtx::MessageStore store_;
  mailboxtx::CommitOrder* order_ = nullptr;
};

}  // namespace tavro::lmtp
