// What an LMTP session needs of the delivery service: a recipient check at RCPT and the
// storage of one message for its recipients at DATA.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/storage/storage.h"

namespace tavro::lmtp {

// One recipient's delivery.
struct DeliveryRequest {
  // Reverse-path of the transaction, lower-case; empty for the null reverse-path.
  std::string from;
  // One recipient address, lower-case, without angle brackets.
  std::string to;
  // The whole message after dot-unstuffing, line ends as sent. The same bytes are passed
  // for every recipient of one DATA; they stay valid only during the Deliver call.
  std::string_view data;
  // Argument of the session's last LHLO.
  std::string client_name;
  // The client's address in text form.
  std::string remote_addr;
  // A body the session spooled (see DeliveryService::SpoolFile): data is its view, and the
  // delivery commits it as the message's file, once, instead of writing data.
  storage::PendingFile* file = nullptr;
};

// Outcome for one recipient.
struct DeliveryResult {
  // On success the new message record's identifier (canonical UUID text); empty otherwise.
  std::string message_id;
  // LMTP reply code for this recipient (250, 451, 550 or 552).
  int code = 0;
  // Reply text, beginning with an enhanced status code.
  std::string message;
  // Null on success; the cause of every failure (logged by the session).
  Error error;
};

// Kind of a recipient check that failed because the records could not be read, text
// "database error". The session answers it with a temporary failure instead of "user not
// found"; services wrap the cause with Error::MakeWrapping<DatabaseError>(cause).
class DatabaseError : public ErrorNode {
 public:
  std::string Text() const override { return "database error"; }
};

// Called by every session at once: implementations must be thread-safe.
class DeliveryService {
 public:
  virtual ~DeliveryService() = default;
  // Null when the address can receive mail.
  virtual Error ValidateRecipient(const Context& ctx, std::string_view address) = 0;
  // A pending file for a DATA body too large to keep in memory, written as it arrives and
  // handed over in DeliveryRequest::file. Null (the default): the body stays in memory.
  virtual Result<std::unique_ptr<storage::PendingFile>> SpoolFile() {
    return std::unique_ptr<storage::PendingFile>();
  }
  // Stores the message for req.to; every failure is reported in the result.
  virtual DeliveryResult Deliver(const Context& ctx, const DeliveryRequest& req) = 0;
  // Stores the message for each of the recipients (req.to is not read): one result per
  // recipient, in their order. By default one Deliver per recipient.
  virtual std::vector<DeliveryResult> DeliverAll(const Context& ctx, const DeliveryRequest& req,
                                                 std::span<const std::string> recipients) {
    std::vector<DeliveryResult> out;
    out.reserve(recipients.size());
    DeliveryRequest one = req;
    for (const std::string& to : recipients) {
      one.to = to;
      out.push_back(Deliver(ctx, one));
    }
    return out;
  }
};

}  // namespace tavro::lmtp
