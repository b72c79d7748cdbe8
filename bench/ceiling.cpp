/*
 * Sets up a private database and folder and measures how many durable operations per second they
 * sustain. The constructor creates the schema, then the tenant, domain and users, and fills the
 * inbox and writer lists by position. CounterTx and FileWrite look up their caller's index in
 * those lists, and RunFor repeats such an operation on several threads until time runs out or one
 * fails.
 */
#include "bench/ceiling.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "internal/mailboxprov/mailboxprov.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/sql/driver.h"

namespace tavro::bench {

std::string TextMessage(size_t bytes) {
  std::string m =
      "From: Ann <ann@remote.example>\r\nTo: someone@example.org\r\nSubject: benchmark\r\n"
      "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\nMessage-ID: <bench@remote.example>\r\n\r\n";
  while (m.size() < bytes) m += "the quick brown fox jumps over the lazy dog 0123456789\r\n";
  // The loop adds whole lines and may overshoot, so the text is cut to the exact size, and its
  // last two bytes are then overwritten to end it with a line break. A size below that of the
  // headers cuts the headers too.
  m.resize(bytes);
  if (bytes >= 2) m.replace(bytes - 2, 2, "\r\n");
  return m;
}

// Members initialise in the order the class declares them, which this list relies on: the pool
// needs the database's connection string and the client needs the pool.
Ceiling::Ceiling(int users)
    : db_(testing::TestDatabase::Create()),
      // One connection per caller: the ceiling is what the database allows, not a pool.
      pool_(pg::Pool::New(ValueOrThrow(pg::ParseConnString(db_->conninfo())),
                          {.max_open = std::max(25, users), .max_idle = std::max(10, users)})),
      client_(ent::NewClient({ent::Driver(std::make_shared<sql::PgDriver>(pool_))})),
      data_(TextMessage(4096)) {
  auto ctx = Context::Background();
  if (Error e = client_.Schema.Create(ctx)) throw FaultError(e);
  // mkdtemp writes the generated name over the X's, so this must be a writable array.
  char tmpl[] = "ceiling_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = std::filesystem::absolute(tmpl).string();
  storage_ = storage::NewFilesystem(dir_);
  for (int t = 0; t < users; ++t) writers_.push_back(storage::NewFilesystem(dir_));
  Uuid tenant = Uuid::NewV4();
  // The tenant goes in first because the domain and user rows carry its id.
  db_->Exec(
      "INSERT INTO tenants (id, name, active, storage_quota, storage_used, created_at, "
      "updated_at) VALUES ('" +
      tenant.String() + "', 't', true, 0, 0, now(), now())");
  db_->Exec(
      "INSERT INTO domains (id, name, active, is_primary, created_at, tenant_domains) VALUES "
      "(gen_random_uuid(), 'example.org', true, true, now(), '" +
      tenant.String() + "')");
  for (int t = 0; t < users; ++t) {
    Uuid user = Uuid::NewV4();
    std::string email = "u" + std::to_string(t) + "@example.org";
    db_->Exec(fmt::format(
        "INSERT INTO users (id, email, username, password_hash, active, storage_quota, "
        "storage_used, created_at, updated_at, tenant_users) VALUES ('{}', '{}', '{}', 'x', "
        "true, 0, 0, now(), now(), '{}')",
        user.String(), email, email, tenant.String()));
    inboxes_.push_back(ValueOrThrow(mailboxprov::EnsureInbox(ctx, client_.Mailbox(), user))->ID);
  }
}

Ceiling::~Ceiling() {
  // The pool is shared through pool(), so another holder could keep it alive; closing it here ends
  // its use before db_, declared first and so destroyed last, goes away.
  pool_->Close();
  std::error_code ec;
  // The error_code overload does not throw on a failed removal, which would end the program in a
  // destructor.
  std::filesystem::remove_all(dir_, ec);
}

namespace {
// Shared by all threads, so no two inserts draw the same UID; the uid_next that the UPDATE returns
// is not used for it.
std::atomic<int64_t> ceiling_uid{1000000000};
}  // namespace

Error Ceiling::CounterTx(const Context& ctx, int index) {
  const Uuid& inbox = inboxes_.at(index);
  auto tx = pool_->Begin(ctx);
  if (!tx) return tx.error();
  std::vector<pg::Param> up = {pg::Param::Id(inbox)};
  // The row stays locked until the commit, so callers sharing an index would wait for each other.
  // The added 4096 matches the size of the row inserted below.
  auto u = (*tx)->Exec(ctx,
                       "UPDATE \"mailboxes\" SET \"uid_next\" = \"uid_next\" + 1, "
                       "\"messages_count\" = \"messages_count\" + 1, \"highest_modseq\" = "
                       "\"highest_modseq\" + 1, \"size\" = \"size\" + 4096 WHERE \"id\" = $1 "
                       "RETURNING \"uid_next\"",
                       up);
  if (!u) return u.error();
  std::vector<pg::Param> ins = {pg::Param::Id(Uuid::NewV4()), pg::Param::Int(ceiling_uid++),
                                pg::Param::Id(inbox)};
  auto i = (*tx)->Exec(ctx,
                       "INSERT INTO \"messages\" (\"id\", \"uid\", \"message_id\", \"subject\", "
                       "\"date\", \"size\", \"storage_location\", \"modseq\", "
                       "\"has_attachments\", \"attachment_count\", \"search_language\", "
                       "\"received_at\", \"created_at\", \"mailbox_messages\") VALUES ($1, "
                       "$2, '<c@x>', 'benchmark', now(), 4096, 'k', 1, false, 0, "
                       "'simple', now(), now(), $3)",
                       ins);
  if (!i) return i.error();
  return (*tx)->Commit();
}

Error Ceiling::FileWrite(int index, int64_t n, std::string_view bytes) {
  return writers_.at(size_t(index))
      ->Put(fmt::format("ceiling/{}/{}-{}", index, bytes.size(), n), bytes);
}

Result<double> RunFor(int threads, Duration duration,
                      const std::function<Error(int thread, int64_t n)>& op) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::mutex mu;
  Error first;
  std::vector<std::jthread> workers;
  workers.reserve(size_t(threads));
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (Error e = op(t, n++)) {
          // Several threads may fail at once; the lock lets just one error be kept. The failed
          // call is not counted, and the other threads finish the call they are in.
          std::lock_guard g(mu);
          if (!first) first = e;
          stop = true;
          return;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  // Destroying the jthreads joins them, so first and done are final when read. The clock is read
  // after that, so calls that end late are counted with their time: 1000 calls in 2.05 s give
  // about 488 per second.
  workers.clear();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (first) return Fail(first);
  return static_cast<double>(done.load()) / secs;
}

}  // namespace tavro::bench
