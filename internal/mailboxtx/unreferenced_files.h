// The removal of message files after the commit that removed rows naming them: a file goes
// only when no message row names it any more, since a copy in another mailbox shares its
// source's file.
//
// Thread-safe: holds no state.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"

namespace tavro::mailboxtx {

// What the removal warns of (the caller words it), with the file's key.
enum class FileWarning {
  kCheckFailed,    // whether rows still name the file could not be read: it stays
  kRemovalFailed,  // no row names the file, and deleting it failed
};

using FileWarn = std::function<void(FileWarning kind, const Error& err, const std::string& key)>;

// Deletes the files of the keys (duplicates allowed) that no message row names: one statement
// finds the named ones (one index probe a key), under a fresh 30-second deadline of its own,
// since the operation that removed the rows may have used up its own. When that statement
// fails every file stays. warn is optional.
void RemoveUnreferencedFiles(const ent::Client& db, storage::Storage& storage,
                             std::span<const std::string> keys, const FileWarn& warn);

}  // namespace tavro::mailboxtx
