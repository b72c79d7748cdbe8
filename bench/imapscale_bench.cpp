// Per-command costs against the size of the selected mailbox and of the database, through
// the real server on loopback TLS and the test PostgreSQL server.
//
// The database holds 1,000 other mailboxes of 1,000 messages each (another user's; rows
// only, no files), and the user's mailboxes of 100 and of 100,000 messages (the argument).
// Those two are filled from six distinct messages stored by APPEND (plain text with display
// names, text and HTML alternatives, a mixed message with an image and an attached message,
// one marked X-Spam-Flag: YES, a reply to a group with Cc, an encoded-word subject), whose
// rows are multiplied in SQL with every header column (envelope, body structure, the whole
// header, the search columns) and share their files; two thirds are \Seen.
//
// - Select, StoreOne, FetchOneFlags, FetchLast50Envelope, ExpungeOne, Copy10: one command
//   per iteration on both mailboxes; one that touches k messages should cost about the same
//   in both.
// - FetchAll/<items>/<n>: FETCH 1:n of FLAGS, ENVELOPE or BODYSTRUCTURE on the large mailbox
//   (n = 10,000 and 100,000), read line by line and dropped. "heap_peak_KiB" is the largest
//   growth of the bytes held through operator new during the command, "alloc_B_per_msg" the
//   bytes allocated per message answered, "rss_peak_MiB" the growth of the process's peak
//   resident size (the peak is reset before the command). They stay flat with n when memory
//   follows the batch and not the mailbox.
// - SearchSpamHeader: SEARCH HEADER X-Spam-Flag YES on the large mailbox.
// - Search/<key>: SEARCH SUBJECT, FROM, UNSEEN and FLAGGED on the large mailbox, then SUBJECT
//   and FROM with a text that no message holds.
// - AfterFlagChange: a STORE-sized rewrite of two thirds of the large mailbox's rows (their
//   modseq, as a flag change writes it; no VACUUM after it), then Select and FETCH 1:*
//   (FLAGS) again: the costs of a mailbox whose rows changed since the last VACUUM.
// - FetchFlagsAfterAutovacuum/declared:0|1: after that rewrite, autovacuum on again and a wait
//   of up to three of its naptimes and a minute for it to vacuum messages, then FETCH 1:*
//   (FLAGS): what a running server gets. declared:0 first, with the table's storage
//   parameters reset to the server's defaults (a scale factor of 0.2: no vacuum comes), then
//   declared:1 with those of the schema. "vacuumed" says whether it came, "waited_s" how
//   long the wait was, "heap_blocks" the blocks of messages' heap one FETCH read.
// - StoreAllSeen: STORE 1:* +FLAGS.SILENT (\Seen) on the large mailbox, every row changing
//   (last, after the AfterFlagChange pair: it leaves every message \Seen).
// - StoreAllSeenSeenByOther: after that STORE from one session, the first NOOP of a second
//   session that has the large mailbox examined: the 100,000 FETCH responses its tracker
//   brought, and its look at the mailbox.
// - SearchUnseenAfterStoreAll: SEARCH UNSEEN from another session right after that STORE
//   (the flags reset before it): the first read of the flags every row of the STORE changed.
// - SelectWithKeywords (after everything): three keywords in the database, one unused, one
//   on a quarter of the other user's messages, one on every 1,000th message of the large
//   mailbox; SELECT of the large mailbox again and again (0), and after a STORE of one of
//   its messages from another session each time (1).
// - SelectAfterCopy/65536: SELECT of a new mailbox that a COPY of 65,536 messages filled just
//   before (untimed): the first look at a mailbox that only a commit of this server changed.
// - ExamineOneUnanalyzedFlags/links:0|1000000: EXAMINE of the one-message mailbox with no
//   other flag link and with a million, the flags table never analyzed (run last: it rewrites
//   every mailbox's flag links).
// Select also runs on a mailbox of one message: the floor a large SELECT is compared with.
//
// Needs the test PostgreSQL server (scripts/services start) and a tree with tests enabled
// (the shared fixture of internal/imap provides the database and the server). Seeding takes
// some tens of seconds; its times are printed to stderr.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_status.h"
#include "internal/imap/imap_testing.h"
#include "internal/imap/sql_exec.h"
#include "pkg/ent/schema/schema.h"

// ---- heap accounting: every operator new of the process (server, client, driver) ----

namespace {

std::atomic<int64_t> g_live{0};       // bytes held now
std::atomic<int64_t> g_allocated{0};  // bytes ever allocated
std::atomic<int64_t> g_peak{0};       // largest g_live since the last reset
std::atomic<bool> g_track_peak{false};

void* countedAlloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  g_allocated.fetch_add(size, std::memory_order_relaxed);
  if (g_track_peak.load(std::memory_order_relaxed)) {
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
  return p;
}

void countedFree(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }

namespace tavro::imap::testing {
namespace {

using Lines = std::vector<std::string>;
using Seconds = std::chrono::duration<double>;

constexpr int64_t kLarge = 100000;
constexpr int kOtherMailboxes = 1000;
constexpr int kOtherMessages = 1000;

// The distinct messages the mailboxes are made of; the fourth carries X-Spam-Flag: YES.
std::vector<std::string> seedMessages() {
  const std::string para =
      "The figures for the quarter are attached; the plan for the next meeting follows.\r\n";
  std::string text;
  while (text.size() < 3000) text += para;
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5E"
      "rkJggg==\r\n";
  return {
      "Date: Tue, 05 Mar 2024 09:04:05 +0100\r\n"
      "From: Ann Bee <ann@example.org>\r\n"
      "To: Bob Sea <bob@example.net>, cy@example.net\r\n"
      "Subject: Quarterly figures\r\n"
      "Message-ID: <plain.1@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8; format=flowed\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n" +
          text,
      "Date: Wed, 06 Mar 2024 10:00:00 -0500\r\n"
      "From: \"Newsletter\" <news@example.com>\r\n"
      "To: bob@example.net\r\n"
      "Subject: This week\r\n"
      "Message-ID: <alt.2@example.com>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
      "--alt\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
          text +
          "\r\n--alt\r\nContent-Type: text/html; charset=us-ascii\r\n"
          "Content-Transfer-Encoding: quoted-printable\r\n\r\n<html><body><p>" +
          text + "</p></body></html>\r\n--alt--\r\n",
      "Date: Thu, 07 Mar 2024 11:30:00 +0000\r\n"
      "From: Cy Dee <cy@example.net>\r\n"
      "To: Ann Bee <ann@example.org>\r\n"
      "Subject: Photos and the forwarded note\r\n"
      "Message-ID: <mixed.3@example.net>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
      "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the attachments.\r\n"
      "--mix\r\nContent-Type: image/png; name=\"dot.png\"\r\n"
      "Content-Disposition: attachment; filename=\"dot.png\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
          png +
          "--mix\r\nContent-Type: message/rfc822\r\n\r\n"
          "From: Dan <dan@example.org>\r\nSubject: The note\r\n"
          "Date: Mon, 04 Mar 2024 08:00:00 +0000\r\nMessage-ID: <inner.3@example.org>\r\n"
          "Content-Type: text/plain\r\n\r\nThe forwarded note.\r\n--mix--\r\n",
      "Date: Fri, 08 Mar 2024 03:14:15 +0000\r\n"
      "From: Prize Desk <winner@spam.example>\r\n"
      "To: bob@example.net\r\n"
      "Subject: You have won\r\n"
      "Message-ID: <spam.4@spam.example>\r\n"
      "X-Spam-Flag: YES\r\n"
      "X-Spam-Score: 12.5\r\n"
      "Content-Type: text/plain\r\n\r\nClaim it now.\r\n",
      "Date: Sat, 09 Mar 2024 12:00:00 +0100\r\n"
      "From: Bob Sea <bob@example.net>\r\n"
      "Sender: Office <office@example.net>\r\n"
      "Reply-To: Team <team@example.net>\r\n"
      "To: Board: ann@example.org, Cy Dee <cy@example.net>;\r\n"
      "Cc: Eve <eve@example.com>\r\n"
      "Subject: Re: Quarterly figures\r\n"
      "Message-ID: <reply.5@example.net>\r\n"
      "In-Reply-To: <plain.1@example.org>\r\n"
      "References: <plain.1@example.org>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nThanks, looks good.\r\n",
      "Date: Sun, 10 Mar 2024 18:45:00 +0200\r\n"
      "From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg@example.de>\r\n"
      "To: bob@example.net\r\n"
      "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgQmVybGlu?=\r\n"
      "Message-ID: <encoded.6@example.de>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nViele Gr=C3=BC=C3=9Fe.\r\n",
  };
}

struct Box {
  std::string name, copies;
  std::unique_ptr<Client> client;  // has `name` selected
};

class Timer {
 public:
  explicit Timer(const char* what) : what_(what) {}
  ~Timer() {
    std::fprintf(stderr, "seed: %s %.1f s\n", what_,
                 Seconds(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  const char* what_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

struct Env {
  std::unique_ptr<ImapTestEnv> env = ImapTestEnv::Create();
  TestUser user = env->CreateUser();
  TestUser other = env->CreateUser();
  std::unique_ptr<TestImapServer> server = std::make_unique<TestImapServer>(*env);
  std::map<int64_t, Box> boxes;
  std::unique_ptr<Client> reader;  // has the large mailbox examined
  int seeds = 0;

  Env() {
    // The test server logs at debug level, which writes every line of the wire to its log:
    // what is measured is the server at its default level, info.
    server->log().logger()->SetLevel(utils::Level::kInfo);
    Timer t("everything");
    seedOthers();
    seedMessages();
    for (int64_t size : {int64_t{1}, int64_t{100}, kLarge}) fill(size);
    {
      // As autovacuum leaves tables that grew over time: statistics for the plans, and the
      // visibility map that lets an index answer alone.
      Timer a("VACUUM ANALYZE");
      env->database().Exec("VACUUM ANALYZE");
    }
    for (auto& [size, b] : boxes) {
      b.client = server->LoginTLS(user);
      // The first SELECT reads the UIDs of the mailbox, and of a large one the flags too.
      Timer s(size == kLarge ? "the first SELECT of the large mailbox" : "a first SELECT");
      b.client->Cmd("s", "SELECT " + b.name);
    }
    reader = server->LoginTLS(user);
    reader->Cmd("s", "EXAMINE " + boxes.at(kLarge).name);
  }

  // The other user's 1,000 mailboxes of 1,000 messages, half of them \Seen.
  void seedOthers() {
    Timer t("1,000 x 1,000 other messages");
    const std::string owner = "'" + other.user_id.String() + "'";
    const std::string n = std::to_string(kOtherMessages);
    env->database().Exec(R"(
INSERT INTO "mailboxes" ("id", "name", "path", "delimiter", "type", "uid_next", "uid_validity",
    "highest_modseq", "messages_count", "first_recent_uid", "recent_count", "unseen_count",
    "size", "subscribed", "created_at", "updated_at", "user_mailboxes")
SELECT gen_random_uuid(), 'Folder' || g, 'Folder' || g, '/', 'custom', )" +
                         n + " + 1, g, " + n + ", " + n + ", " + n + " + 1, 0, " + n + " / 2, " +
                         n + " * 2048, false, now(), now(), " + owner +
                         " FROM generate_series(1, " + std::to_string(kOtherMailboxes) + ") AS g");
    // In four slices of mailboxes on connections of their own, which the database fills
    // side by side.
    constexpr int kSlices = 4;
    std::vector<std::thread> slices;
    slices.reserve(kSlices);
    std::vector<std::string> failures(kSlices);
    for (int i = 0; i < kSlices; ++i) {
      slices.emplace_back([&, i] {
        auto r = ExecSQL(Context::Background(), env->db(), R"(
INSERT INTO "messages" ("id", "uid", "message_id", "subject", "from_address", "to_addresses",
    "date", "size", "storage_location", "modseq", "has_attachments", "attachment_count",
    "search_language", "received_at", "created_at", "mailbox_messages")
SELECT (lpad(to_hex(b."uid_validity"), 16, '0') || lpad(to_hex(g), 16, '0'))::uuid, g,
       '<' || g || '.' || b."uid_validity" || '@other.test>', 'Message ' || g,
       'sender' || (g % 97) || '@other.test', '["me@other.test"]'::jsonb, now(), 2048,
       'other/' || b."uid_validity" || '/' || g, g, false, 0, 'simple', now(), now(), b."id"
FROM "mailboxes" b, generate_series(1, $3) AS g
WHERE b."user_mailboxes" = $1 AND b."uid_validity" % $4 = $2)",
                         {pg::Param::Id(other.user_id), pg::Param::Int(i),
                          pg::Param::Int(kOtherMessages), pg::Param::Int(kSlices)});
        if (!r) failures[i] = r.error().Message();
      });
    }
    for (auto& t : slices) t.join();
    for (const auto& f : failures) {
      if (!f.empty()) throw std::runtime_error("messages: " + f);
    }
    ensureFlag("\\Seen");
    Timer f("their flags");
    env->database().Exec(R"(
INSERT INTO "message_flags" ("message_id", "flag_id")
SELECT m."id", f."id" FROM "messages" m JOIN "mailboxes" b ON b."id" = m."mailbox_messages",
    "flags" f
WHERE f."name" = '\Seen' AND b."user_mailboxes" = )" +
                         owner + R"( AND m."uid" % 2 = 0)");
  }

  void ensureFlag(const std::string& name) {
    env->database().Exec(R"(INSERT INTO "flags" ("id", "name", "system", "created_at")
VALUES (gen_random_uuid(), ')" +
                         name + R"(', true, now()) ON CONFLICT ("name") DO NOTHING)");
  }

  // The distinct messages, stored by APPEND in the user's "Seed" mailbox (UIDs 1..n).
  void seedMessages() {
    Timer t("APPEND of the distinct messages");
    env->CreateMailbox(user, "Seed");
    auto c = server->LoginTLS(user);
    for (const std::string& m : ::tavro::imap::testing::seedMessages()) {
      c->Send("a APPEND Seed {" + std::to_string(m.size()) + "}\r\n");
      if (std::string cont = c->Line(); !cont.starts_with("+")) {
        throw std::runtime_error("APPEND: " + cont);
      }
      c->Send(m + "\r\n");
      Lines got = c->Until("a");
      if (!got.back().starts_with("a OK")) throw std::runtime_error("APPEND: " + got.back());
      ++seeds;
    }
  }

  // A mailbox of `size` messages copied from the seed rows in one statement, \Seen on two
  // thirds and \Flagged on every 50th, and its counters as the rows make them.
  void fill(int64_t size) {
    Timer t(size == kLarge ? "the 100,000-message mailbox" : "a small mailbox");
    Box b{"Box" + std::to_string(size), "Copies" + std::to_string(size), nullptr};
    const std::string box = "'" + env->CreateMailbox(user, b.name)->ID.String() + "'";
    const std::string seed = "'" + mailboxID("Seed") + "'";
    env->CreateMailbox(user, b.copies);
    env->database().Exec(R"(
INSERT INTO "messages" ("id", "uid", "modseq", "mailbox_messages", "message_id", "subject",
    "from_address", "to_addresses", "cc_addresses", "bcc_addresses", "date", "size", "headers",
    "body_plain", "storage_location", "in_reply_to", "references", "content_hash",
    "search_language", "has_attachments", "attachment_count", "envelope", "body_structure",
    "body_html", "search_subject", "search_from", "received_at", "created_at")
SELECT gen_random_uuid(), g, g, )" +
                         box + R"(, s."message_id", s."subject", s."from_address",
    s."to_addresses", s."cc_addresses", s."bcc_addresses", s."date", s."size", s."headers",
    s."body_plain", s."storage_location", s."in_reply_to", s."references", s."content_hash",
    s."search_language", s."has_attachments", s."attachment_count", s."envelope",
    s."body_structure", s."body_html", s."search_subject", s."search_from",
    now() - make_interval(mins => ()" +
                         std::to_string(size) + R"( - g)::int), now()
FROM generate_series(1, )" +
                         std::to_string(size) +
                         R"() AS g JOIN "messages" s ON s."mailbox_messages" = )" + seed +
                         " AND s.\"uid\" = 1 + (g - 1) % " + std::to_string(seeds));
    ensureFlag("\\Flagged");
    env->database().Exec(R"(
INSERT INTO "message_flags" ("message_id", "flag_id")
SELECT m."id", f."id" FROM "messages" m, "flags" f
WHERE m."mailbox_messages" = )" +
                         box +
                         R"( AND ((f."name" = '\Seen' AND m."uid" % 3 <> 0)
    OR (f."name" = '\Flagged' AND m."uid" % 50 = 0)))");
    env->database().Exec(R"(
UPDATE "mailboxes" b SET "uid_next" = c.n + 1, "messages_count" = c.n, "highest_modseq" = c.n,
    "first_recent_uid" = c.n + 1, "size" = c.bytes, "unseen_count" = c.n - c.seen
FROM (SELECT count(*) AS n, sum(m."size") AS bytes,
             count(*) FILTER (WHERE m."uid" % 3 <> 0) AS seen
      FROM "messages" m WHERE m."mailbox_messages" = )" +
                         box + ") AS c WHERE b.\"id\" = " + box);
    boxes.emplace(size, std::move(b));
  }

  std::string mailboxID(const std::string& name) {
    return env->database().QueryValue(R"(SELECT "id" FROM "mailboxes" WHERE "name" = ')" + name +
                                      R"(' AND "user_mailboxes" = ')" + user.user_id.String() +
                                      "'");
  }
};

Env* g_env = nullptr;

Env& env() {
  if (g_env == nullptr) g_env = new Env();
  return *g_env;
}

// Runs one command and fails the benchmark unless it is answered OK.
bool run(benchmark::State& state, Client& c, const std::string& cmd) {
  Lines got = c.Cmd("t", cmd);
  if (!got.empty() && got.back().starts_with("t OK")) return true;
  state.SkipWithError(("answer to " + cmd + ": " + (got.empty() ? "" : got.back())).c_str());
  return false;
}

// Sends a command and reads its answer line by line without keeping it; the lines read.
int64_t drain(benchmark::State& state, Client& c, const std::string& cmd) {
  c.Send("b " + cmd + "\r\n");
  int64_t lines = 0;
  for (;;) {
    std::string line = c.Line();
    ++lines;
    if (line.starts_with("b ") || line.starts_with("<")) {
      if (!line.starts_with("b OK")) state.SkipWithError(line.insert(0, cmd + ": ").c_str());
      return lines;
    }
  }
}

// The reader session after a NOOP, which tells it what the other sessions changed: a FETCH
// naming a message another session expunged since is answered NO [EXPUNGEISSUED].
Client& caughtUpReader(benchmark::State& state) {
  Client& c = *env().reader;
  drain(state, c, "NOOP");
  return c;
}

Box& box(const benchmark::State& state) { return env().boxes.at(state.range(0)); }
std::string middle(const benchmark::State& state) { return std::to_string(state.range(0) / 2); }

void BM_Select(benchmark::State& state) {
  Box& b = box(state);
  auto c = env().server->LoginTLS(env().user);
  for (auto _ : state) {
    if (!run(state, *c, "SELECT " + b.name)) break;
  }
}

void BM_StoreOne(benchmark::State& state) {
  Box& b = box(state);
  bool add = true;
  for (auto _ : state) {
    if (!run(state, *b.client,
             "STORE " + middle(state) + (add ? " +" : " -") + "FLAGS (\\Answered)"))
      break;
    add = !add;
  }
}

void BM_FetchOneFlags(benchmark::State& state) {
  Box& b = box(state);
  for (auto _ : state) {
    if (!run(state, *b.client, "FETCH " + middle(state) + " (FLAGS)")) break;
  }
}

void BM_FetchLast50Envelope(benchmark::State& state) {
  Box& b = box(state);
  for (auto _ : state) {
    if (!run(state, *b.client, "FETCH " + std::to_string(state.range(0) - 49) + ":* (ENVELOPE)"))
      break;
  }
}

void BM_ExpungeOne(benchmark::State& state) {
  Box& b = box(state);
  const std::string pick = middle(state);
  for (auto _ : state) {
    state.PauseTiming();
    if (!run(state, *b.client, "STORE " + pick + " +FLAGS.SILENT (\\Deleted)")) break;
    state.ResumeTiming();
    if (!run(state, *b.client, "EXPUNGE")) break;
    state.PauseTiming();
    b.client->Send("t APPEND " + b.name + " {1+}\r\nx\r\n");  // keeps the size
    b.client->Until("t");
    state.ResumeTiming();
  }
}

void BM_Copy10(benchmark::State& state) {
  Box& b = box(state);
  const std::string cmd =
      "COPY " + middle(state) + ":" + std::to_string(state.range(0) / 2 + 9) + " " + b.copies;
  for (auto _ : state) {
    if (!run(state, *b.client, cmd)) break;
  }
}

// Runs one command, waiting for its answer past the client's wait for a line (a few
// times), and fails the benchmark unless it is answered OK.
bool runLong(benchmark::State& state, Client& c, const std::string& cmd) {
  constexpr int kWaits = 6;
  c.Send("t " + cmd + "\r\n");
  for (int waited = 0;;) {
    std::string line = c.Line();
    if (line == "<error: i/o timeout>" && ++waited < kWaits) continue;
    if (line.starts_with("t OK")) return true;
    if (line.starts_with("t ") || line.starts_with("<")) {
      std::string why = "answer to ";
      why += cmd;
      why += ": ";
      why += line;
      state.SkipWithError(why.c_str());
      return false;
    }
  }
}

// STORE 1:* +FLAGS.SILENT (\Seen) on the large mailbox with every message unseen before
// (an untimed -FLAGS.SILENT first), so that the command changes every row.
void BM_StoreAllSeen(benchmark::State& state) {
  Box& b = box(state);
  for (auto _ : state) {
    state.PauseTiming();
    if (!runLong(state, *b.client, "STORE 1:* -FLAGS.SILENT (\\Seen)")) break;
    state.ResumeTiming();
    if (!runLong(state, *b.client, "STORE 1:* +FLAGS.SILENT (\\Seen)")) break;
  }
}

// The first NOOP of a second session of the large mailbox after StoreAllSeen's STORE from
// the first: it writes the 100,000 FETCH responses its tracker brought, and looks at the
// mailbox. The flags are reset first as there (untimed), and that STORE's changes told.
void BM_StoreAllSeenSeenByOther(benchmark::State& state) {
  Box& b = box(state);
  auto other = env().server->LoginTLS(env().user);
  if (!run(state, *other, "EXAMINE " + b.name)) return;
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!runLong(state, *b.client, "STORE 1:* -FLAGS.SILENT (\\Seen)")) break;
    drain(state, *other, "NOOP");
    if (!runLong(state, *b.client, "STORE 1:* +FLAGS.SILENT (\\Seen)")) break;
    state.ResumeTiming();
    lines = drain(state, *other, "NOOP");
  }
  state.counters["lines"] = static_cast<double>(lines);
}

// SEARCH UNSEEN from a second session, its first read of flags after StoreAllSeen's STORE
// from the first (the flags reset before it, and the tracker's responses drained by a NOOP,
// all untimed): what it costs to learn the flags of
// every message that STORE changed.
void BM_SearchUnseenAfterStoreAll(benchmark::State& state) {
  Box& b = box(state);
  Client& c = *env().reader;
  for (auto _ : state) {
    state.PauseTiming();
    if (!runLong(state, *b.client, "STORE 1:* -FLAGS.SILENT (\\Seen)")) break;
    if (!runLong(state, *b.client, "STORE 1:* +FLAGS.SILENT (\\Seen)")) break;
    drain(state, c, "NOOP");  // the FETCH responses the tracker brought
    state.ResumeTiming();
    if (!run(state, c, "SEARCH UNSEEN")) break;
  }
}

const char* const kItems[] = {"FLAGS", "ENVELOPE", "BODYSTRUCTURE"};

void BM_FetchAll(benchmark::State& state) {
  const std::string items = kItems[state.range(0)];
  const int64_t n = state.range(1);
  Client& c = caughtUpReader(state);
  const std::string cmd =
      "FETCH 1:" + (n == kLarge ? std::string("*") : std::to_string(n)) + " (" + items + ")";
  int64_t lines = 0;
  double heap_peak = 0, allocated = 0, rss_peak = 0;
  for (auto _ : state) {
    bench::ResetPeakRSS();  // the peak resident size starts again
    const int64_t rss_before = bench::StatusKiB("VmRSS:");
    const int64_t live = g_live.load();
    const int64_t alloc_before = g_allocated.load();
    g_peak.store(live);
    g_track_peak.store(true);
    lines = drain(state, c, cmd);
    g_track_peak.store(false);
    heap_peak = static_cast<double>(g_peak.load() - live) / 1024;
    allocated = static_cast<double>(g_allocated.load() - alloc_before);
    rss_peak = static_cast<double>(bench::StatusKiB("VmHWM:") - rss_before) / 1024;
  }
  state.SetLabel(cmd);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["heap_peak_KiB"] = heap_peak;
  state.counters["alloc_B_per_msg"] = allocated / static_cast<double>(n);
  state.counters["rss_peak_MiB"] = rss_peak;
}

void BM_SearchSpamHeader(benchmark::State& state) {
  Client& c = *env().reader;
  for (auto _ : state) {
    Lines got = c.Cmd("t", "SEARCH HEADER X-Spam-Flag YES");
    if (got.size() < 2 || !got.back().starts_with("t OK")) {
      state.SkipWithError(got.back().c_str());
      break;
    }
    // One in six carries the header: the answer names a sixth of the mailbox.
    state.counters["found_bytes"] = static_cast<double>(got.front().size());
  }
}

// A text that a third (SUBJECT) or a sixth (FROM) of the messages hold, the flags, and texts
// that no message holds.
const char* const kSearches[] = {"SUBJECT figures", "FROM ann",      "UNSEEN",
                                 "FLAGGED",         "SUBJECT zebra", "FROM zebra"};

// Times one command of the reader, whose first line is its answer (found_bytes its size).
void timeReaderCommand(benchmark::State& state, const std::string& cmd) {
  Client& c = *env().reader;
  for (auto _ : state) {
    Lines got = c.Cmd("t", cmd);
    if (got.size() < 2 || !got.back().starts_with("t OK")) {
      state.SkipWithError(got.back().c_str());
      break;
    }
    state.counters["found_bytes"] = static_cast<double>(got.front().size());
  }
  state.SetLabel(cmd);
}

void BM_Search(benchmark::State& state) {
  timeReaderCommand(state, std::string("SEARCH ") + kSearches[state.range(0)]);
}

// SORT and THREAD of the whole large mailbox: the dates, the base subjects and the reference
// chains of its messages, most of whose Message-IDs repeat (six distinct messages).
const char* const kOrders[] = {"UID SORT (DATE) US-ASCII ALL", "UID SORT (SUBJECT) US-ASCII ALL",
                               "UID THREAD REFERENCES US-ASCII ALL"};

void BM_SortThread(benchmark::State& state) { timeReaderCommand(state, kOrders[state.range(0)]); }

// Rewrites two thirds of the large mailbox's rows once, as STORE 1:* +FLAGS (\Seen) on a
// mailbox two thirds unseen would, and leaves them to autovacuum, which is off for the
// table meanwhile so that the measure does not depend on when it runs.
void changeFlagsOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  Timer t("the rewrite of two thirds of the large mailbox");
  const std::string box = env().mailboxID(env().boxes.at(kLarge).name);
  env().env->database().Exec(R"(ALTER TABLE "messages" SET (autovacuum_enabled = false))");
  env().env->database().Exec(R"(UPDATE "messages" SET "modseq" = "modseq" + 1000000
WHERE "mailbox_messages" = ')" +
                             box + R"(' AND "uid" % 3 <> 0)");
}

// Turns autovacuum on again for messages, with the storage parameters of the schema
// (`declared`) or the server's defaults, and waits for it to vacuum the table, at most
// three naptimes and a minute. True when it did.
bool awaitAutovacuum(bool declared, double& waited_s) {
  const tavro::testing::TestDatabase& db = env().env->database();
  std::string params;
  for (const auto& [name, value] : ent::schema::Message().storage) {
    params += (params.empty() ? "" : ", ") + name + (declared ? " = '" + value + "'" : "");
  }
  db.Exec(R"(ALTER TABLE "messages" RESET (autovacuum_enabled))");
  if (!params.empty()) {
    db.Exec(std::string(R"(ALTER TABLE "messages" )") + (declared ? "SET (" : "RESET (") + params +
            ")");
  }
  const std::string count =
      R"(SELECT autovacuum_count FROM pg_stat_user_tables WHERE relname = 'messages')";
  const std::string before = db.QueryValue(count);
  const double naptime = std::stod(db.QueryValue(
      "SELECT setting FROM pg_settings WHERE name = 'autovacuum_naptime'"));  // seconds
  const auto start = std::chrono::steady_clock::now();
  const auto bound = std::chrono::duration<double>(3 * naptime + 60);
  bool vacuumed = false;
  while (!vacuumed && std::chrono::steady_clock::now() - start < bound) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    vacuumed = db.QueryValue(count) != before;
  }
  waited_s = Seconds(std::chrono::steady_clock::now() - start).count();
  return vacuumed;
}

// The blocks of messages' heap read so far, once the server's sessions have reported their
// statistics (a second after their last command at most).
double heapBlocks() {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return std::stod(env().env->database().QueryValue(
      R"(SELECT heap_blks_hit + heap_blks_read FROM pg_statio_user_tables
         WHERE relname = 'messages')"));
}

void BM_FetchFlagsAfterAutovacuum(benchmark::State& state) {
  changeFlagsOnce();
  double waited_s = 0;
  const bool vacuumed = awaitAutovacuum(state.range(0) != 0, waited_s);
  Client& c = caughtUpReader(state);
  const double before = heapBlocks();
  for (auto _ : state) drain(state, c, "FETCH 1:* (FLAGS)");
  state.counters["heap_blocks"] = (heapBlocks() - before) / static_cast<double>(state.iterations());
  state.counters["vacuumed"] = vacuumed ? 1 : 0;
  state.counters["waited_s"] = waited_s;
}

void BM_SelectAfterFlagChange(benchmark::State& state) {
  changeFlagsOnce();
  BM_Select(state);
}

void BM_FetchFlagsAfterFlagChange(benchmark::State& state) {
  changeFlagsOnce();
  Client& c = caughtUpReader(state);
  for (auto _ : state) drain(state, c, "FETCH 1:* (FLAGS)");
}

// Three keywords in the database once: one no message carries, one on a quarter of the
// other user's messages (250,000 uses, none in the large mailbox) and one on every 1,000th
// message of the large mailbox (with a new modseq, as a STORE gives them); then statistics
// and the visibility map, as autovacuum leaves the table.
void seedKeywordsOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  Timer t("the keywords");
  const tavro::testing::TestDatabase& db = env().env->database();
  db.Exec(R"(INSERT INTO "flags" ("id", "name", "system", "created_at")
SELECT gen_random_uuid(), n, false, now() FROM unnest(ARRAY['$Unused', '$Elsewhere', '$Here']) n
ON CONFLICT ("name") DO NOTHING)");
  db.Exec(R"(INSERT INTO "message_flags" ("message_id", "flag_id")
SELECT m."id", f."id" FROM "messages" m JOIN "mailboxes" b ON b."id" = m."mailbox_messages",
    "flags" f
WHERE f."name" = '$Elsewhere' AND b."user_mailboxes" = ')" +
          env().other.user_id.String() + R"(' AND m."uid" % 4 = 1)");
  // As a STORE writes them: the flagged rows and the mailbox take a new modseq.
  const std::string large = "'" + env().mailboxID(env().boxes.at(kLarge).name) + "'";
  db.Exec(R"(INSERT INTO "message_flags" ("message_id", "flag_id")
SELECT m."id", f."id" FROM "messages" m, "flags" f
WHERE f."name" = '$Here' AND m."mailbox_messages" = )" +
          large + R"( AND m."uid" % 1000 = 0)");
  db.Exec(R"(UPDATE "mailboxes" SET "highest_modseq" = "highest_modseq" + 1 WHERE "id" = )" +
          large);
  db.Exec(R"(UPDATE "messages" SET "modseq" = (SELECT "highest_modseq" FROM "mailboxes"
WHERE "id" = )" +
          large + R"() WHERE "mailbox_messages" = )" + large + R"( AND "uid" % 1000 = 0)");
  db.Exec(R"(VACUUM ANALYZE "flags", "message_flags")");
}

// SELECT of the large mailbox with those keywords: arg 0 again and again (nothing changed
// in between), arg 1 after an untimed STORE of one message from another session, so that
// what the mailbox holds has moved since the last SELECT.
void BM_SelectWithKeywords(benchmark::State& state) {
  seedKeywordsOnce();
  Box& b = env().boxes.at(kLarge);
  const bool after_store = state.range(0) == 1;
  const std::string pick = std::to_string(kLarge / 2);
  auto c = env().server->LoginTLS(env().user);
  // Untimed: the first SELECT after the seeding reads what the seeding changed.
  c->Cmd("w", "SELECT " + b.name);
  bool add = true;
  for (auto _ : state) {
    if (after_store) {
      state.PauseTiming();
      bool ok = run(state, *b.client, "STORE " + pick + (add ? " +" : " -") + "FLAGS (\\Answered)");
      add = !add;
      state.ResumeTiming();
      if (!ok) break;
    }
    Lines got = c->Cmd("t", "SELECT " + b.name);
    if (got.empty() || !got.back().starts_with("t OK")) {
      state.SkipWithError(("SELECT: " + (got.empty() ? "" : got.back())).c_str());
      break;
    }
    for (const std::string& l : got) {
      if (l.starts_with("* FLAGS") && l.find("$Here") == std::string::npos) {
        state.SkipWithError(("FLAGS: " + l).c_str());
      }
    }
  }
  state.SetLabel(after_store ? "after a STORE" : "again");
}

// SELECT, from a session of its own, of a mailbox that a COPY of 65,536 messages of the
// large mailbox filled just before (untimed): the first read of a mailbox the server has not
// read yet. Each iteration copies into a new mailbox.
void BM_SelectAfterCopy(benchmark::State& state) {
  Box& b = env().boxes.at(kLarge);
  const std::string n = std::to_string(state.range(0));
  auto c = env().server->LoginTLS(env().user);
  int made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = "AfterCopy" + std::to_string(++made);
    std::string copy = "COPY 1:";
    copy.append(n).append(" ").append(dest);
    // After a failure the loop ends with the timing paused, as the library requires.
    if (!run(state, *b.client, "CREATE " + dest) || !runLong(state, *b.client, copy)) {
      break;
    }
    state.ResumeTiming();
    if (!run(state, *c, "SELECT " + dest)) break;
  }
}

// EXAMINE of the one-message mailbox, whose message carries a keyword no other message has,
// with about `links` flag links of other mailboxes (0: none at all; 1,000,000: \Seen and a
// keyword "$Later" on the other user's messages, half each), with message_flags analyzed
// and flags never analyzed nor vacuumed: as a server that never runs ANALYZE finds its
// flags table, which autovacuum analyzes only after some fifty new names. Run last: it
// rewrites the flag links of every mailbox.
void BM_ExamineOneUnanalyzedFlags(benchmark::State& state) {
  const tavro::testing::TestDatabase& db = env().env->database();
  const std::string one = "'" + env().mailboxID(env().boxes.at(1).name) + "'";
  db.Exec(R"(INSERT INTO "flags" ("id", "name", "system", "created_at")
SELECT gen_random_uuid(), n, false, now() FROM unnest(ARRAY['$Important', '$Later']) n
ON CONFLICT ("name") DO NOTHING)");
  db.Exec(R"(DELETE FROM "message_flags" WHERE "message_id" NOT IN (
SELECT "id" FROM "messages" WHERE "mailbox_messages" = )" +
          one + ")");
  db.Exec(R"(INSERT INTO "message_flags" ("message_id", "flag_id")
SELECT m."id", f."id" FROM "messages" m, "flags" f
WHERE f."name" = '$Important' AND m."mailbox_messages" = )" +
          one + R"( ON CONFLICT DO NOTHING)");
  if (state.range(0) > 0) {
    db.Exec(R"(INSERT INTO "message_flags" ("message_id", "flag_id")
SELECT m."id", f."id" FROM "messages" m JOIN "mailboxes" b ON b."id" = m."mailbox_messages",
    "flags" f
WHERE b."user_mailboxes" = ')" +
            env().other.user_id.String() +
            R"(' AND f."name" = CASE WHEN m."uid" % 2 = 0 THEN '\Seen' ELSE '$Later' END)");
  }
  db.Exec(R"(VACUUM ANALYZE "message_flags")");
  db.Exec(R"(DELETE FROM pg_statistic WHERE starelid = '"flags"'::regclass)");
  db.Exec(R"(UPDATE pg_class SET reltuples = -1, relpages = 0 WHERE oid = '"flags"'::regclass)");
  const std::string links = db.QueryValue(R"(SELECT count(*) FROM "message_flags")");
  auto c = env().server->LoginTLS(env().user);
  for (auto _ : state) {
    if (!run(state, *c, "EXAMINE " + env().boxes.at(1).name)) break;
  }
  state.counters["links"] = std::stod(links);
}

#define SIZES Arg(100)->Arg(kLarge)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_Select)->Arg(1)->SIZES;
BENCHMARK(BM_StoreOne)->SIZES;
BENCHMARK(BM_FetchOneFlags)->SIZES;
BENCHMARK(BM_FetchLast50Envelope)->SIZES;
BENCHMARK(BM_ExpungeOne)->SIZES->Iterations(50);
BENCHMARK(BM_Copy10)->SIZES;
BENCHMARK(BM_FetchAll)
    ->ArgsProduct({{0, 1, 2}, {10000, kLarge}})
    ->ArgNames({"items", "n"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_SearchSpamHeader)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Search)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SortThread)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// Last: they change the large mailbox for good.
BENCHMARK(BM_SelectAfterFlagChange)->Arg(kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchFlagsAfterFlagChange)
    ->Arg(kLarge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// declared:0 first: without the schema's settings no vacuum comes, and the rows stay as the
// rewrite left them for declared:1.
BENCHMARK(BM_FetchFlagsAfterAutovacuum)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("declared")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// Leaves every message of the large mailbox \Seen.
BENCHMARK(BM_StoreAllSeen)
    ->Arg(kLarge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_StoreAllSeenSeenByOther)
    ->Arg(kLarge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_SearchUnseenAfterStoreAll)
    ->Arg(kLarge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// After everything: the keywords stay in the database.
BENCHMARK(BM_SelectWithKeywords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SelectAfterCopy)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_ExamineOneUnanalyzedFlags)
    ->Arg(0)
    ->Arg(1000000)
    ->ArgName("links")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// The clients, the server and then the database go first, in that order; the process then
// ends without the destructors of statics that the server's last threads may still use.
void DestroyEnv() {
  delete g_env;
  g_env = nullptr;
}

}  // namespace tavro::imap::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tavro::imap::testing::DestroyEnv();
  std::fflush(nullptr);
  std::_Exit(0);
}
