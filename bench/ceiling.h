// The machine's ceiling for the durable work of a delivery or an APPEND, shared by the
// benchmarks that report figures against it.
//
// A Ceiling owns a scratch database with the declared schema (one tenant, one domain and
// `users` users "u<N>@example.org", each with an INBOX), the project's connection pool on
// it (a connection for each of the `users` callers, at least the server's 25) and a scratch
// message folder under the current directory (so that writes reach a real disk). Both go
// when it is destroyed. Its two operations are the least durable work the
// server does per stored message: a counter UPDATE of the mailbox row plus one message
// INSERT, committed, and a durable 4 KB file write (temporary file, fsync, rename, folder
// fsync). Safe to use from many threads, each with its own index below `users`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"
#include "pkg/pg/pool.h"
#include "tests/support/test_db.h"

namespace tavro::bench {

// A message of `bytes` bytes with a few headers and lines of text.
std::string TextMessage(size_t bytes);

class Ceiling {
 public:
  // Throws on failure (the test PostgreSQL server must be running).
  explicit Ceiling(int users);
  ~Ceiling();
  Ceiling(const Ceiling&) = delete;
  Ceiling& operator=(const Ceiling&) = delete;

  // One counter UPDATE plus message INSERT transaction on user `index`'s INBOX.
  Error CounterTx(const Context& ctx, int index);
  // One durable 4 KB file write under user `index`'s folder, through a storage instance of
  // that index's own; `n` numbers the file.
  Error FileWrite(int index, int64_t n) { return FileWrite(index, n, data_); }
  // The same with the given bytes.
  Error FileWrite(int index, int64_t n, std::string_view bytes);

  const std::shared_ptr<pg::Pool>& pool() const { return pool_; }
  ent::Client& client() { return client_; }
  const std::shared_ptr<storage::Storage>& storage() const { return storage_; }
  const std::string& dir() const { return dir_; }
  int users() const { return static_cast<int>(inboxes_.size()); }

 private:
  std::unique_ptr<testing::TestDatabase> db_;
  std::shared_ptr<pg::Pool> pool_;
  ent::Client client_;
  std::string dir_;
  std::shared_ptr<storage::Storage> storage_;
  // One storage instance per index for FileWrite: an instance serialises its stores under
  // its own lock, and the ceiling is what the disk allows concurrent writers.
  std::vector<std::shared_ptr<storage::Storage>> writers_;
  std::vector<Uuid> inboxes_;
  std::string data_;
};

// Runs op(thread, n) in a loop on `threads` threads for `duration` (n counts each thread's
// calls from 0) and returns the completed operations per second, or the first failure.
Result<double> RunFor(int threads, Duration duration,
                      const std::function<Error(int thread, int64_t n)>& op);

}  // namespace tavro::bench
