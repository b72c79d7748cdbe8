/*
 * Stores byte strings under slash-separated keys as files below a base directory. A key is first
 * cleaned and checked, then joined to the base path, and only that result reaches the system
 * calls. Stores write a temporary file beside the target, flush it and rename it into place,
 * either in one call or through a pending file that the caller fills, may map into memory and then
 * commits. Failures start as a PathError carrying the errno, which lets callers tell a missing
 * file from other trouble, and gain context as they are wrapped on the way up.
 */
#include "internal/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "base/quote.h"

namespace tavro::storage {

PathError::PathError(std::string op, std::string path, int err)
    : op_(std::move(op)), path_(std::move(path)), errno_(err) {}

// strerrordesc_np gives null for a number it does not know, hence the fallback. The first letter
// is lowered so the reason reads on after the colon: ENOENT on /a/b under "open" becomes "open
// /a/b: no such file or directory".
std::string PathError::Text() const {
  std::string reason = strerrordesc_np(errno_) ? strerrordesc_np(errno_) : "unknown error";
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return fmt::format("{} {}: {}", op_, path_, reason);
}

std::string InvalidKeyError::Text() const { return "invalid storage key " + Quote(key_); }

// An error that holds no PathError counts as something other than a missing file, so the result is
// false for it.
bool IsNotExist(const Error& err) {
  auto* p = err.As<PathError>();
  return p != nullptr && p->errnum() == ENOENT;
}

const Error ErrS3NotImplemented = Error::New("storage: S3 backend is not implemented");

// Works on the text alone and does not look at the file system, so symbolic links are not
// resolved. "a/./b//../c" becomes "a/c", "/../x" becomes "/x", "../x" stays as it is, and an empty
// path becomes ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The bound is inclusive so that an empty path or a trailing slash yields one last empty
  // element, which is skipped. After the final element pos is size + 1, which ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it unless that is itself a kept "..": "../.." must stay
      // two levels up and not cancel out.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);  // a relative path keeps its leading ".." elements
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  return result.empty() ? "." : result;
}

// Judges a key by its spelling alone; no file needs to exist. The message form is three UUID texts
// joined by slashes, 36 + 1 + 36 + 1 + 36 = 110 characters, and whatever follows decides between a
// message file and a temporary file of one.
KeyKind ClassifyKey(std::string_view key) {
  constexpr size_t kUuidText = 36;
  auto canonical = [](std::string_view text) {
    auto id = Uuid::Parse(text);
    // Printing the parsed UUID and comparing it with the input admits one spelling per UUID, so
    // two different keys cannot both pass for the same message.
    return text.size() == kUuidText && id && id->String() == text;
  };
  // What follows a file's key in the name of a temporary file of it.
  auto tempSuffix = [](std::string_view rest) {
    if (rest == ".tmp") return true;
    constexpr size_t kSuffix = 1 + 16 + 4;  // ".<16 hex digits>.tmp"
    // The length is 1 + 16 + 4 = 21, with the digits at positions 1 to 16. Upper-case digits are
    // refused because createTemp prints lower-case ones; its name format and this test must change
    // together.
    return rest.size() == kSuffix && rest[0] == '.' && rest.ends_with(".tmp") &&
           std::all_of(rest.begin() + 1, rest.begin() + 17,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  // An LMTP body being received is spooled there before it becomes a message file.
  constexpr std::string_view kLmtpSpool = "spool/lmtp";
  if (key.starts_with(kLmtpSpool)) {
    // The bare name "spool/lmtp" leaves an empty suffix and is therefore kOther.
    return tempSuffix(key.substr(kLmtpSpool.size())) ? KeyKind::kMessageTemp : KeyKind::kOther;
  }
  // The length test has to come first: it keeps the indexing at 36 and 73 and the substr calls
  // within the key. The third UUID begins at 74.
  if (key.size() < 3 * kUuidText + 2 || key[kUuidText] != '/' || key[2 * kUuidText + 1] != '/' ||
      !canonical(key.substr(0, kUuidText)) || !canonical(key.substr(kUuidText + 1, kUuidText)) ||
      !canonical(key.substr(2 * kUuidText + 2, kUuidText))) {
    return KeyKind::kOther;
  }
  std::string_view rest = key.substr(3 * kUuidText + 2);
  if (rest.empty()) return KeyKind::kMessageFile;
  return tempSuffix(rest) ? KeyKind::kMessageTemp : KeyKind::kOther;
}

// The order of the parts, user, mailbox, message, is the layout on disk: the first two become
// directories and the last one the file name.
std::string MessageKey(const Uuid& user_id, const Uuid& mailbox_id, const Uuid& message_id) {
  return fmt::format("{}/{}/{}", user_id, mailbox_id, message_id);
}

namespace {

// The default for err is read from errno at the moment of the call, so call this straight after
// the failed system call. Where another call comes in between, save errno first and pass it.
Error pathError(std::string op, std::string path, int err = errno) {
  return Error::Make<PathError>(std::move(op), std::move(path), err);
}

// The directory part of a cleaned path ("." for a bare name).
std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a" has the parent "/", and "/" is its own parent, as "." is. makeDirs relies on this to end
  // its recursion.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Flushes a directory's entries to stable storage.
Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir);
  Error err;
  // The error is built before close runs, since close may overwrite errno.
  if (::fsync(fd) != 0) err = pathError("fsync", dir);
  ::close(fd);
  return err;
}

// Creates dir and every missing ancestor with mode 0700. Each new entry is made durable by
// flushing the directory that holds it, so a file stored below survives a crash.
Error makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", dir, ENOTDIR);
  }
  if (errno != ENOENT) return pathError("stat", dir);
  std::string parent = parentDir(dir);
  // Ancestors are created first, from the top down. A path that is its own parent has nothing
  // above it, and recursing on it would not end.
  if (parent != dir) {
    if (Error err = makeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // errno is saved because the stat below may change it. EEXIST means that someone else created
    // the entry after the first stat; that is a success as long as it is a directory.
    int saved = errno;
    if (saved == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", dir, saved);
  }
  return syncDir(parent);
}

// write may take fewer bytes than it was given, so the rest is offered again: if 4 of 10 bytes are
// taken, the next call gets the remaining 6. Empty data succeeds without a system call.
Error writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// The result of close matters for a written file, because some file systems report a delayed write
// error only there.
Error closeFd(int fd, const std::string& path) {
  return ::close(fd) == 0 ? Error() : pathError("close", path);
}

// Owns the descriptor from construction on and closes it when destroyed. Copying is disabled
// because a second owner would close the same descriptor number again.
class FileReader : public Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // A result of 0 means the end of the file when len is not zero. A read interrupted by a signal
  // is repeated and not reported.
  Result<size_t> Read(char* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(pathError("read", path_));
    }
  }

 private:
  int fd_;
  std::string path_;
};

// A temporary file of its own for one store, beside the final file: "<file>.<16 hex>.tmp".
// Two stores of one key never share one, so neither needs to wait for the other. A failure
// is "<failed> <temporary path>: <cause>".
Result<std::pair<int, std::string>> createTemp(const std::string& path, const char* failed,
                                               int mode = O_WRONLY) {
  // One generator per thread, so concurrent stores draw names without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (;;) {
    // Zero padding keeps the number at 16 digits, which ClassifyKey expects: a draw of 255 gives
    // ".00000000000000ff.tmp" after the path.
    std::string tmp = fmt::format("{}.{:016x}.tmp", path, rng());
    // O_EXCL makes the open fail with EEXIST if the name is taken, and the loop then draws
    // another. Without it two stores could write into one file.
    int fd = ::open(tmp.c_str(), mode | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(tmp)};
    if (errno != EEXIST) return Fail(Wrapf(pathError("open", tmp), "{} {}", failed, tmp));
  }
}

// The key cleaned and made relative to the base directory. A key that leaves the base
// directory is refused; so is one that names the base directory itself unless allowed.
Result<std::string> relativeKey(std::string_view key, bool allow_base) {
  // The system calls take C strings and would stop at the NUL, so a key of "a", NUL, "b" would
  // reach the file "a".
  if (key.find('\0') != std::string_view::npos) {
    return Fail(Error::Make<InvalidKeyError>(std::string(key)));
  }
  // Leading slashes go before cleaning, because CleanPath drops a ".." at the root: "/../x" would
  // turn into "/x", whereas the trimmed "../x" is recognised below and refused.
  std::string_view trimmed = key;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  std::string rel = CleanPath(trimmed);
  // In a cleaned relative path ".." can stand only at the front, so looking there is enough.
  // "a/../../b" cleans to "../b" and is refused, "a/.." cleans to "." and depends on allow_base,
  // and a name such as "..a" is accepted.
  if (rel == ".." || rel.starts_with("../") || (rel == "." && !allow_base)) {
    return Fail(Error::Make<InvalidKeyError>(std::string(key)));
  }
  return rel;
}

std::string joinBase(const std::string& base, const std::string& rel) {
  // With an empty base, keys are resolved against the working directory of the process.
  if (base.empty()) return rel;
  return rel == "." ? CleanPath(base) : CleanPath(base + "/" + rel);
}

Result<std::string> keyPath(const std::string& base, std::string_view key, bool allow_base) {
  auto rel = relativeKey(key, allow_base);
  if (!rel) return Fail(rel.error());
  return joinBase(base, *rel);
}

// Must run before createTemp, which opens its file in this same directory and does not create it.
Error prepareDir(const std::string& path) {
  std::string dir = parentDir(path);
  if (Error err = makeDirs(dir)) return Wrapf(err, "failed to create directory {}", dir);
  return Error();
}

// The end of a store, with the temporary file open as fd and written (err tells how that
// went). The file is flushed and closed, renamed over the final one (the rename is the
// commit: a reader sees the old file or the new one whole), and the directory is flushed
// so that the new entry itself survives a crash. A failure removes the temporary file;
// write_failed and close_failed begin the texts of the two failures.
Error finishStore(int fd, Error err, const std::string& tmp, const std::string& path,
                  const char* write_failed, const char* close_failed) {
  // The data is flushed before the rename; otherwise a crash could leave the final name pointing
  // at a file whose contents never reached the disk. After a failed write the flush is skipped.
  if (!err && ::fsync(fd) != 0) err = pathError("fsync", tmp);
  // The descriptor is closed on both paths, so it does not leak. An earlier write or flush error
  // takes precedence over a close error.
  Error close_err = closeFd(fd, tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return Wrapf(err, "{} {}", write_failed, tmp);
  }
  if (close_err) {
    ::unlink(tmp.c_str());
    return Wrapf(close_err, "{} {}", close_failed, tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error rename_err = pathError("rename", tmp);
    ::unlink(tmp.c_str());
    return Wrapf(rename_err, "failed to rename {} to {}", tmp, path);
  }
  std::string dir = parentDir(path);
  // An error here does not mean that the old file is still in place: the rename has happened and
  // readers already see the new one.
  if (Error sync_err = syncDir(dir)) return Wrapf(sync_err, "failed to sync directory {}", dir);
  return Error();
}

// A read-only mapping of a file's first size bytes (none for an empty file).
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { Reset(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  Result<std::string_view> Map(int fd, size_t size, const std::string& path) {
    // A mapping of the same size is handed out again without touching fd, which is why a view
    // taken before a commit still works once the descriptor is closed. A different size unmaps the
    // old range, and views into it become invalid.
    if (size == size_ && (addr_ != nullptr || size == 0)) return view();
    Reset();
    // mmap rejects a length of zero, so an empty file gets an empty view without a mapping.
    if (size == 0) return std::string_view();
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) return Fail(pathError("mmap", path));
    addr_ = addr;
    size_ = size;
    return view();
  }
  void Reset() {
    if (addr_ != nullptr) ::munmap(addr_, size_);
    addr_ = nullptr;
    size_ = 0;
  }

 private:
  std::string_view view() const { return {static_cast<const char*>(addr_), size_}; }
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// The size is fixed when the file is opened and sets both the end for ReadAt and the length of the
// view. Views point into the mapping and end with Unmap or with the object.
class FsFile final : public File {
 public:
  FsFile(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ~FsFile() override {
    map_.Reset();
    ::close(fd_);
  }
  FsFile(const FsFile&) = delete;
  FsFile& operator=(const FsFile&) = delete;

  int64_t Size() const override { return size_; }
  // May return fewer bytes than asked for, and returns 0 for an offset at or past the recorded
  // size.
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t len) override {
    if (offset >= size_) return size_t{0};
    for (;;) {
      ssize_t n = ::pread(fd_, buf, len, offset);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(pathError("read", path_));
    }
  }
  Result<std::string_view> View() override {
    return map_.Map(fd_, static_cast<size_t>(size_), path_);
  }
  void Unmap() override { map_.Reset(); }

 private:
  int fd_;
  std::string path_;
  int64_t size_;
  Mapping map_;
};

// A store in steps: Write appends, View maps what has been written so far, and Commit moves the
// file to its key. Destroying the object without a commit discards the bytes. An fd_ of -1 marks
// the file as spent, after which Write and Commit fail.
class FsPendingFile final : public PendingFile {
 public:
  FsPendingFile(std::string base, int fd, std::string tmp)
      : base_(std::move(base)), fd_(fd), tmp_(std::move(tmp)) {}
  ~FsPendingFile() override {
    map_.Reset();
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tmp_.c_str());
  }
  FsPendingFile(const FsPendingFile&) = delete;
  FsPendingFile& operator=(const FsPendingFile&) = delete;

  Error Write(std::string_view data) override {
    if (fd_ < 0) return Error::New("storage: pending file already committed");
    if (Error err = writeAll(fd_, tmp_, data)) {
      return Wrapf(err, "failed to write to temp file {}", tmp_);
    }
    // The grown size makes the next View map the file anew, so a view taken before this write must
    // not be used after that call.
    size_ += static_cast<int64_t>(data.size());
    return Error();
  }
  int64_t Size() const override { return size_; }
  // After Commit only the view taken before it is left (the descriptor is closed).
  Result<std::string_view> View() override {
    // If nothing was mapped before Commit and the file is not empty, mmap gets the descriptor -1
    // and the call fails.
    return map_.Map(fd_, static_cast<size_t>(size_), tmp_);
  }
  void Unmap() override { map_.Reset(); }
  Error Commit(std::string_view key) override {
    if (fd_ < 0) return Error::New("storage: pending file already committed");
    // The key may differ from the one given to Create. An invalid key returns before anything
    // changes, so the caller can still commit under another one.
    auto path = keyPath(base_, key, false);
    if (!path) return path.error();
    // From here on the file is spent, whatever the outcome. If the directory cannot be prepared,
    // committed_ stays false and the destructor removes the temporary file.
    int fd = std::exchange(fd_, -1);
    if (Error err = prepareDir(*path)) {
      ::close(fd);
      return err;
    }
    // finishStore removes the temporary file on every failure before the rename; after it
    // the file is key's, whatever the directory flush gives. Nothing is left to remove.
    committed_ = true;
    return finishStore(fd, Error(), tmp_, *path, "failed to write to temp file",
                       "failed to close temp file");
  }

 private:
  const std::string base_;
  int fd_;
  const std::string tmp_;
  int64_t size_ = 0;
  Mapping map_;
  bool committed_ = false;
};

// Keeps no state besides the constant base path. Concurrent stores to one key each fill their own
// temporary file, and the last rename wins.
class filesystemStorage : public Storage {
 public:
  explicit filesystemStorage(std::string base_path) : basePath_(std::move(base_path)) {}

  Error Put(std::string_view key, std::string_view bytes) override {
    auto path = filePath(key, false);
    if (!path) return path.error();
    if (Error err = prepareDir(*path)) return err;
    auto temp = createTemp(*path, "failed to write temp file");
    if (!temp) return temp.error();
    auto [fd, tmp] = std::move(*temp);
    // A write error is passed on and not returned here, because finishStore closes the descriptor
    // and removes the temporary file.
    Error err = writeAll(fd, tmp, bytes);
    return finishStore(fd, err, tmp, *path, "failed to write temp file",
                       "failed to write temp file");
  }

  // The size argument is ignored: the stream is copied until it returns 0 bytes, and that alone
  // decides the length stored.
  Error PutReader(std::string_view key, Reader& stream, int64_t /*size*/) override {
    auto path = filePath(key, false);
    if (!path) return path.error();
    if (Error err = prepareDir(*path)) return err;
    auto temp = createTemp(*path, "failed to create temp file");
    if (!temp) return temp.error();
    auto [fd, tmp] = std::move(*temp);
    Error err = copyInto(fd, tmp, stream);
    return finishStore(fd, err, tmp, *path, "failed to write to temp file",
                       "failed to close temp file");
  }

  Result<std::string> Get(std::string_view key) override {
    // The base directory is an accepted key here, but reading a directory fails, so such a key
    // ends in a read error and not in an InvalidKeyError.
    auto path = filePath(key, true);
    if (!path) return Fail(path.error());
    auto fail = [&](Error err) {
      if (IsNotExist(err)) return Fail(Wrapf(std::move(err), "file not found: {}", key));
      return Fail(Wrapf(std::move(err), "failed to read file {}", *path));
    };
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", *path));
    // Takes over the descriptor, so each return below closes it.
    FileReader file(fd, *path);
    std::string data;
    struct stat st;
    // The size only saves reallocations. The loop reads up to the end of the file, so a failed
    // fstat or a changed size does no harm.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
      auto n = file.Read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      data.append(buf, *n);
    }
    return data;
  }

  Result<std::unique_ptr<Reader>> GetReader(std::string_view key) override {
    auto opened = openRead(key);
    if (!opened) return Fail(opened.error());
    // The reader now owns the descriptor that openRead returned.
    return std::make_unique<FileReader>(opened->first, std::move(opened->second));
  }

  Result<std::unique_ptr<PendingFile>> Create(std::string_view key) override {
    auto path = filePath(key, false);
    if (!path) return Fail(path.error());
    if (Error err = prepareDir(*path)) return Fail(err);
    // Read and write: the bytes are mapped for parsing before they are committed.
    auto temp = createTemp(*path, "failed to create temp file", O_RDWR);
    if (!temp) return Fail(temp.error());
    auto [fd, tmp] = std::move(*temp);
    // The temporary file lies in the directory of the key given here, while Commit may name
    // another. The rename between them works only within one file system.
    return std::unique_ptr<PendingFile>(
        std::make_unique<FsPendingFile>(basePath_, fd, std::move(tmp)));
  }

  Result<std::unique_ptr<File>> Open(std::string_view key) override {
    auto opened = openRead(key);
    if (!opened) return Fail(opened.error());
    auto [fd, path] = std::move(*opened);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      // Built before the close, which could change errno. No FsFile owns the descriptor yet, so it
      // has to be closed by hand.
      Error err = pathError("stat", path);
      ::close(fd);
      return Fail(Wrapf(err, "failed to open file {}", path));
    }
    return std::unique_ptr<File>(
        std::make_unique<FsFile>(fd, std::move(path), static_cast<int64_t>(st.st_size)));
  }

  Error Delete(std::string_view key) override {
    auto path = filePath(key, false);
    if (!path) return path.error();
    // A file that is already gone counts as deleted, so a delete can be repeated. Directories left
    // empty stay behind.
    if (::unlink(path->c_str()) == 0 || errno == ENOENT) return Error();
    return Wrapf(pathError("remove", *path), "failed to delete file {}", *path);
  }

  Result<bool> Exists(std::string_view key) override {
    auto path = filePath(key, true);
    if (!path) return Fail(path.error());
    struct stat st;
    // A directory counts as existing too. Only ENOENT means false; a key that goes through a
    // regular file, such as "a/b" where "a" is a file, gives ENOTDIR and thus an error.
    if (::stat(path->c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Fail(Wrapf(pathError("stat", *path), "failed to check if file exists {}", *path));
  }

  Result<int64_t> Size(std::string_view key) override {
    auto path = filePath(key, true);
    if (!path) return Fail(path.error());
    struct stat st;
    if (::stat(path->c_str(), &st) == 0) return static_cast<int64_t>(st.st_size);
    Error err = pathError("stat", *path);
    if (IsNotExist(err)) return Fail(Wrapf(err, "file not found: {}", key));
    return Fail(Wrapf(err, "failed to get file size {}", *path));
  }

  // The prefix is a path and not a string prefix: "ab" finds the file "ab" or the files below
  // "ab/", but not "abc". A prefix that does not exist gives an empty list.
  Result<std::vector<std::string>> List(std::string_view prefix) override {
    auto rel = relativeKey(prefix, true);
    if (!rel) return Fail(rel.error());
    std::vector<std::string> keys;
    // The base directory is passed as "" so that keys come out as "x" and not "./x".
    if (Error err = walk(join(*rel), *rel == "." ? "" : *rel, keys)) {
      return Fail(Wrapf(err, "failed to list files under {}", prefix));
    }
    return keys;
  }

  // Reports entries while reading the directories, in the order the file system gives them,
  // without building a list as List does. A visitor that returns false ends the walk without an
  // error.
  Error Walk(std::string_view prefix, const std::function<bool(const Entry&)>& visit) override {
    auto rel = relativeKey(prefix, true);
    if (!rel) return rel.error();
    bool go_on = true;
    if (Error err = walkEntries(join(*rel), *rel == "." ? "" : *rel, visit, go_on)) {
      return Wrapf(err, "failed to walk files under {}", prefix);
    }
    return Error();
  }

  Error Close() override { return Error(); }

 private:
  std::string join(const std::string& rel) const { return joinBase(basePath_, rel); }
  // key's file opened for reading: its descriptor and path. A missing file: "file not
  // found: <key>: <cause>".
  Result<std::pair<int, std::string>> openRead(std::string_view key) const {
    auto path = filePath(key, true);
    if (!path) return Fail(path.error());
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Error err = pathError("open", *path);
      if (IsNotExist(err)) return Fail(Wrapf(err, "file not found: {}", key));
      return Fail(Wrapf(err, "failed to open file {}", *path));
    }
    // The caller must close the descriptor or hand it to an owner.
    return std::pair{fd, std::move(*path)};
  }
  Result<std::string> filePath(std::string_view key, bool allow_base) const {
    return keyPath(basePath_, key, allow_base);
  }

  static Error copyInto(int fd, const std::string& tmp, Reader& stream) {
    char buf[64 * 1024];
    for (;;) {
      auto n = stream.Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) return Error();
      if (Error err = writeAll(fd, tmp, std::string_view(buf, *n))) return err;
    }
  }

  // Depth-first walk below path (whose key is rel, "" for the base directory itself).
  static Error walk(const std::string& path, const std::string& rel,
                    std::vector<std::string>& keys) {
    struct stat st;
    // lstat does not follow symbolic links, so a link is listed as a key of its own and cannot
    // lead the walk into a loop. An entry that vanished since its directory was read is skipped.
    if (::lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? Error() : pathError("lstat", path);
    }
    if (!S_ISDIR(st.st_mode)) {
      keys.push_back(rel);
      return Error();
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errno == ENOENT ? Error() : pathError("open", path);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first and saved before closedir.
    errno = 0;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return pathError("readdirent", path, read_errno);
    // Sorting is done per directory, so the result can differ from sorting whole keys: "a/b" comes
    // before "a.b" here, although '.' sorts before '/'. The directory is already closed, so
    // descending does not hold one descriptor per level.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string child_rel = rel.empty() ? name : fmt::format("{}/{}", rel, name);
      if (Error err = walk(fmt::format("{}/{}", path, name), child_rel, keys)) return err;
    }
    return Error();
  }

  // Walk below path (whose key is rel); go_on turns false when visit asks to stop.
  static Error walkEntries(const std::string& path, const std::string& rel,
                           const std::function<bool(const Entry&)>& visit, bool& go_on) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? Error() : pathError("lstat", path);
    }
    if (!S_ISDIR(st.st_mode)) {
      go_on = visit(Entry{rel, modifiedAt(st)});
      return Error();
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errno == ENOENT ? Error() : pathError("open", path);
    Error err;
    for (;;) {
      // Cleared on each pass, because the recursion and the visitor may have set errno since the
      // last readdir.
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) err = pathError("readdirent", path);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child_rel = rel.empty() ? std::string(name) : fmt::format("{}/{}", rel, name);
      err = walkEntries(fmt::format("{}/{}", path, name), child_rel, visit, go_on);
      // Leaves the loop rather than the method so that closedir still runs. Each level sees go_on
      // false in turn and stops as well.
      if (err || !go_on) break;
    }
    ::closedir(dir);
    return err;
  }

  static SysTime modifiedAt(const struct stat& st) {
    return SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }

  const std::string basePath_;
};

}  // namespace

// Does not touch the disk. The base directory is created by the first store that needs it, so a
// wrong path shows up only then.
std::shared_ptr<Storage> NewFilesystem(std::string base_path) {
  return std::make_shared<filesystemStorage>(std::move(base_path));
}

// The type must match exactly, including case.
Result<std::shared_ptr<Storage>> New(std::string_view type, std::string base_path) {
  if (type == "filesystem") return NewFilesystem(std::move(base_path));
  if (type == "s3") return Fail(ErrS3NotImplemented);
  return Fail(Errorf("unknown storage type: {}", type));
}

}  // namespace tavro::storage
