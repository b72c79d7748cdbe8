#include "internal/mailboxtx/unreferenced_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <vector>

#include "pkg/ent/message/message.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

constexpr auto kCheckDeadline = std::chrono::seconds(30);

}  // namespace

std::vector<std::string> RemoveUnreferencedFiles(const ent::Client& db, storage::Storage& storage,
                                                 std::span<const std::string> keys,
                                                 const FileWarn& warn) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCheckDeadline);
  auto removed = RemoveUnreferencedFiles(ctx, db, storage, keys, warn);
  cancel();
  return removed;
}

std::vector<std::string> RemoveUnreferencedFiles(const Context& ctx, const ent::Client& db,
                                                 storage::Storage& storage,
                                                 std::span<const std::string> keys,
                                                 const FileWarn& warn) {
  std::vector<std::string> removed;
  if (keys.empty()) return removed;
  std::vector<std::string> unique(keys.begin(), keys.end());
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  // One index probe per file: a file that every recipient of a delivery shares is named by
  // many rows, and one of them is enough to keep it.
  namespace m = ent::message;
  static const std::string kNamed =
      fmt::format(R"(SELECT k FROM unnest($1::text[]) AS k WHERE EXISTS
                     (SELECT 1 FROM "{}" WHERE "{}" = k))",
                  m::kTable, m::kFieldStorageLocation);
  const std::vector<pg::Param> params{pg::Param::TextArray(unique)};
  auto rows = db.config().driver->Exec(ctx, kNamed, params);
  if (!rows) {
    // Which files are still named cannot be told: keep them all.
    if (warn) {
      for (const std::string& key : unique) warn(FileWarning::kCheckFailed, rows.error(), key);
    }
    return removed;
  }
  std::set<std::string, std::less<>> named;
  for (int i = 0; i < rows->RowCount(); i++) named.emplace(rows->Text(i, 0));
  for (const std::string& key : unique) {
    if (named.contains(key)) continue;
    if (Error e = storage.Delete(key)) {
      if (warn) warn(FileWarning::kRemovalFailed, e, key);
    } else {
      removed.push_back(key);
    }
  }
  return removed;
}

ReclaimCounts ReclaimLeftoverFiles(const Context& ctx, const ent::Client& db,
                                   storage::Storage& storage, utils::Logger* logger,
                                   const ReclaimOptions& opts) {
  ReclaimCounts counts;
  const FileWarn warn = [logger](FileWarning kind, const Error& err, const std::string& key) {
    if (logger == nullptr) return;
    logger->Warn(kind == FileWarning::kCheckFailed
                     ? "Failed to check whether a leftover message file is named"
                     : "Failed to remove a message file that no message names",
                 {utils::Err(err), utils::F("location", key)});
  };
  std::vector<std::string> batch;
  auto check = [&] {
    for (const std::string& key : RemoveUnreferencedFiles(ctx, db, storage, batch, warn)) {
      ++counts.unreferenced;
      if (logger)
        logger->Info("Removed message file that no message names", {utils::F("location", key)});
    }
    batch.clear();
    return !ctx.Sleep(opts.pause);
  };
  const size_t batch_size = std::max<size_t>(1, opts.batch);
  Error err = storage.Walk("", [&](const storage::Entry& entry) {
    if (ctx.Done()) return false;
    // What the message store never writes is not ours to remove; a file younger than the
    // bound, or dated ahead of the clock, may still be in use.
    const storage::KeyKind kind = storage::ClassifyKey(entry.key);
    if (kind == storage::KeyKind::kOther || opts.now() - entry.modified <= opts.min_age) {
      return true;
    }
    if (kind == storage::KeyKind::kMessageTemp) {
      if (Error e = storage.Delete(entry.key)) {
        if (logger) {
          logger->Warn("Failed to remove leftover temporary file",
                       {utils::Err(e), utils::F("location", entry.key)});
        }
      } else {
        ++counts.temporary;
        if (logger)
          logger->Info("Removed leftover temporary file", {utils::F("location", entry.key)});
      }
      return true;
    }
    batch.push_back(entry.key);
    return batch.size() < batch_size || check();
  });
  if (!batch.empty() && !ctx.Done()) check();
  if (err && logger) logger->Warn("Failed to walk the message folder", {utils::Err(err)});
  if (logger && (counts.temporary > 0 || counts.unreferenced > 0)) {
    logger->Info(
        "Reclaimed files left by a crash",
        {utils::F("temporary", counts.temporary), utils::F("unreferenced", counts.unreferenced)});
  }
  return counts;
}

LeftoverFileReclaimer::LeftoverFileReclaimer(ent::Client db,
                                             std::shared_ptr<storage::Storage> storage,
                                             std::shared_ptr<utils::Logger> logger,
                                             ReclaimOptions opts)
    : run_(WithCancel(Context::Background())) {
  thread_ = std::thread([ctx = run_.first, db = std::move(db), storage = std::move(storage),
                         logger = std::move(logger), opts = std::move(opts)] {
    try {
      ReclaimLeftoverFiles(ctx, db, *storage, logger.get(), opts);
    } catch (const std::exception& e) {
      if (logger) logger->Error("Reclaiming leftover files failed", {utils::F("error", e.what())});
    }
  });
}

void LeftoverFileReclaimer::Stop() {
  run_.second();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavro::mailboxtx
