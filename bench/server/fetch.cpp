// FETCH on a large mailbox: `FETCH 1:* (UID FLAGS)`, `(FLAGS)`, `(ENVELOPE)` and `UID SORT
// (DATE)` on 100,000 messages in ms (medians), the first also in messages/s, and bodies in
// MB/s, each beside the least work the same data needs: the mailbox's (uid, flag) rows read
// through the project's pool in one statement, and the message files read through the
// message storage (from the page cache, as the server reads them).
#include <fmt/format.h>

#include "bench/server/workloads.h"
#include "internal/storage/storage.h"
#include "pkg/pg/pool.h"

namespace tavro::serverbench {

namespace {

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy because it sorts. An even count gives the upper of the two middle values: {1, 2, 3,
// 4} gives 3. No values give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The read ceilings: rows/s of one (uid, flag) statement for the mailbox, and MB/s of
// reading the first `bodies` message files.
struct ReadCeiling {
  double rows_per_s = 0;
  double mb_per_s = 0;
};

// Does the reads without the server's help, straight from its database and its storage folder.
// Each failure returns at once, and the caller then adds no fetch figures at all.
Result<ReadCeiling> measureReadCeiling(Env& env, const std::string& email, int bodies,
                                       int repeats) {
  auto cfg = pg::ParseConnString(env.server.conninfo());
  if (!cfg) return Fail(cfg.error());
  auto pool = pg::Pool::New(*cfg);
  auto ctx = Context::Background();
  std::vector<pg::Param> who = {pg::Param::Text(email)};
  auto box = pool->Exec(ctx,
                        "SELECT m.\"id\" FROM \"mailboxes\" m JOIN \"users\" u ON u.\"id\" = "
                        "m.\"user_mailboxes\" WHERE u.\"email\" = $1 AND m.\"name\" = 'INBOX'",
                        who);
  if (!box) return Fail(box.error());
  if (box->RowCount() != 1) return Fail(Error::New("no INBOX for the fetch user"));
  auto id = box->Id(0, 0);
  if (!id) return Fail(id.error());
  std::vector<pg::Param> p = {pg::Param::Id(*id)};
  ReadCeiling out;
  std::vector<double> times;
  int64_t rows = 0;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = Clock::now();
    // The left joins give one row per message and flag, so a message with two flags yields two
    // rows and one without flags a single row with a NULL name. The ceiling therefore counts rows,
    // not messages.
    auto r = pool->Exec(ctx,
                        "SELECT m.\"uid\", f.\"name\" FROM \"messages\" m LEFT JOIN "
                        "\"message_flags\" mf ON mf.\"message_id\" = m.\"id\" LEFT JOIN \"flags\" "
                        "f ON f.\"id\" = mf.\"flag_id\" WHERE m.\"mailbox_messages\" = $1 ORDER "
                        "BY m.\"uid\"",
                        p);
    if (!r) return Fail(r.error());
    // Decodes the uid of every row and drops it, so that the timed pass includes reading the
    // result and not just receiving it.
    for (int row = 0; row < r->RowCount(); ++row) (void)r->Int(row, 0);
    times.push_back(since(t0));
    rows = r->RowCount();
  }
  out.rows_per_s = double(rows) / median(times);

  std::vector<pg::Param> q = {pg::Param::Id(*id), pg::Param::Int(bodies)};
  // Ordering by uid makes these the same messages that sequence numbers 1 to `bodies` name in the
  // body FETCH. The lookup stays outside the timer started below.
  auto keys = pool->Exec(ctx,
                         "SELECT \"storage_location\" FROM \"messages\" WHERE "
                         "\"mailbox_messages\" = $1 ORDER BY \"uid\" LIMIT $2",
                         q);
  if (!keys) return Fail(keys.error());
  auto store = storage::NewFilesystem(env.server.storage_path());
  auto t0 = Clock::now();
  int64_t bytes = 0;
  for (int row = 0; row < keys->RowCount(); ++row) {
    auto data = store->Get(keys->Text(row, 0));
    if (!data) return Fail(data.error());
    bytes += int64_t(data->size());
  }
  out.mb_per_s = double(bytes) / 1e6 / since(t0);
  pool->Close();
  return out;
}

}  // namespace

// Seeds one user's INBOX, times the commands over a single connection, then measures the ceilings.
// Rows reach the report only after every step has succeeded; an error on the way records a failure
// and returns.
void RunFetch(Env& env) {
  if (!env.fetch_available) return;  // noted by ProbeFetch
  const Sizes& z = env.sizes;
  env.server.AddUsers({"f0"}, env.password);
  // A reference into the report, filled at the very end. It stays valid while other keys are
  // added, since nlohmann::json keeps objects in a std::map.
  nlohmann::json& out = env.report.json()["fetch"];
  auto seeded = SeedLargeMailbox(env, "f0", z.fetch_messages);
  if (!seeded) return env.report.Fail("fetch", seeded.error().Message());
  auto [seed_s, settle_s] = *seeded;

  auto c = env.Login("f0");
  if (!c) return env.report.Fail("fetch", c.error().Message());
  (*c)->SetReadTimeout(std::chrono::minutes(10));
  auto t1 = Clock::now();
  auto sel = (*c)->Command("SELECT INBOX");
  double select_s = since(t1);
  if (!sel || !sel->ok()) return env.report.Fail("fetch", "SELECT failed");

  // Created after seeding and SELECT and read before LOGOUT, so that the server's CPU figure
  // belongs to the timed commands and the body fetch.
  CpuWatch cpu(env.server.pid());
  // Whole-mailbox commands, each timed as the median of the repeats; each must answer for
  // every message.
  struct Timed {
    const char* command;
    // Prefix of the JSON field: "flags" becomes flags_ms.
    const char* key;
    double seconds = 0;
  };
  // The UID FLAGS entry must stay first: flags_s and the messages/s rate are taken from timed[0].
  std::vector<Timed> timed = {{"FETCH 1:* (UID FLAGS)", "uid_flags"},
                              {"FETCH 1:* (FLAGS)", "flags"},
                              {"FETCH 1:* (ENVELOPE)", "envelope"},
                              {"UID SORT (DATE) US-ASCII ALL", "uid_sort_date"}};
  for (Timed& t : timed) {
    std::vector<double> times;
    for (int i = 0; i < z.fetch_repeats; ++i) {
      auto t0 = Clock::now();
      auto r = (*c)->Command(t.command);
      if (!r) return env.report.Fail("fetch", r.error().Message());
      if (!r->ok()) {
        return env.report.Fail("fetch", fmt::format("{}: {} {}", t.command, r->status, r->text));
      }
      // Only a command that begins with FETCH is checked by its FETCH responses; the others are
      // checked by the count of sorted numbers. A UID FETCH added to the list would be held
      // against the wrong count.
      int64_t answered = std::string_view(t.command).starts_with("FETCH") ? r->fetches : r->sorted;
      if (answered != z.fetch_messages) {
        return env.report.Fail("fetch", fmt::format("{} answered for {} of {} messages", t.command,
                                                    answered, z.fetch_messages));
      }
      times.push_back(since(t0));
    }
    t.seconds = median(times);
  }
  double flags_s = timed[0].seconds;
  // Keeps the range inside the mailbox: with 10,000 bodies asked for and 300 messages, the command
  // is FETCH 1:300. PEEK leaves \Seen unset, so reading the bodies changes no flags.
  int bodies = std::min(z.fetch_bodies, z.fetch_messages);
  auto tb = Clock::now();
  auto rb = (*c)->Command(fmt::format("FETCH 1:{} BODY.PEEK[]", bodies));
  double bodies_s = since(tb);
  if (!rb || !rb->ok()) {
    return env.report.Fail(
        "fetch", "FETCH BODY.PEEK[]: " + (rb ? rb->status + " " + rb->text : rb.error().Message()));
  }
  nlohmann::json server_cpu = cpu.Json();
  // The work is measured; the connection closes with the client whatever LOGOUT answers.
  (void)(*c)->Command("LOGOUT");

  // Runs once the server's own timings are over, so the two do not compete, and with the same
  // number of bodies the client fetched.
  auto ceiling = measureReadCeiling(env, "f0@bench.test", bodies, z.fetch_repeats);
  if (!ceiling) return env.report.Fail("fetch ceiling", ceiling.error().Message());
  double rate = double(z.fetch_messages) / flags_s;
  // Counts literal bytes only, so the protocol text around the bodies is left out; a MB is
  // 1,000,000 bytes, as in the ceiling.
  double mbs = double(rb->literal_bytes) / 1e6 / bodies_s;
  env.report.Add({fmt::format("FETCH 1:* (UID FLAGS), {} msgs", z.fetch_messages), rate,
                  "messages/s", "pool (uid, flag) rows/s", ceiling->rows_per_s});
  env.report.Add(
      {fmt::format("SELECT of {} msgs", z.fetch_messages), select_s * 1000, "ms", "", 0});
  for (const Timed& t : timed) {
    env.report.Add(
        {fmt::format("{}, {} msgs", t.command, z.fetch_messages), t.seconds * 1000, "ms", "", 0});
  }
  env.report.Add({fmt::format("FETCH 1:{} BODY.PEEK[]", bodies), mbs, "MB/s", "file reads MB/s",
                  ceiling->mb_per_s});
  out = {{"messages", z.fetch_messages},
         {"seed_s", seed_s},
         {"seed_settle_s", settle_s},
         {"select_ms", select_s * 1000},
         {"uid_flags_s", flags_s},
         {"repeats", z.fetch_repeats},
         {"uid_flags_messages_per_s", rate},
         {"bodies", bodies},
         {"bodies_mb_per_s", mbs},
         {"ceiling_rows_per_s", ceiling->rows_per_s},
         {"ceiling_file_mb_per_s", ceiling->mb_per_s},
         {"cpu", server_cpu}};
  // Must follow the assignment above, which replaces the whole object.
  for (const Timed& t : timed) out[std::string(t.key) + "_ms"] = t.seconds * 1000;
}

}  // namespace tavro::serverbench
