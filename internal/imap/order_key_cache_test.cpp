// The SORT and THREAD keys a server keeps for large mailboxes: a session of a server that
// holds them is answered exactly as one of a server that reads every key, whatever changed
// the mailbox since (APPEND, EXPUNGE, COPY into it, a removal by another server not yet told),
// only the keys it does not hold are read, and what it holds stays within its limits.
#include "internal/imap/order_key_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/imap/imap_testing.h"

namespace tavro::imap {
namespace {

using testing::TestImapServer;
using Lines = std::vector<std::string>;

class OrderKeyCacheTest : public testing::ImapSuiteTest {
 protected:
  // A mailbox of n messages whose subjects, dates and references repeat in small cycles, so
  // that sorting and threading have ties, replies and threads to order.
  Uuid filledMailbox(const testing::TestUser& u, const std::string& name, int n) {
    const Uuid box = env()->CreateMailbox(u, name)->ID;
    env()->AddMessages(box, n);
    env()->database().Exec(
        R"(UPDATE "messages" SET "subject" = (ARRAY['Re: plan', 'plan', '[list] Fwd: Plan',)"
        R"( 'other', 'Zed (fwd)'])[1 + "uid" % 5],)"
        R"( "date" = TIMESTAMPTZ '2026-01-01' + ("uid" % 7) * INTERVAL '1 day',)"
        R"( "in_reply_to" = '<' || ("uid" - 3) || '@fixture.test>',)"
        R"( "references" = CAST('["<' || ("uid" % 4) || '@fixture.test>"]' AS jsonb))"
        R"( WHERE "mailbox_messages" = ')" +
        box.String() + "'");
    return box;
  }

  static void keepFrom(TestImapServer& server, size_t min_messages, size_t mailbox_bytes,
                       size_t bytes) {
    server.server().Backend()->ResetUIDSnapshotsForTesting({.min_messages = 10});
    server.server().Backend()->ResetOrderKeysForTesting(
        {.min_messages = min_messages, .max_mailbox_bytes = mailbox_bytes, .max_bytes = bytes});
  }

  // The SORT and THREAD lines that `reads` answer, one per read.
  static Lines answers(testing::Client& c, const std::vector<std::string>& reads) {
    Lines out;
    for (const std::string& r : reads) {
      std::string line;
      for (const std::string& got : c.Cmd("r", r)) {
        if (got.starts_with("* SORT") || got.starts_with("* THREAD")) line = got;
      }
      out.push_back(line);
    }
    return out;
  }
};

const std::vector<std::string> kReads = {
    "UID SORT (DATE) US-ASCII ALL",
    "UID SORT (REVERSE SUBJECT) US-ASCII ALL",
    "UID SORT (SUBJECT REVERSE DATE) UTF-8 UID 5:30",
    "UID THREAD REFERENCES US-ASCII ALL",
    "UID THREAD ORDEREDSUBJECT US-ASCII ALL",
    "SORT (SUBJECT) US-ASCII ALL",
};

TEST_F(OrderKeyCacheTest, KeptKeysAnswerAsAFreshRead) {
  const testing::TestUser u = env()->CreateUser();
  filledMailbox(u, "Box", 40);
  filledMailbox(u, "Other", 6);
  TestImapServer warm(*env());
  keepFrom(warm, 10, size_t{64} << 20, size_t{256} << 20);
  TestImapServer reference(*env());  // reads every key, every time
  keepFrom(reference, size_t{1} << 40, 0, 0);
  TestImapServer two(*env());
  const OrderKeyCache& kept = warm.server().Backend()->orderKeys();

  auto own = warm.LoginTLS(u);
  ASSERT_EQ(own->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  auto other = two.LoginTLS(u);
  ASSERT_EQ(other->Cmd("s", "SELECT Box").back(), "s OK [READ-WRITE] SELECT completed");
  const std::string message = "Subject: Re: Re: plan\r\nDate: 2 Jan 2026 10:00:00 +0000\r\n\r\nx";
  const std::string append = "APPEND Box {" + std::to_string(message.size()) + "+}\r\n" + message;
  struct Step {
    const char* what;
    std::function<void()> change;
    int64_t read;  // the keys read from the database by the warm session's reads
    bool lagging = false;
  };
  const Step steps[] = {
      // SORT reads what it compares, THREAD all of it again with what it reads.
      {"first reads", [] {}, 80},
      {"nothing changed", [] {}, 0},
      {"an APPEND",
       [&] {
         own->Cmd("a", append);
         own->Cmd("n", "NOOP");
       },
       1},
      {"an EXPUNGE",
       [&] {
         own->Cmd("d", "UID STORE 3,17,41 +FLAGS.SILENT (\\Deleted)");
         own->Cmd("x", "EXPUNGE");
       },
       0},
      {"a COPY into the mailbox",
       [&] {
         own->Cmd("o", "SELECT Other");
         own->Cmd("c", "COPY 1:* Box");
         own->Cmd("s", "SELECT Box");
       },
       6},
      // The warm session has not been told: its view holds UIDs 5 and 6 still.
      {"a removal by another server",
       [&] {
         other->Cmd("n", "NOOP");
         other->Cmd("d", "UID STORE 5:6 +FLAGS.SILENT (\\Deleted)");
         other->Cmd("x", "UID EXPUNGE 5:6");
       },
       0, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int64_t read_before = kept.KeysRead();
    const Lines got = answers(*own, kReads);
    EXPECT_EQ(kept.KeysRead() - read_before, step.read);
    auto fresh = reference.LoginTLS(u);
    fresh->Cmd("x", "EXAMINE Box");
    Lines want = answers(*fresh, kReads);
    ASSERT_EQ(want.size(), kReads.size());
    EXPECT_NE(want[0], "");
    if (step.lagging) {  // sequence numbers differ once the warm session's view lags
      EXPECT_EQ(Lines(got.begin(), got.end() - 1), Lines(want.begin(), want.end() - 1));
    } else {
      EXPECT_EQ(got, want);
    }
  }
  EXPECT_GT(kept.KeysFound(), 0);
  // What an EXPUNGE took went when keys were next read (the COPY's); 5 and 6 are held yet.
  EXPECT_EQ(kept.KeptMessages(), 40u + 1 - 3 + 6);
}

// Within the budget of a mailbox the keys are held with what THREAD reads; over it with what
// SORT reads alone (a THREAD then reads every key again, a SORT none); over even that, not at
// all; and past the budget of the whole server the least recently sorted mailbox goes.
TEST_F(OrderKeyCacheTest, KeptKeysStayWithinTheirLimits) {
  const testing::TestUser u = env()->CreateUser();
  filledMailbox(u, "Box", 30);
  filledMailbox(u, "Second", 30);
  auto keptAfterReads = [&](TestImapServer& server) {
    auto c = server.LoginTLS(u);
    c->Cmd("s", "SELECT Box");
    answers(*c, kReads);
    return server.server().Backend()->orderKeys().KeptBytes();
  };
  TestImapServer measure(*env());
  keepFrom(measure, 10, size_t{64} << 20, size_t{256} << 20);
  const size_t full = keptAfterReads(measure);
  ASSERT_GT(full, 0u);

  TestImapServer lean(*env());
  keepFrom(lean, 10, full - 1, size_t{256} << 20);
  const size_t lean_bytes = keptAfterReads(lean);
  EXPECT_GT(lean_bytes, 0u);
  EXPECT_LT(lean_bytes, full);
  {
    const OrderKeyCache& kept = lean.server().Backend()->orderKeys();
    auto c = lean.LoginTLS(u);
    c->Cmd("s", "SELECT Box");
    int64_t before = kept.KeysRead();
    c->Cmd("r", "UID SORT (SUBJECT) US-ASCII ALL");
    EXPECT_EQ(kept.KeysRead(), before);
    c->Cmd("r", "UID THREAD REFERENCES US-ASCII ALL");
    EXPECT_EQ(kept.KeysRead(), before + 30);
  }

  TestImapServer none(*env());
  keepFrom(none, 10, 1, size_t{256} << 20);
  EXPECT_EQ(keptAfterReads(none), 0u);

  TestImapServer one(*env());
  keepFrom(one, 10, size_t{64} << 20, full + full / 2);
  keptAfterReads(one);
  auto c = one.LoginTLS(u);
  c->Cmd("s", "SELECT Second");
  c->Cmd("r", "UID SORT (DATE) US-ASCII ALL");
  const OrderKeyCache& kept = one.server().Backend()->orderKeys();
  EXPECT_LE(kept.KeptBytes(), full + full / 2);
  EXPECT_EQ(kept.KeptMessages(), 30u);
  const int64_t before = kept.KeysRead();
  c->Cmd("r", "UID SORT (SUBJECT) US-ASCII ALL");  // Second is the one held
  EXPECT_EQ(kept.KeysRead(), before);
}

}  // namespace
}  // namespace tavro::imap
