// LIST "" "*" and LIST-STATUS of a user with 1,000 mailboxes (every tenth one with ten
// messages, some of them \Deleted), run by the backend session against the test PostgreSQL
// server; the lines go to a writer that drops them. Each run reports the statements one
// command sends to the database ("statements"), which must not grow with the mailboxes.
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <atomic>
#include <memory>
#include <string>

#include "imapproto/imapserver/list_writer.h"
#include "internal/imap/session.h"
#include "pkg/pg/pool.h"
#include "pkg/sql/driver.h"
#include "tests/support/test_db.h"

namespace tavro::imap {
namespace {

// Times the backend session's List by calling it directly, with no server or connection in
// between. The session reaches the database through a client built on a driver that counts
// statements, and runList reads that count before and after each command to get the cost of one.
// Both benchmarks share one environment, built at first use: schema, tenant, user, mailboxes, flag
// and messages come in that order because later inserts select from earlier rows, and a login
// follows.
constexpr int kMailboxes = 1000;

// Counts the statements run outside transactions, then runs them on the pool.
class CountingDriver : public sql::PgDriver {
 public:
  using sql::PgDriver::PgDriver;
  // Declaring this overload hides the others of the base class, which is why a using-declaration
  // follows. The count goes up before the statement runs, so a failing one is counted too.
  Result<pg::Rows> Exec(const Context& ctx, std::string_view text,
                        std::span<const pg::Param> args) override {
    ++statements;
    return sql::PgDriver::Exec(ctx, text, args);
  }
  using sql::Driver::Exec;
  std::atomic<int64_t> statements{0};
};

class DropWriter : public imapserver::ListWriter {
 public:
  // The base class gets no connection to write to, which works because WriteList below never calls
  // into it.
  DropWriter() : ListWriter(nullptr, imapproto::ListOptions{}) {}
  Error WriteList(const imapproto::ListData& data) override {
    // An entry with a status stands for two response lines, LIST and STATUS, so 1,000 mailboxes
    // listed with status count as 2,000.
    lines += data.Status ? 2 : 1;
    return Error();
  }
  int64_t lines = 0;
};

std::string bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is the lowest bcrypt accepts and keeps the login in the setup quick. With a null source
  // of random bytes, the library takes them from the system.
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt);
  auto data = std::make_unique<crypt_data>();
  // The returned pointer points into data; converting it to std::string copies the hash before
  // data is freed.
  return crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
}

struct Env {
  std::unique_ptr<tavro::testing::TestDatabase> db = tavro::testing::TestDatabase::Create();
  std::shared_ptr<CountingDriver> driver =
      std::make_shared<CountingDriver>(pg::Pool::New(*pg::ParseConnString(db->conninfo())));
  std::unique_ptr<PostgresBackend> backend;
  std::unique_ptr<PostgresSession> session;

  Env() {
    ent::Client client = ent::NewClient({ent::Driver(driver)});
    if (Error e = client.Schema.Create(Context::Background())) throw FaultError(e);
    db->Exec(
        "INSERT INTO tenants (id, name, active, storage_quota, storage_used, created_at, "
        "updated_at) VALUES (gen_random_uuid(), 't', true, 1, 0, now(), now())");
    // Selecting from tenants fills in the owner's id and makes one user per tenant, so the single
    // tenant above gives a single user.
    db->Exec(
        "INSERT INTO users (id, email, username, password_hash, active, storage_quota, "
        "storage_used, created_at, updated_at, tenant_users) SELECT gen_random_uuid(), "
        "'u@x.test', 'u', '" +
        bcrypt("pw") + "', true, 0, 0, now(), now(), id FROM tenants");
    // Names in a hierarchy: Folder/NNN, every tenth with a child Folder/NNN/sub.
    db->Exec(
        "INSERT INTO mailboxes (id, name, path, delimiter, type, uid_next, uid_validity, "
        "highest_modseq, messages_count, first_recent_uid, recent_count, unseen_count, size, "
        "subscribed, created_at, updated_at, user_mailboxes) SELECT gen_random_uuid(), n, n, "
        "'/', 'custom', 11, 1, 0, 0, 5, 0, 0, 0, true, now(), now(), u.id FROM users u, "
        "(SELECT CASE WHEN g % 10 = 1 THEN 'Folder/' || lpad((g - 1)::text, 4, '0') || '/sub' "
        "ELSE 'Folder/' || lpad(g::text, 4, '0') END AS n FROM generate_series(1, " +
        std::to_string(kMailboxes) + ") g) names");
    db->Exec(
        "INSERT INTO flags (id, name, system, created_at) VALUES "
        "(gen_random_uuid(), '\\Deleted', true, now())");
    // The pattern %0 picks the names that end in 0, Folder/0010 to Folder/1000, and not their /sub
    // children: 100 mailboxes with UIDs 1 to 10, or 1,000 messages. The uid_next of 11 set above
    // fits these UIDs.
    db->Exec(
        "INSERT INTO messages (id, uid, message_id, date, size, storage_location, modseq, "
        "has_attachments, attachment_count, search_language, received_at, created_at, "
        "mailbox_messages) SELECT gen_random_uuid(), u, '<m>', now(), 1000, 'k', u, false, 0, "
        "'simple', now(), now(), b.id FROM (SELECT id FROM mailboxes WHERE name LIKE "
        "'%0') b, generate_series(1, 10) u");
    // Flags UIDs 3, 6 and 9 of each filled mailbox, 300 messages in all. It has to follow both
    // inserts above, since it joins their rows.
    db->Exec(
        "INSERT INTO message_flags (message_id, flag_id) SELECT m.id, f.id FROM messages m, "
        "flags f WHERE m.uid % 3 = 0");
    // Only Login and List run on this backend, so the other collaborators are passed as null.
    backend = std::make_unique<PostgresBackend>(client, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, Duration::zero());
    session = std::make_unique<PostgresSession>(backend.get(), "bench", LogEntry(), std::nullopt);
    if (Error e = session->Login("u@x.test", "pw")) throw FaultError(e);
  }
};

// Built on the first call and kept until the process ends, so the second benchmark finds the
// database and the session ready.
Env& env() {
  static Env* e = new Env();
  return *e;
}

void runList(benchmark::State& state, const imapproto::ListOptions& options) {
  Env& e = env();
  int64_t statements = 0, lines = 0;
  for (auto _ : state) {
    DropWriter w;
    // The driver's count also holds the setup and earlier iterations, so only the difference
    // around List belongs to this command.
    const int64_t before = e.driver->statements.load();
    if (Error err = e.session->List(w, "", {"*"}, options)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    statements = e.driver->statements.load() - before;
    lines = w.lines;
  }
  // Plain counters are reported as they stand, not divided by time or iterations: they show the
  // last command alone.
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_List1000(benchmark::State& state) { runList(state, imapproto::ListOptions{}); }
BENCHMARK(BM_List1000)->Unit(benchmark::kMillisecond);

void BM_ListStatus1000(benchmark::State& state) {
  imapproto::ListOptions options;
  // Giving ReturnStatus a value is what turns the plain LIST into LIST-STATUS. The items asked for
  // include counts that depend on flags, such as NumUnseen and NumDeleted, so the cost of reading
  // flags is part of the measure.
  options.ReturnStatus = imapproto::StatusOptions{.NumMessages = true,
                                                  .NumRecent = true,
                                                  .UIDNext = true,
                                                  .NumUnseen = true,
                                                  .NumDeleted = true,
                                                  .Size = true,
                                                  .DeletedStorage = true,
                                                  .HighestModSeq = true};
  runList(state, options);
}
BENCHMARK(BM_ListStatus1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::imap

BENCHMARK_MAIN();
