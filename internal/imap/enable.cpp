/*
 * Remembers in memory which capability names each connection has switched on, and reads a
 * mailbox's highest modseq from the database. Enabling finds or makes the connection's record in
 * the process-wide registry, then inserts the name there. The two query functions follow the same
 * path but only look up, so asking creates no entry. Records are handed out as shared pointers, so
 * a caller works on one after the registry's lock is released.
 */
#include "internal/imap/enable.h"

#include "internal/mailboxtx/mailbox_reads.h"

namespace tavro::imap {
namespace {

// Changes only ASCII a to z, whatever the locale; other bytes pass through.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The only names the registry records.
bool recordable(std::string_view upper_name) {
  return upper_name == "CONDSTORE" || upper_name == "QRESYNC";
}

bool enabledFor(const std::string& conn_id, std::string_view name) {
  // A connection with no record reads as having nothing enabled.
  auto rec = EnabledCaps().Get(conn_id);
  return rec && rec->IsEnabled(name);
}

}  // namespace

bool EnabledCapabilities::Enable(std::string_view name) {
  WriterLock lk(mu_);
  return capabilities_.insert(upper(name)).second;
}

bool EnabledCapabilities::IsEnabled(std::string_view name) const {
  ReaderLock lk(mu_);
  return capabilities_.contains(upper(name));
}

std::shared_ptr<EnabledCapabilities> ConnectionEnabledCaps::GetOrCreate(
    const std::string& conn_id) {
  WriterLock lk(mu_);
  auto& rec = records_[conn_id];
  // The new key starts with a null pointer, filled before the lock is released so that Get never
  // finds a null entry.
  if (!rec) rec = std::make_shared<EnabledCapabilities>();
  return rec;
}

std::shared_ptr<EnabledCapabilities> ConnectionEnabledCaps::Get(const std::string& conn_id) const {
  ReaderLock lk(mu_);
  auto it = records_.find(conn_id);
  return it == records_.end() ? nullptr : it->second;
}

void ConnectionEnabledCaps::Remove(const std::string& conn_id) {
  WriterLock lk(mu_);
  // A caller still holding the record keeps it alive; an unknown id is a no-op.
  records_.erase(conn_id);
}

ConnectionEnabledCaps& EnabledCaps() {
  static ConnectionEnabledCaps* registry = new ConnectionEnabledCaps();  // lives to the end
  return *registry;
}

std::vector<std::string> ProcessEnableCommand(const std::string& conn_id,
                                              const std::vector<std::string>& caps) {
  auto rec = EnabledCaps().GetOrCreate(conn_id);
  std::vector<std::string> added;
  for (const std::string& c : caps) {
    std::string name = upper(c);
    // The name is tested first, so unsupported ones never reach the record; a repeat fails the
    // insert and is not reported.
    if (recordable(name) && rec->Enable(name)) added.push_back(std::move(name));
  }
  return added;
}

bool IsCondstoreEnabled(const std::string& conn_id) { return enabledFor(conn_id, "CONDSTORE"); }
bool IsQresyncEnabled(const std::string& conn_id) { return enabledFor(conn_id, "QRESYNC"); }

Result<uint64_t> GetHighestModseqForMailbox(const Context& ctx, const ent::Client& db,
                                            const Uuid& mailbox_id) {
  // The mailbox's counter, which an expunge moves on too, so the value never goes down; the
  // rows' largest value covers messages stored without moving it.
  auto rows = mailboxtx::ReadHighestModseq(ctx, db, mailbox_id);
  if (!rows) return Fail(Wrap(rows.error(), "failed to query highest modseq"));
  if (rows->RowCount() == 0) return uint64_t{0};
  auto v = rows->Int(0, 0);
  if (!v) return Fail(Wrap(v.error(), "failed to query highest modseq"));
  // Clamped before the cast, since -1 would otherwise become the largest uint64_t.
  return static_cast<uint64_t>(*v < 0 ? 0 : *v);
}

}  // namespace tavro::imap
