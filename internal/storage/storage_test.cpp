/*
 * Runs the filesystem store against real directories under /tmp and checks each outcome both
 * through the Storage interface and by looking at the disk directly. The fixture gives every test
 * a fresh root with the base directory one level below it, so anything written outside the base
 * shows up in the root. Scripted streams that trickle, fail, exit the process or block bring
 * PutReader into the states where a partial file could leak out. An Error is true when it holds a
 * failure, so EXPECT_FALSE around a call that returns one means success, while around
 * Exists(...).value() it tests the answer itself. The last two tests need no directory: they cover
 * the choice of backend and the pure key functions.
 */
#include "internal/storage/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tavro::storage {
namespace {

namespace fs = std::filesystem;

// A stream that yields `data` in small pieces, then fails or ends.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, bool fail_at_end) : data_(std::move(data)), fail_(fail_at_end) {}
  // Gives at most three bytes a call however large buf is, so a caller that takes one Read for the
  // whole stream loses data. "partial" comes as 3, 3 and 1 bytes, and the fourth call fails or
  // reports the end.
  Result<size_t> Read(char* buf, size_t len) override {
    if (pos_ == data_.size()) {
      if (fail_) return Fail(Error::New("stream broke"));
      return size_t{0};
    }
    size_t n = std::min({len, data_.size() - pos_, size_t{3}});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_;
};

// Each test gets its own root_, so tests cannot see each other's files and may run side by side.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavro-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    base_ = root_ + "/blobs";  // missing until the first Put
    store_ = NewFilesystem(base_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The names in a directory, sorted.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Whether name is a temporary file of a store of file ("<file>.<16 hex>.tmp").
  static bool isTemp(std::string_view name, std::string_view file) {
    // The 21 extra characters are the dot, 16 hex digits and the four of ".tmp". The length is
    // tested first, which keeps name[file.size()] and both substr positions within the name.
    return name.size() == file.size() + 21 && name.starts_with(file) && name[file.size()] == '.' &&
           name.ends_with(".tmp") &&
           name.substr(file.size() + 1, 16).find_first_not_of("0123456789abcdef") ==
               std::string_view::npos;
  }

  // The permission bits alone, with setuid, setgid and sticky; the mask drops the file type that
  // st_mode also carries.
  static unsigned mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_, base_;
  std::shared_ptr<Storage> store_;
};

TEST_F(StorageTest, RoundTripsAndCreatesPrivateDirectories) {
  // With an empty umask the modes on disk are exactly those the store asked for. A strict umask
  // such as 077 would hide a store that asked for too much. The old mask is put back before the
  // first ASSERT, which could leave the test early.
  mode_t old_mask = ::umask(0);
  Error err = store_->Put("u1/m1/msg", "hello");
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  for (const char* dir : {"", "/u1", "/u1/m1"}) EXPECT_EQ(mode(base_ + dir), 0700u) << dir;
  EXPECT_EQ(mode(base_ + "/u1/m1/msg"), 0600u);
  // Only the final name is left, so the temporary file was renamed and not copied.
  EXPECT_EQ(entries(base_ + "/u1/m1"), std::vector<std::string>{"msg"});

  // Doubled separators and "." elements name the same file.
  for (const char* key : {"u1/m1/msg", "u1//m1/./msg", "/u1/m1/msg", "u1/x/../m1/msg"}) {
    // "u1/x/../m1/msg" works although u1/x does not exist, because the ".." is resolved in the
    // text. Handed to the kernel as it stands, the path would fail on the missing directory.
    auto got = store_->Get(key);
    ASSERT_TRUE(got) << key << ": " << got.error().Message();
    EXPECT_EQ(*got, "hello") << key;
  }
  ASSERT_FALSE(store_->Put("u1/m1/msg", "replaced"));
  EXPECT_EQ(store_->Get("u1/m1/msg").value(), "replaced");
  EXPECT_EQ(store_->Size("u1/m1/msg").value(), 8);

  ASSERT_FALSE(store_->Put("u1/m1/empty", ""));
  EXPECT_EQ(store_->Get("u1/m1/empty").value(), "");

  PieceReader stream("0123456789", false);
  // The size given is 0 while the stream holds ten bytes; the full content must arrive all the
  // same, since size is only a hint.
  ASSERT_FALSE(store_->PutReader("u1/m2/streamed", stream, 0));
  auto reader = store_->GetReader("u1/m2/streamed");
  ASSERT_TRUE(reader);
  std::string back;
  char buf[4];
  // A four-byte buffer forces several reads: ten bytes need at least three. A failed Read ends the
  // loop too, and the comparison below then shows the shortfall.
  for (auto n = (*reader)->Read(buf, sizeof buf); n && *n > 0; n = (*reader)->Read(buf, 4)) {
    back.append(buf, *n);
  }
  EXPECT_EQ(back, "0123456789");

  // Close changes nothing.
  ASSERT_FALSE(store_->Close());
  EXPECT_EQ(store_->Get("u1/m2/streamed").value(), "0123456789");
}

TEST_F(StorageTest, MissingKeys) {
  const std::string missing = "u9/m9/nothing";
  auto get = store_->Get(missing);
  auto reader = store_->GetReader(missing);
  auto size = store_->Size(missing);
  // The three calls must agree on both the text, which names the key as given, and a cause that
  // IsNotExist can find in the chain.
  for (const Error& err : {get.error(), reader.error(), size.error()}) {
    EXPECT_TRUE(err.Message().starts_with("file not found: " + missing + ": ")) << err.Message();
    EXPECT_TRUE(IsNotExist(err));
  }
  EXPECT_FALSE(store_->Exists(missing).value());
  // Here even the directories above the key are missing, which Delete must also treat as success.
  // The two deletes after the Put cover a file that exists and one that has just gone.
  EXPECT_FALSE(store_->Delete(missing));
  ASSERT_FALSE(store_->Put(missing, "x"));
  EXPECT_FALSE(store_->Delete(missing));
  EXPECT_FALSE(store_->Delete(missing));
  EXPECT_FALSE(store_->Exists(missing).value());
  EXPECT_TRUE(store_->Exists("u9").value());        // a user's directory counts
  EXPECT_TRUE(fs::is_directory(base_ + "/u9/m9"));  // directories stay
  EXPECT_TRUE(store_->List("nowhere").value().empty());
}

TEST_F(StorageTest, KeysLeavingTheDirectoryAreRefused) {
  // A file beside the base directory that an escaping key would reach.
  {
    std::ofstream(root_ + "/secret") << "top secret";
  }
  ASSERT_FALSE(store_->Put("u/m/inside", "x"));
  // The explicit length keeps the NUL and the "x" after it; built from the literal alone, the
  // string would end at "u/m", a usable key.
  const std::string nul_key("u/m\0x", 5);
  // The escapes differ in how they get out: "u/../../secret" cleans to "../secret", and
  // "/../secret" escapes only once joined to the base, since cleaned by itself it is "/secret".
  // "u/m/../../.." names the parent directory itself.
  for (const std::string& key :
       {std::string("../secret"), std::string("u/../../secret"), std::string("/../secret"),
        std::string(".."), std::string("u/m/../../.."), nul_key}) {
    SCOPED_TRACE(key);
    auto is_invalid = [](const Error& e) { return e.Is<InvalidKeyError>(); };
    EXPECT_TRUE(is_invalid(store_->Put(key, "overwritten")));
    PieceReader stream("overwritten", false);
    EXPECT_TRUE(is_invalid(store_->PutReader(key, stream, 0)));
    EXPECT_TRUE(is_invalid(store_->Get(key).error()));
    EXPECT_TRUE(is_invalid(store_->GetReader(key).error()));
    EXPECT_TRUE(is_invalid(store_->Delete(key)));
    // A refused key is an error here and not a plain false, so a caller can tell "not there" from
    // "not allowed".
    EXPECT_TRUE(is_invalid(store_->Exists(key).error()));
    EXPECT_TRUE(is_invalid(store_->Size(key).error()));
    EXPECT_TRUE(is_invalid(store_->List(key).error()));
  }
  // Writing or deleting the base directory itself is refused too: its temporary file would
  // lie outside it.
  for (const char* key : {"", ".", "u/.."}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(store_->Put(key, "x").Is<InvalidKeyError>());
    EXPECT_TRUE(store_->Delete(key).Is<InvalidKeyError>());
  }
  // Shows that the refusals came before any effect: the outside file keeps its content, and the
  // root holds no extra entry such as a temporary file made beside the base directory.
  std::ifstream in(root_ + "/secret");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "top secret");
  EXPECT_EQ(entries(root_), (std::vector<std::string>{"blobs", "secret"}));
}

TEST_F(StorageTest, FailedWritesLeaveNoTemporaryFile) {
  // The final path is a non-empty directory, so the rename fails.
  fs::create_directories(base_ + "/u/m/busy/child");
  // By the time the rename fails the temporary file has been fully written, so this covers the
  // clean-up at the last step. The broken stream below covers it in the middle of the copy.
  Error err = store_->Put("u/m/busy", "data");
  const std::string busy = base_ + "/u/m/busy";
  std::string msg = err.Message();
  ASSERT_TRUE(msg.starts_with("failed to rename ")) << msg;
  // 17 is the length of "failed to rename "; the temporary path that follows is the final path
  // plus 21 characters. The digits differ from run to run, so the name is checked by its shape.
  EXPECT_TRUE(isTemp(msg.substr(17, busy.size() + 21), busy)) << msg;
  EXPECT_TRUE(msg.substr(17 + busy.size() + 21).starts_with(" to " + busy + ": ")) << msg;

  PieceReader broken("partial", true);
  // The stream gives 7 of the 100 bytes announced and then fails. The cause in the message must be
  // the stream's own error, not a complaint about the size.
  err = store_->PutReader("u/m/broken", broken, 100);
  const std::string broken_path = base_ + "/u/m/broken";
  msg = err.Message();
  ASSERT_TRUE(msg.starts_with("failed to write to temp file ")) << msg;
  // 29 is the length of "failed to write to temp file ".
  EXPECT_TRUE(isTemp(msg.substr(29, broken_path.size() + 21), broken_path)) << msg;
  EXPECT_TRUE(msg.ends_with(".tmp: stream broke")) << msg;
  EXPECT_FALSE(store_->Exists("u/m/broken").value());
  // Both failures removed their temporary files, and the directory in the way is untouched.
  EXPECT_EQ(entries(base_ + "/u/m"), std::vector<std::string>{"busy"});

  // A directory that cannot be made because a file is in the way.
  ASSERT_FALSE(store_->Put("file", "x"));
  // "file" is a regular file, so no directory can be made below it. The message names the whole
  // directory wanted, not the element that got in the way.
  err = store_->Put("file/m/msg", "x");
  EXPECT_TRUE(err.Message().starts_with("failed to create directory " + base_ + "/file/m: "))
      << err.Message();
}

TEST_F(StorageTest, CrashBeforeRenameLeavesNoVisibleFile) {
  ASSERT_FALSE(store_->Put("u/m/other", "kept"));
  // The writer dies in the middle of copying the stream.
  class DyingReader : public Reader {
   public:
    Result<size_t> Read(char* buf, size_t len) override {
      // _Exit runs no destructors, so the store cannot remove its temporary file, just as in a
      // crash. It comes on the second Read, after five bytes have been handed over.
      if (sent_) std::_Exit(3);
      sent_ = true;
      size_t n = std::min<size_t>(len, 5);
      std::fill_n(buf, n, 'x');
      return n;
    }

   private:
    bool sent_ = false;
  };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DyingReader stream;
    (void)store_->PutReader("u/m/crash", stream, 10);
    // Reached only if PutReader returns. The child must end here, or it would go on to run the
    // rest of the test as a second copy; status 0 makes the check for 3 below fail.
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3);  // it died inside the copy

  EXPECT_FALSE(store_->Exists("u/m/crash").value());
  EXPECT_TRUE(IsNotExist(store_->Get("u/m/crash").error()));
  EXPECT_EQ(store_->Get("u/m/other").value(), "kept");
  // The leftover temporary file is only seen by List, and a later Put of the key succeeds.
  auto keys = store_->List("u").value();
  // List's byte order makes the indexes certain: "u/m/crash..." sorts before "u/m/other".
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(isTemp(keys[0], "u/m/crash")) << keys[0];
  EXPECT_EQ(keys[1], "u/m/other");
  ASSERT_FALSE(store_->Put("u/m/crash", "complete"));
  EXPECT_EQ(store_->Get("u/m/crash").value(), "complete");
}

// A pending file is a temporary file beside its key's file until Commit renames it (to that
// key or another); its bytes can be mapped before and after; dropped uncommitted it leaves
// nothing.
TEST_F(StorageTest, PendingFilesCommitOrLeaveNothing) {
  auto pending = store_->Create("u/m/a");
  ASSERT_TRUE(pending) << pending.error().Message();
  // The temporary file exists from Create on, before any byte is written, and lies in the key's
  // own directory.
  std::vector<std::string> names = entries(base_ + "/u/m");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(isTemp(names[0], "a")) << names[0];
  EXPECT_EQ(mode(base_ + "/u/m/" + names[0]), 0600u);
  // An empty file must give an empty view, although mmap itself refuses a length of zero.
  EXPECT_EQ((*pending)->View().value(), "");
  ASSERT_FALSE((*pending)->Write("Subject: x\r\n\r\n"));
  // The view is taken anew after each Write, because a Write ends the one before it.
  EXPECT_EQ((*pending)->View().value(), "Subject: x\r\n\r\n");
  ASSERT_FALSE((*pending)->Write("body"));
  // 14 bytes of header with its blank line, plus 4 of body.
  EXPECT_EQ((*pending)->Size(), 18);
  std::string_view view = (*pending)->View().value();
  ASSERT_FALSE((*pending)->Commit("u/n/b"));  // another folder, made on the way
  // The view was taken before the rename and is read after it: a rename changes the name, not the
  // pages.
  EXPECT_EQ(view, "Subject: x\r\n\r\nbody");
  EXPECT_EQ((*pending)->Commit("u/n/b").Message(), "storage: pending file already committed");
  // Resets the unique_ptr inside the Result, which destroys the pending file. From here on view
  // dangles, so the content is checked through the store. Destroying a committed file must not
  // remove what Commit put in place.
  pending->reset();
  EXPECT_EQ(store_->Get("u/n/b").value(), "Subject: x\r\n\r\nbody");
  EXPECT_TRUE(entries(base_ + "/u/m").empty());

  // A file dropped without a single Write must be cleaned up as well as one holding data.
  for (bool written : {false, true}) {
    auto dropped = store_->Create("u/m/c");
    ASSERT_TRUE(dropped);
    if (written) {
      ASSERT_FALSE((*dropped)->Write("partial"));
    }
    dropped->reset();
    EXPECT_TRUE(entries(base_ + "/u/m").empty()) << written;
  }
  EXPECT_TRUE(store_->Create("../x").error().Is<InvalidKeyError>());
}

// An opened file reads at any offset and maps whole; a missing one is "file not found".
TEST_F(StorageTest, OpenedFilesReadInRanges) {
  std::string data(200000, 'x');
  // The alphabet repeats every 26 bytes, which does not divide a 4096-byte page, so data taken
  // from a neighbouring page would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(store_->Put("k", data));
  auto file = store_->Open("k");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ((*file)->Size(), 200000);
  char buf[10];
  // Only 5 bytes lie between offset 199995 and the end at 200000, so the read comes up short
  // without an error. Reads at the end and beyond it give 0.
  EXPECT_EQ((*file)->ReadAt(199995, buf, sizeof buf).value(), 5u);
  EXPECT_EQ(std::string_view(buf, 5), data.substr(199995));
  EXPECT_EQ((*file)->ReadAt(200000, buf, sizeof buf).value(), 0u);
  EXPECT_EQ((*file)->ReadAt(300000, buf, sizeof buf).value(), 0u);
  EXPECT_EQ((*file)->View().value(), data);
  (*file)->Unmap();
  // Unmap drops the pages but leaves the file open, so a later View maps it again.
  EXPECT_EQ((*file)->View().value(), data);

  ASSERT_FALSE(store_->Put("empty", ""));
  // The temporary File lives until the end of the statement, so its view is still valid while it
  // is compared.
  EXPECT_EQ(store_->Open("empty").value()->View().value(), "");
  auto missing = store_->Open("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_TRUE(missing.error().Message().starts_with("file not found: nope: "))
      << missing.error().Message();
}

TEST_F(StorageTest, ListWalksInByteOrder) {
  for (const char* key : {"b/2", "a/z/1", "a/B", "a/a", "c"}) ASSERT_FALSE(store_->Put(key, "x"));
  {
    std::ofstream(base_ + "/a/leftover.tmp") << "x";
  }
  fs::create_directories(base_ + "/d/empty");
  // A link to a directory is listed as an entry and not followed; otherwise "a/link/2" would
  // appear.
  fs::create_symlink(base_ + "/b", base_ + "/a/link");

  // Byte order puts "B" (0x42) before "a" (0x61). The directory a/z takes its place among its
  // siblings by name, so its file follows "a/link". The empty directory d adds nothing.
  EXPECT_EQ(store_->List("").value(), (std::vector<std::string>{"a/B", "a/a", "a/leftover.tmp",
                                                                "a/link", "a/z/1", "b/2", "c"}));
  EXPECT_EQ(store_->List("a/z").value(), (std::vector<std::string>{"a/z/1"}));
  EXPECT_EQ(store_->List("./a//z/").value(), (std::vector<std::string>{"a/z/1"}));
  // A prefix that names a file gives that file alone.
  EXPECT_EQ(store_->List("c").value(), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(store_->List("d").value().empty());
}

TEST_F(StorageTest, WalkGivesEachFileWithItsWriteTimeAndMayRemoveIt) {
  for (const char* key : {"a/1", "a/z/2", "c"}) ASSERT_FALSE(store_->Put(key, "x"));
  {
    std::ofstream(base_ + "/a/leftover.tmp") << "x";
  }
  fs::create_directories(base_ + "/d/empty");
  // The first element is the access time and the second the write time. The 5 nanoseconds show
  // that Walk keeps the full precision and does not round to seconds.
  const timespec then[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (base_ + "/a/z/2").c_str(), then, 0), 0);

  // Walk promises no order, so the map sorts the keys for the comparison with List. The two orders
  // agree for these names but not for all: with "a/b" and "a.x", List gives "a/b" first, while
  // whole keys sort "a.x" first.
  std::map<std::string, SysTime> seen;
  ASSERT_FALSE(store_->Walk("", [&](const Entry& e) {
    seen[e.key] = e.modified;
    return true;
  }));
  std::vector<std::string> keys;
  keys.reserve(seen.size());
  for (const auto& [key, at] : seen) keys.push_back(key);
  EXPECT_EQ(keys, store_->List("").value());
  EXPECT_EQ(seen.at("a/z/2"),
            SysTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)));
  EXPECT_GT(seen.at("c"), Now() - std::chrono::minutes(5));

  int visited = 0;
  // The second visit returns false. There are three files below a, one of them in a/z, so a count
  // of 2 shows that the walk stopped and did not just run out.
  ASSERT_FALSE(store_->Walk("./a/", [&](const Entry&) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2) << "the walk ends when asked";
  ASSERT_FALSE(store_->Walk("missing", [&](const Entry&) { return ++visited > 0; }));
  EXPECT_EQ(visited, 2);
  // Removes each file while its directory is still being read. A failed Delete returns false and
  // ends the walk, and the files left over then show in the List below.
  ASSERT_FALSE(store_->Walk("", [&](const Entry& e) { return !store_->Delete(e.key); }));
  EXPECT_TRUE(store_->List("").value().empty());
}

TEST_F(StorageTest, ReplacementIsAtomicForReadersOfAnotherInstance) {
  // The two contents differ in size as well as in byte, so a part of one or a mixture of both
  // equals neither.
  const std::string a(256 * 1024, 'a'), b(512 * 1024, 'b');
  ASSERT_FALSE(store_->Put("u/m/k", a));
  // The second instance shares no memory with the first, so only the file system can make the
  // replacement atomic.
  auto reader_store = NewFilesystem(base_);
  std::atomic<bool> done{false};
  // Declared after everything it captures, so an ASSERT that leaves the test early still joins the
  // thread before those objects go.
  std::jthread writer([&] {
    for (int i = 0; i < 200; ++i) (void)store_->Put("u/m/k", i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  // The second condition guarantees ten reads even if the writer finishes first. Each read must
  // also find a file: replacing never leaves a gap in which the key is missing.
  while (!done || reads < 10) {
    auto got = reader_store->Get("u/m/k");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_TRUE(*got == a || *got == b) << "mixed content of size " << got->size();
    ++reads;
  }
}

TEST_F(StorageTest, ConcurrentStoresTakeTurnsPerKey) {
  // Eight writers store one shared key and one key each, at once; every store succeeds, the
  // shared key ends with one writer's content whole and no temporary file is left.
  constexpr int kWriters = 8, kRounds = 20;
  std::vector<std::jthread> writers;
  writers.reserve(kWriters);
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // The length identifies the writer as well as the letter: writer 3 stores 65539 bytes of
      // "d".
      const std::string mine(64 * 1024 + size_t(w), char('a' + w));
      for (int i = 0; i < kRounds; ++i) {
        if (store_->Put("u/m/shared", mine)) ++failures;
        // At three bytes a call this stream takes over 21,000 reads, which keeps the stores
        // overlapping for long.
        PieceReader stream(mine, false);
        if (store_->PutReader("u/m/own" + std::to_string(w), stream, 0)) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so every store is finished before the results are read.
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  std::string shared = store_->Get("u/m/shared").value();
  ASSERT_GE(shared.size(), 64u * 1024);
  // The size tells who stored last, and the whole content must then be that writer's letter. A
  // size of 65539 gives w = 3 and "d".
  int w = int(shared.size() - 64 * 1024);
  EXPECT_EQ(shared, std::string(shared.size(), char('a' + w)));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(store_->Get("u/m/own" + std::to_string(i)).value(),
              std::string(64 * 1024 + size_t(i), char('a' + i)));
  }
  auto keys = store_->List("").value();
  for (const auto& key : keys) EXPECT_FALSE(key.ends_with(".tmp")) << key;
}

// A store whose stream stalls holds up no other store, read or delete, of another key or of
// its own: the old content stays readable until the stalled store's rename.
TEST_F(StorageTest, StalledStoreHoldsUpNothing) {
  ASSERT_FALSE(store_->Put("u/m/slow", "old"));
  std::mutex mu;
  std::condition_variable cv;
  bool others_done = false, reading = false, timed_out = false;
  class StallingReader : public Reader {
   public:
    explicit StallingReader(std::function<void()> stall) : stall_(std::move(stall)) {}
    // The first call blocks in stall_ and then yields one byte, the second reports the end.
    // PutReader is thus held in the middle of its copy for as long as the test wishes.
    Result<size_t> Read(char* buf, size_t len) override {
      if (stalled_) return size_t{0};
      stalled_ = true;
      stall_();
      buf[0] = 'n';
      return std::min<size_t>(len, 1);
    }

   private:
    std::function<void()> stall_;
    bool stalled_ = false;
  };
  StallingReader stream([&] {
    std::unique_lock lk(mu);
    reading = true;
    cv.notify_all();
    // Bounded only so that a regression fails instead of hanging the suite.
    timed_out = !cv.wait_for(lk, std::chrono::seconds(60), [&] { return others_done; });
  });
  Error stalled_err;
  std::jthread writer([&] { stalled_err = store_->PutReader("u/m/slow", stream, 1); });
  {
    std::unique_lock lk(mu);
    // Waits until the writer is inside its first Read; without this the calls below might run
    // before the slow store had begun and prove nothing.
    cv.wait(lk, [&] { return reading; });
  }
  // EXPECT and not ASSERT from here to the release: leaving early would keep others_done false,
  // and joining the writer would then sit out the full 60 seconds.
  EXPECT_FALSE(store_->Put("u/m/other", "x"));
  EXPECT_EQ(store_->Get("u/m/other").value(), "x");
  EXPECT_EQ(store_->Get("u/m/slow").value(), "old");
  EXPECT_FALSE(store_->Put("u/m/slow", "rival"));
  EXPECT_FALSE(store_->Delete("u/m/other"));
  {
    std::lock_guard lk(mu);
    others_done = true;
  }
  cv.notify_all();
  // The writer thread sets timed_out and stalled_err, so they may be read only after the join.
  writer.join();
  EXPECT_FALSE(timed_out) << "the other operations waited for the stalled store";
  EXPECT_FALSE(stalled_err);
  EXPECT_EQ(store_->Get("u/m/slow").value(), "n");  // the later rename wins
  // The rival's and the slow store's temporary files are both gone, and so is "other", which was
  // deleted meanwhile.
  EXPECT_EQ(entries(base_ + "/u/m"), std::vector<std::string>{"slow"});
}

TEST(StorageChoice, ByType) {
  // Succeeds although the directory does not exist, since the base path is not checked until it is
  // used.
  EXPECT_TRUE(New("filesystem", "/nonexistent/base").has_value());
  auto s3 = New("s3", "x");
  ASSERT_FALSE(s3);
  EXPECT_TRUE(s3.error().Is(ErrS3NotImplemented));
  EXPECT_EQ(s3.error().Message(), "storage: S3 backend is not implemented");
  for (const char* type : {"S3", "Filesystem", ""}) {
    EXPECT_EQ(New(type, "x").error().Message(), fmt::format("unknown storage type: {}", type));
  }
}

TEST(StorageKeys, MessageKeyAndCleaning) {
  Uuid u = Uuid::NewV4(), m = Uuid::NewV4(), id = Uuid::NewV4();
  std::string key = MessageKey(u, m, id);
  // Three UUID texts of 36 characters and two slashes: 3 * 36 + 2 = 110.
  EXPECT_EQ(key.size(), 110u);
  EXPECT_EQ(key, u.String() + "/" + m.String() + "/" + id.String());

  struct Case {
    const char* in;
    const char* out;
  };
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays. In "/../a/" the path is rooted, so a ".." at the top is dropped.
  for (const Case& c : {Case{"", "."}, Case{"a//b/./c", "a/b/c"}, Case{"a/../../b", "../b"},
                        Case{"/../a/", "/a"}, Case{"a/b/..", "a"}, Case{"./", "."}}) {
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  }

  struct Kind {
    std::string key;
    KeyKind kind;
  };
  // Still 36 characters and valid hex, but with an upper-case last digit, so it is not the
  // canonical text whatever that digit was.
  const std::string upper = u.String().substr(0, 35) + "A";
  // The near misses matter most, as each differs from a good key in one respect: upper-case
  // digits, too few digits, a trailing character, an element too many or too few. A looser match
  // would take a foreign file for one of the message store's own.
  for (const Kind& c :
       {Kind{key, KeyKind::kMessageFile}, Kind{key + ".tmp", KeyKind::kMessageTemp},
        Kind{key + ".0123456789abcdef.tmp", KeyKind::kMessageTemp},
        Kind{key + ".0123456789ABCDEF.tmp", KeyKind::kOther},
        Kind{key + ".012.tmp", KeyKind::kOther}, Kind{key + "x", KeyKind::kOther},
        Kind{key + "/x", KeyKind::kOther}, Kind{u.String() + "/" + m.String(), KeyKind::kOther},
        Kind{upper + "/" + m.String() + "/" + id.String(), KeyKind::kOther},
        Kind{"spool/lmtp.0123456789abcdef.tmp", KeyKind::kMessageTemp},
        Kind{"spool/lmtp", KeyKind::kOther}, Kind{"spool/lmtp.0123.tmp", KeyKind::kOther},
        Kind{"spool/notes.tmp", KeyKind::kOther}, Kind{"notes.txt", KeyKind::kOther},
        Kind{"", KeyKind::kOther}}) {
    EXPECT_EQ(ClassifyKey(c.key), c.kind) << c.key;
  }
}

}  // namespace
}  // namespace tavro::storage
