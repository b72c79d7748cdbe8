// Deliveries per second through the delivery service (lookups, INBOX, durable file write,
// one locked transaction, background indexing with the no-op engine) for 4 KB and 100 KB
// messages from 1 and 8 threads, each thread delivering to a recipient of its own; and, in
// the same run, the machine's ceiling for the same durable work: a counter UPDATE plus a
// message INSERT per transaction through the project's pool, and durable 4 KB file writes
// through the message storage. Compare items_per_second of BM_Deliver with the two ceilings.
//
// Needs the test PostgreSQL server (scripts/services start). Message files go to a scratch
// folder under the current directory, so that writes reach a real disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/lmtp/delivery_service.h"
#include "internal/mailboxprov/mailboxprov.h"
#include "internal/search/engine.h"
#include "internal/storage/storage.h"
#include "pkg/ent/client.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/pg/pool.h"
#include "pkg/sql/driver.h"
#include "tests/support/test_db.h"

namespace tavro::lmtp {
namespace {

constexpr int kMaxThreads = 8;

struct Env {
  std::unique_ptr<testing::TestDatabase> db = testing::TestDatabase::Create();
  std::shared_ptr<pg::Pool> pool = pg::Pool::New(*pg::ParseConnString(db->conninfo()));
  ent::Client client = ent::NewClient({ent::Driver(std::make_shared<sql::PgDriver>(pool))});
  std::string dir;
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<utils::Logger> logger = std::make_shared<utils::Logger>(
      utils::Format::kJson, utils::TimeLayout::kRFC3339Seconds, stdout, utils::Level::kError);
  std::unique_ptr<PostgresDelivery> service;
  std::vector<Uuid> inboxes;  // one per thread, for the ceiling transaction

  Env() {
    auto ctx = Context::Background();
    if (Error e = client.Schema.Create(ctx)) throw FaultError(e);
    char tmpl[] = "lmtp_delivery_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = std::filesystem::absolute(tmpl).string();
    storage = storage::NewFilesystem(dir);
    Uuid tenant = Uuid::NewV4();
    db->Exec(
        "INSERT INTO tenants (id, name, active, storage_quota, storage_used, created_at, "
        "updated_at) VALUES ('" +
        tenant.String() + "', 't', true, 0, 0, now(), now())");
    db->Exec(
        "INSERT INTO domains (id, name, active, is_primary, created_at, tenant_domains) VALUES "
        "(gen_random_uuid(), 'example.org', true, true, now(), '" +
        tenant.String() + "')");
    for (int t = 0; t < kMaxThreads; ++t) {
      Uuid user = Uuid::NewV4();
      std::string email = "u" + std::to_string(t) + "@example.org";
      db->Exec(
          "INSERT INTO users (id, email, username, password_hash, active, storage_quota, "
          "storage_used, created_at, updated_at, tenant_users) VALUES ('" +
          user.String() + "', '" + email + "', '" + email + "', 'x', true, 0, 0, now(), now(), '" +
          tenant.String() + "')");
      inboxes.push_back(ValueOrThrow(mailboxprov::EnsureInbox(ctx, client.Mailbox(), user))->ID);
    }
    service = std::make_unique<PostgresDelivery>(client, storage, search::NewNoopEngine(), logger);
  }
  ~Env() {
    service.reset();
    std::filesystem::remove_all(dir);
  }
};

// Destroyed at exit: the scratch folder and the database go with it.
Env& env() {
  static Env e;
  return e;
}

std::string message(size_t bytes) {
  std::string m =
      "From: Ann <ann@remote.example>\r\nTo: someone@example.org\r\nSubject: benchmark\r\n"
      "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\nMessage-ID: <bench@remote.example>\r\n\r\n";
  while (m.size() < bytes) m += "the quick brown fox jumps over the lazy dog 0123456789\r\n";
  m.resize(bytes);
  return m;
}

// Argument: message size in bytes.
void BM_Deliver(benchmark::State& state) {
  const std::string data = message(size_t(state.range(0)));
  const std::string to = "u" + std::to_string(state.thread_index()) + "@example.org";
  auto ctx = Context::Background();
  for (auto _ : state) {
    DeliveryResult r = env().service->Deliver(ctx, DeliveryRequest{"a@remote.example", to, data});
    if (r.code != 250) {
      state.SkipWithError(r.error.Message().c_str());
      break;
    }
  }
  env().service->Wait();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Deliver)->Arg(4096)->Arg(102400)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

std::atomic<int64_t> ceiling_uid{1000000000};

// The durable database work of one delivery without the service: a relative counter UPDATE
// of the mailbox row and one message INSERT, committed.
void BM_CeilingCounterTx(benchmark::State& state) {
  const Uuid inbox = env().inboxes[state.thread_index()];
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto tx = env().pool->Begin(ctx);
    if (!tx) {
      state.SkipWithError(tx.error().Message().c_str());
      break;
    }
    std::vector<pg::Param> up = {pg::Param::Id(inbox)};
    auto u = (*tx)->Exec(ctx,
                         "UPDATE \"mailboxes\" SET \"uid_next\" = \"uid_next\" + 1, "
                         "\"messages_count\" = \"messages_count\" + 1, \"highest_modseq\" = "
                         "\"highest_modseq\" + 1, \"size\" = \"size\" + 4096 WHERE \"id\" = $1 "
                         "RETURNING \"uid_next\"",
                         up);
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
    if (!u || !i || (*tx)->Commit()) {
      state.SkipWithError(!u   ? u.error().Message().c_str()
                          : !i ? i.error().Message().c_str()
                               : "commit failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CeilingCounterTx)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// Durable 4 KB file writes (temporary file, fsync, rename, directory fsync).
void BM_CeilingFileWrite(benchmark::State& state) {
  const std::string data = message(4096);
  const std::string prefix = "ceiling/" + std::to_string(state.thread_index()) + "/";
  int64_t n = 0;
  for (auto _ : state) {
    if (Error e = env().storage->Put(prefix + std::to_string(n++), data)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CeilingFileWrite)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tavro::lmtp

BENCHMARK_MAIN();
