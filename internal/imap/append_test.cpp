// APPEND over loopback against a real database.
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "internal/imap/message_changes_test_util.h"
#include "internal/search/message_metadata.h"
#include "pkg/pg/param.h"

namespace tavro::imap::testing {
namespace {

class AppendTest : public ChangesTest {
 protected:
  // APPENDs messages[i] through clients[i] into INBOX (tag "a") while the mailbox row is held
  // locked: the first message before the others, which come while its transaction waits for
  // the lock. The answer of each.
  std::vector<Lines> appendTogether(const Uuid& inbox,
                                    std::vector<std::unique_ptr<Client>>& clients,
                                    const std::vector<std::string>& messages) {
    const Context ctx = Context::Background();
    auto tx = env()->db().Tx(ctx);
    EXPECT_TRUE(tx.has_value());
    if (!tx) return {};
    const std::vector<pg::Param> params{pg::Param::Id(inbox)};
    auto locked = (*tx)->config().driver->Exec(
        ctx, "SELECT id FROM mailboxes WHERE id = $1 FOR UPDATE", params);
    EXPECT_TRUE(locked.has_value());
    // Every file is written before its message waits; a bound only against a hang.
    auto filesWritten = [&](size_t n) {
      for (int i = 0; i < 60000 && userFiles() < n; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    std::vector<Lines> answers(clients.size());
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < clients.size(); i++) {
      threads.emplace_back([&, i] { answers[i] = append(*clients[i], "a", "INBOX", messages[i]); });
      filesWritten(i == 0 ? 1 : 0);
    }
    filesWritten(clients.size());
    EXPECT_FALSE((*tx)->Rollback());
    threads.clear();
    return answers;
  }
  // The UID of an APPEND's answer "a OK [APPENDUID <validity> <uid>] ...", or 0.
  static int64_t appendedUID(const Lines& answer, const std::string& validity) {
    const std::string prefix = "a OK [APPENDUID " + validity + " ";
    if (answer.empty() || !answer.back().starts_with(prefix)) return 0;
    return std::stoll(answer.back().substr(prefix.size()));
  }
  // Clients of the test user with INBOX selected.
  std::vector<std::unique_ptr<Client>> selectedClients(int n) {
    std::vector<std::unique_ptr<Client>> out;
    for (int i = 0; i < n; i++) {
      out.push_back(login());
      EXPECT_EQ(out.back()->Cmd("s", "SELECT INBOX").back(), "s OK [READ-WRITE] SELECT completed");
    }
    return out;
  }
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(AppendTest, StoresFileRecordFlagsHeaderColumnsAndCounters) {
  const Uuid inbox = mailbox("INBOX");
  const auto validity = std::to_string(env()->Mailbox(inbox)->UIDValidity);
  auto c = login();
  const std::string msg = Mail("Hello =?utf-8?q?caf=C3=A9?=");
  Lines got = append(*c, "a1", "INBOX (\\Seen $Work \\Seen) \"02-Jul-2003 10:52:37 +0200\"", msg);
  EXPECT_EQ(got, Lines{"a1 OK [APPENDUID " + validity + " 1] APPEND completed"});

  EXPECT_EQ(flags(inbox, 1), "$Work \\Seen");
  // The date is the Date field's, the internal date the command's.
  EXPECT_EQ(column(inbox, 1, "date = '2003-07-01 08:52:37Z'"), "t");
  EXPECT_EQ(column(inbox, 1, "received_at = '2003-07-02 08:52:37Z'"), "t");
  EXPECT_EQ(column(inbox, 1, "size"), std::to_string(msg.size()));
  EXPECT_EQ(column(inbox, 1, "subject"), "Hello café");
  EXPECT_EQ(column(inbox, 1, "from_address"), "Ann@Example.org");
  EXPECT_EQ(column(inbox, 1, "to_addresses::text"), R"(["bob@example.net", "carol@example.net"])");
  EXPECT_EQ(column(inbox, 1, "body_plain"), "Hello there.\r\n");
  EXPECT_EQ(column(inbox, 1, "length(content_hash)"), "64");
  // The header's own Message-ID, the whole header, and the envelope and body structure.
  EXPECT_EQ(column(inbox, 1, "message_id"), "<Hello =?utf-8?q?caf=C3=A9?=@example.org>");
  EXPECT_EQ(column(inbox, 1, "headers->'To'->>0"), "bob@example.net, Carol <carol@example.net>");
  EXPECT_EQ(column(inbox, 1, "envelope::jsonb->'from'->0->>0"), "Ann Example");
  EXPECT_EQ(column(inbox, 1, "body_structure::jsonb->>'subtype'"), "plain");
  // The file's key ends with a UUID of its own.
  const std::string key = column(inbox, 1, "storage_location");
  EXPECT_TRUE(key.starts_with(user_.user_id.String() + "/" + inbox.String() + "/")) << key;
  EXPECT_EQ(readFile(env()->storageDir() + "/messages/" + key), msg);
  // Recent until a read-write SELECT claims it.
  EXPECT_EQ(counters(inbox), fmt::format("1,0,1,{},1,2", msg.size()));
  EXPECT_EQ(storageUsed(), static_cast<int64_t>(msg.size()));

  // Without \Seen the message counts as unseen; "\Recent" is never stored; a keyword in
  // another letter case is a flag of its own.
  got = append(*c, "a2", "INBOX (\\Recent $work)", "x");
  EXPECT_EQ(got, Lines{"a2 OK [APPENDUID " + validity + " 2] APPEND completed"});
  EXPECT_EQ(flags(inbox, 2), "$work");
  EXPECT_EQ(column(inbox, 2, "date > now() - interval '1 minute'"), "t");
  EXPECT_EQ(counters(inbox), fmt::format("2,1,2,{},2,3", msg.size() + 1));
  EXPECT_EQ(n("SELECT count(*) FROM flags WHERE name IN ('$Work', '$work', '\\Seen')"), 3);
  EXPECT_EQ(n("SELECT count(*) FROM flags WHERE name = '\\Recent'"), 0);
  EXPECT_EQ(n("SELECT count(*) FROM flags WHERE name = '$Work' AND NOT system"), 1);
}

// A subject far past what its index holds, in text that does not compress: the APPEND is
// stored with the column cut and the file whole.
TEST_F(AppendTest, LongSubjectIsStoredCut) {
  const Uuid inbox = mailbox("INBOX");
  auto c = login();
  std::mt19937 gen(7);
  std::string subject(3000, ' ');
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (char& ch : subject) ch = kChars[gen() % (sizeof kChars - 1)];
  // Room for the UTF-8 check of the cut: an "e" with acute straddles the bound.
  subject.replace(search::kIndexedTextMaxBytes - 1, 2, "\xc3\xa9");
  const std::string msg = Mail(subject);
  c->Send("a1 APPEND INBOX {" + std::to_string(msg.size()) + "}\r\n");
  ASSERT_TRUE(c->Line().starts_with("+ "));
  c->Send(msg + "\r\n");
  Lines got = c->Until("a1");
  ASSERT_TRUE(got.back().starts_with("a1 OK [APPENDUID")) << got.back();
  EXPECT_EQ(column(inbox, 1, "subject"), subject.substr(0, search::kIndexedTextMaxBytes - 1));
  EXPECT_EQ(readFile(env()->storageDir() + "/messages/" + column(inbox, 1, "storage_location")),
            msg);
}

TEST_F(AppendTest, RefusalsStoreNothing) {
  const Uuid inbox = mailbox("INBOX");
  auto c = login();
  // APPEND never creates a mailbox.
  EXPECT_EQ(append(*c, "a1", "Nowhere", "x"), Lines{"a1 NO [TRYCREATE] Mailbox does not exist"});
  EXPECT_EQ(append(*c, "a2", "inbox/missing", "x"),
            Lines{"a2 NO [TRYCREATE] Mailbox does not exist"});

  // Quota 1000 bytes with 900 used: 100 more bytes fill it to the byte, 101 do not fit.
  env()->database().Exec("UPDATE users SET storage_quota = 1000, storage_used = 900 WHERE id = '" +
                         user_.user_id.String() + "'");
  EXPECT_EQ(append(*c, "a3", "INBOX", std::string(101, 'x')),
            Lines{"a3 NO [OVERQUOTA] Quota exceeded"});
  EXPECT_EQ(userFiles(), 0u);
  EXPECT_EQ(counters(inbox), "0,0,0,0,0,1");
  Lines ok = append(*c, "a4", "INBOX", std::string(100, 'x'));
  EXPECT_TRUE(ok.back().starts_with("a4 OK [APPENDUID")) << ok.back();
  EXPECT_EQ(append(*c, "a5", "INBOX", "y"), Lines{"a5 NO [OVERQUOTA] Quota exceeded"});
  EXPECT_EQ(storageUsed(), 1000);
  EXPECT_EQ(userFiles(), 1u);
}

TEST_F(AppendTest, EveryOtherSessionAndTheAppenderLearnTheNewCount) {
  mailbox("INBOX");
  auto a = login();
  auto b = login();
  ASSERT_EQ(a->Cmd("s1", "SELECT INBOX").back(), "s1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(b->Cmd("s1", "SELECT INBOX").back(), "s1 OK [READ-WRITE] SELECT completed");
  Lines got = append(*a, "a1", "INBOX", "x");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "* 1 EXISTS");
  EXPECT_EQ(got[1], "* 1 RECENT");  // told first: the message is recent here
  EXPECT_TRUE(got[2].starts_with("a1 OK [APPENDUID")) << got[2];
  EXPECT_EQ(b->Cmd("n1", "NOOP"), (Lines{"* 1 EXISTS", "* 0 RECENT", "n1 OK NOOP completed"}));
}

// A failure after the file was written (here a trigger refusing the row, or the commit
// itself) leaves no file, no record and no counter change.
TEST_F(AppendTest, FailureAfterTheFileWriteLeavesNothing) {
  const Uuid inbox = mailbox("INBOX");
  env()->database().Exec(R"(
    CREATE OR REPLACE FUNCTION append_test_refuse() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.subject = 'refuse-row' OR (TG_WHEN = 'AFTER' AND NEW.subject = 'refuse-commit') THEN
        RAISE EXCEPTION 'refused by test';
      END IF;
      RETURN NEW;
    END $$)");
  env()->database().Exec(
      "CREATE OR REPLACE TRIGGER append_test_row BEFORE INSERT ON messages "
      "FOR EACH ROW EXECUTE FUNCTION append_test_refuse()");
  env()->database().Exec(
      "CREATE CONSTRAINT TRIGGER append_test_commit AFTER INSERT ON messages "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION append_test_refuse()");
  auto c = login();
  for (const char* subject : {"refuse-row", "refuse-commit"}) {
    SCOPED_TRACE(subject);
    EXPECT_EQ(append(*c, "a1", "INBOX (\\Seen $Fresh)", Mail(subject)),
              Lines{"a1 NO [SERVERBUG] Internal server error"});
    EXPECT_EQ(userFiles(), 0u);
    EXPECT_EQ(counters(inbox), "0,0,0,0,0,1");
    EXPECT_EQ(storageUsed(), 0);
    EXPECT_EQ(uids(inbox), "");
    EXPECT_EQ(n("SELECT count(*) FROM flags WHERE name = '$Fresh'"), 0);
  }
  env()->database().Exec("DROP TRIGGER append_test_row ON messages");
  env()->database().Exec("DROP TRIGGER append_test_commit ON messages");
}

// APPENDs that arrive together are each stored once, with dense UIDs in the order of their
// commits: every APPENDUID names its own message and every session hears EXISTS in order.
TEST_F(AppendTest, TogetherEachStoredOnceWithDenseUIDsToldInOrder) {
  const Uuid inbox = mailbox("INBOX");
  const auto validity = std::to_string(env()->Mailbox(inbox)->UIDValidity);
  constexpr int kClients = 6;
  auto clients = selectedClients(kClients);
  std::vector<std::string> messages;
  messages.reserve(kClients);
  for (int i = 0; i < kClients; i++) messages.push_back(Mail("m" + std::to_string(i)));
  const std::vector<Lines> answers = appendTogether(inbox, clients, messages);
  ASSERT_EQ(answers.size(), size_t{kClients});
  std::set<int64_t> told;
  for (int i = 0; i < kClients; i++) {
    SCOPED_TRACE(i);
    const int64_t uid = appendedUID(answers[i], validity);
    ASSERT_GT(uid, 0) << answers[i].back();
    told.insert(uid);
    EXPECT_EQ(column(inbox, uid, "subject"), "m" + std::to_string(i));
    // EXISTS only grows, reaches the client's own message before its APPEND completes, and
    // every message after a NOOP.
    Lines seen = answers[i];
    const Lines noop = clients[i]->Cmd("n", "NOOP");
    const size_t own = seen.size();
    seen.insert(seen.end(), noop.begin(), noop.end());
    int64_t last = 0, before_ok = 0;
    for (size_t j = 0; j < seen.size(); j++) {
      if (!seen[j].starts_with("* ") || !seen[j].ends_with(" EXISTS")) continue;
      const int64_t exists = std::stoll(seen[j].substr(2));
      EXPECT_GT(exists, last) << seen[j];
      last = exists;
      if (j < own) before_ok = exists;
    }
    EXPECT_GE(before_ok, uid);
    EXPECT_EQ(last, kClients);
  }
  EXPECT_EQ(told.size(), size_t{kClients});
  EXPECT_EQ(uids(inbox), "1,2,3,4,5,6");
  EXPECT_EQ(q("SELECT concat_ws(',', messages_count, uid_next) FROM mailboxes WHERE id = '" +
              inbox.String() + "'"),
            "6,7");
  EXPECT_EQ(userFiles(), size_t{kClients});
  // Sequence numbers map to the UIDs in order.
  Lines fetched = clients[0]->Cmd("f", "FETCH 1:* (UID)");
  fetched.pop_back();
  EXPECT_EQ(fetched, (Lines{"* 1 FETCH (UID 1)", "* 2 FETCH (UID 2)", "* 3 FETCH (UID 3)",
                            "* 4 FETCH (UID 4)", "* 5 FETCH (UID 5)", "* 6 FETCH (UID 6)"}));
}

// Messages that arrive together and do not all fit the quota: only the one past it is
// refused, whichever it is.
TEST_F(AppendTest, TogetherOnlyTheMessagePastTheQuotaIsRefused) {
  const Uuid inbox = mailbox("INBOX");
  const auto validity = std::to_string(env()->Mailbox(inbox)->UIDValidity);
  const std::vector<std::string> messages{Mail("q0"), Mail("q1"), Mail("q2")};
  const auto size = static_cast<int64_t>(messages[0].size());
  env()->database().Exec("UPDATE users SET storage_quota = " + std::to_string(3 * size - 1) +
                         " WHERE id = '" + user_.user_id.String() + "'");
  auto clients = selectedClients(3);
  const std::vector<Lines> answers = appendTogether(inbox, clients, messages);
  ASSERT_EQ(answers.size(), messages.size());
  int refused = 0;
  for (size_t i = 0; i < answers.size(); i++) {
    if (answers[i].back() == "a NO [OVERQUOTA] Quota exceeded") {
      refused++;
      continue;
    }
    const int64_t uid = appendedUID(answers[i], validity);
    ASSERT_GT(uid, 0) << answers[i].back();
    EXPECT_EQ(column(inbox, uid, "subject"), "q" + std::to_string(i));
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(uids(inbox), "1,2");
  EXPECT_EQ(storageUsed(), 2 * size);
  EXPECT_EQ(userFiles(), 2u);
}

// A message whose row the database refuses fails alone: the others that came with it are
// each stored once, with dense UIDs, and only its file goes.
TEST_F(AppendTest, TogetherAFailingMessageFailsAloneAndTheOthersAreStoredOnce) {
  const Uuid inbox = mailbox("INBOX");
  const auto validity = std::to_string(env()->Mailbox(inbox)->UIDValidity);
  env()->database().Exec(R"(
    CREATE OR REPLACE FUNCTION append_group_refuse() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.subject = 'refuse-row' THEN RAISE EXCEPTION 'refused by test'; END IF;
      RETURN NEW;
    END $$)");
  env()->database().Exec(
      "CREATE OR REPLACE TRIGGER append_group_row BEFORE INSERT ON messages "
      "FOR EACH ROW EXECUTE FUNCTION append_group_refuse()");
  const std::vector<std::string> subjects{"m0", "m1", "refuse-row", "m3"};
  std::vector<std::string> messages;
  messages.reserve(subjects.size());
  for (const std::string& s : subjects) messages.push_back(Mail(s));
  auto clients = selectedClients(static_cast<int>(subjects.size()));
  const std::vector<Lines> answers = appendTogether(inbox, clients, messages);
  ASSERT_EQ(answers.size(), subjects.size());
  std::set<std::string> stored;
  for (size_t i = 0; i < subjects.size(); i++) {
    SCOPED_TRACE(subjects[i]);
    if (subjects[i] == "refuse-row") {
      EXPECT_EQ(answers[i].back(), "a NO [SERVERBUG] Internal server error");
      continue;
    }
    const int64_t uid = appendedUID(answers[i], validity);
    ASSERT_GT(uid, 0) << answers[i].back();
    EXPECT_EQ(column(inbox, uid, "subject"), subjects[i]);
    stored.insert(subjects[i]);
  }
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(uids(inbox), "1,2,3");
  EXPECT_EQ(q("SELECT concat_ws(',', messages_count, uid_next) FROM mailboxes WHERE id = '" +
              inbox.String() + "'"),
            "3,4");
  EXPECT_EQ(storageUsed(),
            n("SELECT sum(size) FROM messages WHERE mailbox_messages = '" + inbox.String() + "'"));
  EXPECT_EQ(userFiles(), 3u);
  env()->database().Exec("DROP TRIGGER append_group_row ON messages");
}

}  // namespace
}  // namespace tavro::imap::testing
