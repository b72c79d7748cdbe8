// The read commands on a mailbox of 100,000 messages of 4-40 KB (files and rows with their
// text; threads of ten replies; two thirds \Seen), through the real server on loopback and
// the test PostgreSQL server. Each command runs once per iteration on one connection that
// reads the answer line by line and drops it; "peak_rss_MiB" is the process's peak resident
// size during the command (the peak is reset before it), "rss_before_MiB" the size before.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/proc_status.h"
#include "internal/imap/imap_testing.h"
#include "internal/imap/sql_exec.h"

namespace tavro::imap {
namespace {

// Measures time, output and memory of read commands on one large mailbox. The first benchmark to
// run builds the environment before its timed loop: message files, then matching rows and flags
// written straight to the database, then the mailbox counters, and only then the server and a
// client that examines the mailbox. Later benchmarks reuse that connection and differ only in the
// command they send. Server and client live in this one process, so the memory figures cover both.
constexpr int64_t kMessages = 100000;

// Spreads the sizes from 4,096 to 40,959 bytes in a fixed way: UID 1 gets 4096 + 7919 = 12,015,
// and UID 5 gets 4096 + 39595 % 36864 = 6,827. The insert below repeats the formula in SQL, so the
// two must change together.
int64_t messageSize(int64_t uid) { return 4096 + (uid * 7919) % (36 * 1024); }

// Ten consecutive UIDs share a topic and the first of them has no Re: prefix: UID 11 is "Topic 1"
// and UID 12 is "Re: Topic 1". The rows in Env are computed by the same rules.
std::string messageText(int64_t uid) {
  std::string m = "From: User " + std::to_string(uid % 500) + " <user" + std::to_string(uid % 500) +
                  "@example.com>\r\nTo: owner@example.com\r\n" +
                  "Subject: " + (uid % 10 != 1 ? "Re: " : "") + "Topic " +
                  std::to_string((uid - 1) / 10) + "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n" +
                  "Message-ID: <" + std::to_string(uid) + "@bench>\r\n\r\n";
  static const std::string kLine =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
  while (static_cast<int64_t>(m.size()) < messageSize(uid)) m += kLine;
  // The loop overshoots by less than one line; the cut makes the file exactly as long as the size
  // stored in its row. The headers are far shorter than 4,096 bytes, so only body text is lost.
  m.resize(messageSize(uid));
  return m;
}

struct Env {
  std::unique_ptr<testing::ImapTestEnv> env = testing::ImapTestEnv::Create();
  testing::TestUser user = env->CreateUser();
  std::unique_ptr<testing::TestImapServer> server;
  std::unique_ptr<testing::Client> client;

  Env() {
    Uuid box = env->CreateMailbox(user, "INBOX")->ID;
    const std::string dir = env->storageDir() + "/messages/bench";
    std::filesystem::create_directories(dir);
    for (int64_t uid = 1; uid <= kMessages; ++uid) {
      // The stream is a temporary that closes at the end of the statement, so descriptors do not
      // pile up over 100,000 files.
      std::ofstream(dir + "/" + std::to_string(uid), std::ios::binary) << messageText(uid);
    }
    auto ctx = Context::Background();
    // One row per file, located at bench/<uid>. A reply names the UID before it, so 12 refers to
    // <11@bench>, and dates rise by a minute per UID up to now. The repeated text is at least
    // 46,400 characters long, enough for the longest body of 40,759.
    auto r = ExecSQL(ctx, env->db(), R"(
INSERT INTO "messages" ("id", "uid", "message_id", "subject", "from_address", "to_addresses",
    "date", "size", "storage_location", "modseq", "has_attachments", "attachment_count",
    "search_language", "received_at", "created_at", "in_reply_to", "references", "body_plain",
    "mailbox_messages")
SELECT gen_random_uuid(), g, '<' || g || '@bench>',
       CASE WHEN g % 10 <> 1 THEN 'Re: ' ELSE '' END || 'Topic ' || ((g - 1) / 10),
       'user' || (g % 500) || '@example.com', '["owner@example.com"]'::jsonb,
       now() - make_interval(mins => ($2 - g)::int), 4096 + (g * 7919) % 36864, 'bench/' || g, g,
       false, 0, 'simple', now() - make_interval(mins => ($2 - g)::int), now(),
       CASE WHEN g % 10 <> 1 THEN '<' || (g - 1) || '@bench>' ELSE '' END,
       CASE WHEN g % 10 <> 1 THEN jsonb_build_array('<' || (g - 1) || '@bench>')
            ELSE '[]'::jsonb END,
       left(repeat('Lorem ipsum dolor sit amet ' || g || ' consectetur adipiscing elit. ', 800),
            ((4096 + (g * 7919) % 36864) - 200)::int),
       $1
FROM generate_series(1, $2) AS g)",
                     {pg::Param::Id(box), pg::Param::Int(kMessages)});
    if (!r) throw FaultError(r.error());
    r = ExecSQL(ctx, env->db(), R"(
INSERT INTO "flags" ("id", "name", "system", "created_at")
VALUES (gen_random_uuid(), '\Seen', true, now()) ON CONFLICT ("name") DO NOTHING)",
                {});
    if (!r) throw FaultError(r.error());
    // Every UID not divisible by 3 becomes \Seen: 66,667 messages, which leaves 33,333 for SEARCH
    // UNSEEN.
    r = ExecSQL(ctx, env->db(), R"(
INSERT INTO "message_flags" ("message_id", "flag_id")
SELECT m."id", f."id" FROM "messages" m, "flags" f
WHERE f."name" = '\Seen' AND m."mailbox_messages" = $1 AND m."uid" % 3 <> 0)",
                {pg::Param::Id(box)});
    if (!r) throw FaultError(r.error());
    // Rows inserted by SQL do not move the mailbox's counters, so they are set here, before the
    // server reads them. With both UID marks at 100,001, no message counts as recent.
    r = ExecSQL(ctx, env->db(),
                R"(UPDATE "mailboxes" SET "uid_next" = $2 + 1, "messages_count" = $2,
                   "first_recent_uid" = $2 + 1 WHERE "id" = $1)",
                {pg::Param::Id(box), pg::Param::Int(kMessages)});
    if (!r) throw FaultError(r.error());
    (void)ExecSQL(ctx, env->db(), "ANALYZE", {});
    server = std::make_unique<testing::TestImapServer>(*env);
    // The test server logs at debug level, which writes every line of the wire to its log:
    // what is measured is the server at its default level, info.
    server->log().logger()->SetLevel(utils::Level::kInfo);
    client = server->LoginTLS(user);
    // EXAMINE opens the mailbox read-only, so no command changes the flags the next one meets.
    client->Cmd("s", "EXAMINE INBOX");
  }
};

Env& env() {
  static Env* e = new Env();
  return *e;
}

void BM_Read(benchmark::State& state, const std::string& command) {
  testing::Client& c = *env().client;
  int64_t lines = 0, bytes = 0;
  double rss_before = 0, peak = 0;
  for (auto _ : state) {
    rss_before = static_cast<double>(bench::StatusKiB("VmRSS:")) / 1024;
    // The order matters: current size first, then the reset, then the command, so that the peak
    // belongs to this command.
    bench::ResetPeakRSS();
    c.Send("b " + command + "\r\n");
    // Cleared for each command, so the counters describe the last one and are not a sum.
    lines = bytes = 0;
    for (;;) {
      std::string line = c.Line();
      ++lines;
      // The 2 stands for the CRLF, which the returned line does not contain.
      bytes += static_cast<int64_t>(line.size()) + 2;
      // The tagged reply ends the answer, and so does a line starting with "<", the form in which
      // the client reports an error. Lines of message literals pass through here too, so seeded
      // text must not have lines beginning with either.
      if (line.starts_with("b ") || line.starts_with("<")) {
        if (!line.starts_with("b OK")) state.SkipWithError(line.c_str());
        break;
      }
    }
    peak = static_cast<double>(bench::StatusKiB("VmHWM:")) / 1024;
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["MiB_out"] = static_cast<double>(bytes) / (1024 * 1024);
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["peak_rss_MiB"] = peak;
}

// Two repetitions of one command each are reported separately, so counters that keep only the last
// iteration lose nothing.
#define READ_BENCH(name, command)                        \
  BENCHMARK_CAPTURE(BM_Read, name, std::string(command)) \
      ->Iterations(1)                                    \
      ->Repetitions(2)                                   \
      ->Unit(benchmark::kMillisecond)
READ_BENCH(fetch_uid_flags, "FETCH 1:* (UID FLAGS)");
READ_BENCH(fetch_envelope, "FETCH 1:* (ENVELOPE)");
// UID 100000 is the newest message and has to follow kMessages; its size is 4096 + 24416 = 28,512
// bytes.
READ_BENCH(uid_fetch_last_body, "UID FETCH 100000 (BODY.PEEK[])");
READ_BENCH(fetch_1000_header_fields, "FETCH 1:1000 (BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])");
READ_BENCH(search_unseen, "SEARCH UNSEEN");
// No seeded subject contains an x, so this is a search that finds nothing.
READ_BENCH(search_subject, "SEARCH SUBJECT x");
READ_BENCH(search_text, "SEARCH TEXT x");
READ_BENCH(sort_date, "SORT (DATE) UTF-8 ALL");
// The reply chains form 10,000 threads of ten messages.
READ_BENCH(thread_references, "THREAD REFERENCES UTF-8 ALL");

}  // namespace
}  // namespace tavro::imap
BENCHMARK_MAIN();
