// The read of what SORT and THREAD order messages by: the Date, the subject and the
// identifiers a thread is linked through, of the chosen messages of one mailbox. Only these
// columns are read, along the mailbox's (mailbox, uid) index, many rows to a statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "pkg/ent/client.h"

namespace tavro::mailboxtx {

// Groups of key columns, combined with |. The uid is always read.
enum OrderColumns : unsigned {
  kOrderDate = 1u << 0,       // date
  kOrderSubject = 1u << 1,    // subject
  kOrderThreading = 1u << 2,  // message_id, in_reply_to, references
};

// One message's keys; columns not read keep their zero values.
struct OrderKeys {
  int64_t uid = 0;
  SysTime date{};
  std::string subject;
  std::string message_id, in_reply_to;
  std::vector<std::string> references;
};

// The messages a read takes per statement: a page of keys is a few dozen bytes a message.
inline constexpr size_t kOrderKeysPage = 10000;

// Reads the keys of the mailbox's messages of `uids` (ascending) that still exist, ascending
// by UID, kOrderKeysPage UIDs per statement, and hands each page to `page` before the next
// is read; an error of page ends the read and is returned. A page whose UIDs lie close
// together is read as the UID range from its first to its last (the rows between that it
// does not name are dropped), a scattered one by its list.
// Error: "failed to query messages: %w".
Error ForEachOrderKeys(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                       std::span<const int64_t> uids, unsigned columns,
                       const std::function<Error(std::vector<OrderKeys>& page)>& page);

}  // namespace tavro::mailboxtx
