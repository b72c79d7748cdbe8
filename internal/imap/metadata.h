// METADATA entries of a tenant: entry-name rules and scopes (pure), and the store that reads
// the rows of the metadata table and checks what is to be written (MetadataStore, made
// afresh per command).
//
// An entry's identity is (tenant, mailbox or none, name, user or none): the logged-in user's
// tenant always, the user only for private names. Server entries have no mailbox; shared
// entries have no user. A row whose value is NULL counts as absent.
//
// Writes of one SETMETADATA are all-or-nothing: every name and value is checked before the
// transaction begins, and the entries are stored by mailboxtx::StoreMetadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "imapproto/status_error.h"
#include "internal/mailboxtx/mailbox_ops.h"
#include "pkg/ent/client.h"

namespace tavro::imap {

// The largest value SETMETADATA stores, in bytes.
inline constexpr int64_t kMaxMetadataValueSize = 65536;
// The longest entry name SETMETADATA stores, in bytes (names are keys of an index).
inline constexpr size_t kMaxMetadataEntryName = 1024;

enum class MetadataScope { kPrivate, kShared };

// Private when the name begins with "/private" (a plain prefix test: "/privatex" is private),
// shared otherwise (names that begin with neither prefix included).
MetadataScope GetMetadataScope(std::string_view entry);

// Null for a valid name: not empty, beginning with "/", without "//", not ending with "/",
// and beginning with "/private" or "/shared". Otherwise "invalid metadata entry name".
Error ValidateMetadataEntry(std::string_view entry);

// Whether `entry` is admitted for the requested names at the depth (0, 1, or -1 for
// infinity): every name at infinity; otherwise a requested name itself, or, for depth 1, a
// requested name followed by "/" and one more level.
bool matchesDepth(std::string_view entry, const std::vector<std::string>& requested, int depth);

// The only code of a METADATA refusal.
inline constexpr std::string_view kMetadataTooBig = "METADATA TOOBIG";

// A refusal that reaches the client as NO [<code>] <message>; its text form is
// "<code>: <message>".
class MetadataError : public imapproto::IMAPError {
 public:
  MetadataError(std::string code, std::string message)
      : IMAPError(imapproto::StatusResponseType::kNO, std::move(code), std::move(message)) {}
  std::string Text() const override { return code() + ": " + text(); }
};

// One entry of a command: for SETMETADATA an absent value removes the entry; for
// GETMETADATA it is written as NIL.
struct MetadataEntry {
  std::string Entry;
  std::optional<std::string> Value;
};

// Options of a lookup: the largest value returned in full (0: no limit) and the depth.
struct MetadataOptions {
  int64_t MaxSize = 0;
  int Depth = 0;
};
inline MetadataOptions DefaultMetadataOptions() { return MetadataOptions{0, -1}; }

struct MetadataStoreConfig {
  int64_t MaxValueSize = kMaxMetadataValueSize;
};
inline MetadataStoreConfig DefaultMetadataStoreConfig() { return {}; }

// Where the entries of one command live: the tenant, the mailbox (none for server entries)
// and the logged-in user (stored only on private entries).
struct MetadataOwner {
  Uuid tenant;
  std::optional<mailboxtx::NamedMailbox> mailbox;  // a write checks its name under its lock
  Uuid user;
};

class MetadataStore {
 public:
  MetadataStore(const ent::Client& client, MetadataStoreConfig config)
      : client_(client), config_(config) {}

  // The requested entries that exist, in request order, each followed by the entries below
  // it within options.Depth levels: invalid names are skipped; a value longer than
  // options.MaxSize (when above 0) comes back absent.
  Result<std::vector<MetadataEntry>> getMetadata(const Context& ctx, const MetadataOwner& owner,
                                                 const std::vector<std::string>& names,
                                                 const MetadataOptions& options) const;
  // Checks every entry (name, NUL bytes, size), then writes all of them in one transaction
  // (mailboxtx::StoreMetadata, whose warnings go to hooks).
  Error setMetadata(const Context& ctx, const MetadataOwner& owner,
                    const std::vector<MetadataEntry>& entries,
                    const mailboxtx::ChangeHooks& hooks = {}) const;
  // The entry's value, none when it does not exist.
  // Error: "failed to look up metadata entry %q: %w" (several rows included).
  Result<std::optional<std::string>> lookupEntry(const Context& ctx, const MetadataOwner& owner,
                                                 std::string_view entry) const;
  // The entries below `name` (its name and "/" begin theirs) within `depth` levels (-1: all),
  // in name order.
  Result<std::vector<MetadataEntry>> entriesBelow(const Context& ctx, const MetadataOwner& owner,
                                                  const std::string& name, int depth) const;

 private:
  Error checkEntry(const MetadataEntry& e) const;

  const ent::Client& client_;
  MetadataStoreConfig config_;
};

inline MetadataStore NewMetadataStore(const ent::Client& client) {
  return MetadataStore(client, DefaultMetadataStoreConfig());
}

}  // namespace tavro::imap
