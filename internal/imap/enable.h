// ENABLE bookkeeping for CONDSTORE and QRESYNC, the highest modification sequence of a
// mailbox, and the expunge records.
//
// One ConnectionEnabledCaps exists in the process: for each connection (the session's
// connID) the set of CONDSTORE / QRESYNC names it switched on. Names are stored upper-cased
// and only ever added; the session's Close removes the entry. The registry's lock and a
// record's lock are never held together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "pkg/ent/client.h"

namespace tavro::imap {

class EnabledCapabilities {
 public:
  // True when the (upper-cased) name was new and is now recorded.
  bool Enable(std::string_view name);
  bool IsEnabled(std::string_view name) const;

 private:
  mutable SharedMutex mu_;
  std::set<std::string> capabilities_ TAVRO_GUARDED_BY(mu_);
};

class ConnectionEnabledCaps {
 public:
  // The connection's record, made empty when missing.
  std::shared_ptr<EnabledCapabilities> GetOrCreate(const std::string& conn_id);
  // The connection's record, or null.
  std::shared_ptr<EnabledCapabilities> Get(const std::string& conn_id) const;
  void Remove(const std::string& conn_id);

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<EnabledCapabilities>> records_ TAVRO_GUARDED_BY(mu_);
};

// The process-wide registry.
ConnectionEnabledCaps& EnabledCaps();

// Records those of `caps` that are CONDSTORE or QRESYNC (any letter case) for the
// connection, creating its entry in any case; gives the names newly enabled, upper-cased,
// in the order given.
std::vector<std::string> ProcessEnableCommand(const std::string& conn_id,
                                              const std::vector<std::string>& caps);
bool IsCondstoreEnabled(const std::string& conn_id);
bool IsQresyncEnabled(const std::string& conn_id);

// The largest modseq among the messages the mailbox holds now; 0 when it holds none.
// Error: "failed to query highest modseq: %w".
Result<uint64_t> GetHighestModseqForMailbox(const Context& ctx, const ent::Client& db,
                                            const Uuid& mailbox_id);

}  // namespace tavro::imap
