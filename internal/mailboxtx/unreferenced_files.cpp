#include "internal/mailboxtx/unreferenced_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "base/context.h"
#include "pkg/ent/message/message.h"
#include "pkg/pg/param.h"

namespace tavro::mailboxtx {
namespace {

constexpr auto kCheckDeadline = std::chrono::seconds(30);

}  // namespace

void RemoveUnreferencedFiles(const ent::Client& db, storage::Storage& storage,
                             std::span<const std::string> keys, const FileWarn& warn) {
  if (keys.empty()) return;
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
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCheckDeadline);
  const std::vector<pg::Param> params{pg::Param::TextArray(unique)};
  auto rows = db.config().driver->Exec(ctx, kNamed, params);
  cancel();
  if (!rows) {
    // Which files are still named cannot be told: keep them all.
    if (warn) {
      for (const std::string& key : unique) warn(FileWarning::kCheckFailed, rows.error(), key);
    }
    return;
  }
  std::set<std::string, std::less<>> named;
  for (int i = 0; i < rows->RowCount(); i++) named.emplace(rows->Text(i, 0));
  for (const std::string& key : unique) {
    if (named.contains(key)) continue;
    if (Error e = storage.Delete(key); e && warn) warn(FileWarning::kRemovalFailed, e, key);
  }
}

}  // namespace tavro::mailboxtx
