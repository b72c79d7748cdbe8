// Blob storage: the raw bytes of every stored message, one file per key under a base
// directory.
//
// A key is a relative path with "/" between its elements. Its file is the base directory
// joined with the key and cleaned lexically ("." and empty elements dropped, ".." cancelling
// the element before it). A key whose cleaned form would leave the base directory, or that
// holds a NUL byte, is refused with InvalidKeyError and touches nothing.
//
// Writes are durable before they are visible: the bytes go to a temporary file of the
// store's own beside the final one ("<file>.<16 hex digits>.tmp", mode 0600), which is
// flushed to stable storage and then renamed over the file; the directory is flushed after
// the rename. Directories made on the way get mode 0700. A reader therefore sees no file or a
// complete one, never a part, even across a crash.
//
// No operation takes a lock: the rename is the commit, so stores, reads and deletes of any
// keys run side by side, and a slow stream or a large file holds up nothing else. Of two
// stores of one key the later rename wins, each file whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"

namespace tavro::storage {

// A byte source read until it ends.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to len bytes into buf; 0 means the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
};

// An operating-system failure on a path: "<op> <path>: <reason>".
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int err);
  std::string Text() const override;
  int errnum() const { return errno_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_, path_;
  int errno_;
};

// A key refused because it leaves the base directory or is not a usable path:
// "invalid storage key <quoted key>".
class InvalidKeyError : public ErrorNode {
 public:
  explicit InvalidKeyError(std::string key) : key_(std::move(key)) {}
  std::string Text() const override;

 private:
  std::string key_;
};

// True when err's chain carries a failure meaning "the file does not exist".
bool IsNotExist(const Error& err);

// One non-directory entry found by Walk.
struct Entry {
  std::string key;   // relative to the base directory, "/" between elements
  SysTime modified;  // when its content was last written
};

// What a key found in the folder names: a message file ("<user>/<mailbox>/<message>" in
// canonical UUID text, as MessageKey makes them), the temporary file of a store of one
// ("<that key>.<16 hex digits>.tmp", or "<that key>.tmp") or of an LMTP body being received
// ("spool/lmtp.<16 hex digits>.tmp"), or anything else, which the message store never writes.
enum class KeyKind { kOther, kMessageFile, kMessageTemp };
KeyKind ClassifyKey(std::string_view key);

// A stored file opened for reading at any offset, without reading it whole.
class File {
 public:
  virtual ~File() = default;
  // The size when the file was opened (a stored file never changes).
  virtual int64_t Size() const = 0;
  // Reads up to len bytes at offset; 0 at or past the end.
  virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) = 0;
  // The whole file as a read-only view, for parsing: the pages are the file's own (shared,
  // read in on demand and given back by the kernel), not a copy. Valid until Unmap or the
  // end of the File; a second call gives the same view.
  virtual Result<std::string_view> View() = 0;
  // Drops the view (if any), so that a file being streamed holds none of its pages.
  virtual void Unmap() = 0;
};

// A file being written piece by piece: a temporary file of the store's own
// ("<file>.<16 hex digits>.tmp", mode 0600) that Commit makes a key's file the way Put does.
// Dropped uncommitted (or after a failed Commit), the temporary file is removed.
class PendingFile {
 public:
  virtual ~PendingFile() = default;
  // Appends bytes. Errors: "failed to write to temp file <path>: <cause>".
  virtual Error Write(std::string_view data) = 0;
  // The bytes written so far.
  virtual int64_t Size() const = 0;
  // The bytes written so far as a read-only view of the file's pages (see File::View);
  // valid until the next Write, Unmap or the end of the PendingFile.
  virtual Result<std::string_view> View() = 0;
  // Drops the view (if any).
  virtual void Unmap() = 0;
  // Flushes the file to stable storage, renames it over key's file (its directories made
  // as for Put) and flushes the directory. Once only; the view stays valid.
  virtual Error Commit(std::string_view key) = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Stores bytes under key, replacing any earlier content in one step.
  virtual Error Put(std::string_view key, std::string_view bytes) = 0;
  // Stores everything the stream yields under key. `size` is a hint and is not consulted.
  virtual Error PutReader(std::string_view key, Reader& stream, int64_t size) = 0;
  // The whole content of key's file. A missing file: "file not found: <key>: <cause>".
  virtual Result<std::string> Get(std::string_view key) = 0;
  // A stream over key's file.
  virtual Result<std::unique_ptr<Reader>> GetReader(std::string_view key) = 0;
  // A file for key's bytes to be written into, beside key's file; Commit may name another
  // key of the same store.
  virtual Result<std::unique_ptr<PendingFile>> Create(std::string_view key) = 0;
  // key's file opened for reads in ranges. A missing file: "file not found: <key>: <cause>".
  virtual Result<std::unique_ptr<File>> Open(std::string_view key) = 0;
  // Removes key's file; a missing file is success. Directories are never removed.
  virtual Error Delete(std::string_view key) = 0;
  // Whether key names anything (a directory counts). Missing: false without error.
  virtual Result<bool> Exists(std::string_view key) = 0;
  // The size in bytes of key's file.
  virtual Result<int64_t> Size(std::string_view key) = 0;
  // Every non-directory entry below the directory `prefix` (the empty prefix lists all),
  // depth-first with the entries of each directory in byte order, as keys relative to the
  // base directory. A missing prefix gives an empty list.
  virtual Result<std::vector<std::string>> List(std::string_view prefix) = 0;
  // Visits every non-directory entry below the directory `prefix` (the empty prefix visits
  // all), temporary files included, in the order the directories yield them, holding one
  // open directory per level and no list of the entries. visit may remove what it was shown;
  // returning false ends the walk. A missing prefix visits nothing; an entry that vanishes
  // meanwhile is skipped.
  virtual Error Walk(std::string_view prefix, const std::function<bool(const Entry&)>& visit) = 0;
  // Does nothing; the instance stays usable.
  virtual Error Close() = 0;
};

// A storage over the directory base_path, taken as given: it is neither checked nor created
// here (the first Put creates it). Cannot fail.
std::shared_ptr<Storage> NewFilesystem(std::string base_path);

// The text of the S3 choice: "storage: S3 backend is not implemented".
extern const Error ErrS3NotImplemented;

// The storage chosen by the configured type: "filesystem" gives NewFilesystem(base_path);
// "s3" gives ErrS3NotImplemented; any other value (compared case-sensitively) fails with
// "unknown storage type: <type>".
Result<std::shared_ptr<Storage>> New(std::string_view type, std::string base_path);

// The blob key of one message: "<user>/<mailbox>/<message>" in canonical UUID text.
std::string MessageKey(const Uuid& user_id, const Uuid& mailbox_id, const Uuid& message_id);

// Lexical cleaning of a slash-separated path as described above ("" becomes ".").
std::string CleanPath(std::string_view path);

}  // namespace tavro::storage
