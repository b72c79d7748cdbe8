// The flag names, and the flag rows and links of the storage API against a real database.
#include "internal/imap/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "internal/mailboxtx/flag_links.h"
#include "internal/mailboxtx/mailbox_keywords.h"
#include "pkg/ent/mailbox/test_fixture.h"
#include "pkg/ent/message/message.h"

namespace tavro::imap {
namespace {

using mailboxtx::CopyFlagLinksTx;
using mailboxtx::FindOrCreateFlagsTx;
using mailboxtx::LinkFlagsTx;
using mailboxtx::ResolveFlagIDsTx;
using mailboxtx::UnlinkFlagsTx;
using mailboxtx::UnlinkOtherFlagsTx;

class FlagsTest : public ent::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    box_ = mailbox(user("f@example.org"), "INBOX")->ID;
  }
  Uuid message(int64_t uid) {
    auto m = client_->Message()
                 .Create()
                 .SetMailboxID(box_)
                 .SetUID(uid)
                 .SetMessageID("m" + std::to_string(uid))
                 .SetStorageLocation("k" + std::to_string(uid))
                 .Save(ctx_);
    EXPECT_TRUE(m) << m.error().Message();
    return (*m)->ID;
  }
  // Runs fn in a transaction, committed when it succeeds.
  Error inTx(const std::function<Error(const ent::Tx&)>& fn) {
    auto tx = client_->Tx(ctx_);
    if (!tx) return tx.error();
    if (Error e = fn(**tx)) {
      (void)(*tx)->Rollback();
      return e;
    }
    return (*tx)->Commit();
  }
  // The message's flag names in byte order.
  std::vector<std::string> flagsOf(const Uuid& id) {
    const std::string names = value(
        "SELECT string_agg(f.name, ' ' ORDER BY f.name COLLATE \"C\") FROM message_flags mf "
        "JOIN flags f ON f.id = mf.flag_id WHERE mf.message_id = '" +
        id.String() + "'");
    std::vector<std::string> out;
    for (size_t at = 0; at < names.size();) {
      size_t end = names.find(' ', at);
      if (end == std::string::npos) end = names.size();
      out.push_back(names.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  Uuid box_;
};

using Names = std::vector<std::string>;
using Ids = std::vector<Uuid>;

TEST(FlagNamesTest, SystemMarkAndStorableNames) {
  for (const char* n : {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent"}) {
    EXPECT_TRUE(IsSystemFlagName(n)) << n;
  }
  for (const char* n : {"\\seen", "$Work", "\\Junk", ""}) EXPECT_FALSE(IsSystemFlagName(n)) << n;
  EXPECT_EQ(StorableFlagNames({"\\Seen", "\\Recent", "\\Seen", "$Work", "$work"}),
            (Names{"\\Seen", "$Work", "$work"}));
  EXPECT_TRUE(HasSeenFlag({"$x", "\\Seen"}));
  EXPECT_FALSE(HasSeenFlag({"\\seen"}));
}

TEST_F(FlagsTest, ResolveCreatesMissingRowsOnceWithTheirSystemMark) {
  std::vector<Uuid> first;
  ASSERT_FALSE(inTx([&](const ent::Tx& tx) {
    auto ids = ResolveFlagIDsTx(ctx_, tx, {"\\Seen", "$Work", "\\Seen", "$work"});
    if (!ids) return ids.error();
    first = *ids;
    return Error();
  }));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], first[2]);
  EXPECT_NE(first[1], first[3]);
  EXPECT_EQ(value("SELECT string_agg(name || ':' || system, ',' ORDER BY name COLLATE \"C\") "
                  "FROM flags"),
            "$Work:false,$work:false,\\Seen:true");
  ASSERT_FALSE(inTx([&](const ent::Tx& tx) {
    auto ids = ResolveFlagIDsTx(ctx_, tx, {"$work", "\\Seen"});
    if (!ids) return ids.error();
    EXPECT_EQ((*ids)[0], first[3]);
    EXPECT_EQ((*ids)[1], first[0]);
    return Error();
  }));
  EXPECT_EQ(count("SELECT count(*) FROM flags"), 3);
}

// The second transaction to create a keyword waits for the first and takes its row.
TEST_F(FlagsTest, ConcurrentFirstUseOfAKeywordIsNoFailure) {
  auto tx1 = client_->Tx(ctx_);
  ASSERT_TRUE(tx1);
  auto a = FindOrCreateFlagsTx(ctx_, **tx1, {"$New", "$Other"});
  ASSERT_TRUE(a) << a.error().Message();
  Result<std::map<std::string, Uuid>> b = Fail(Error::New("not run"));
  std::thread t([&] {
    auto tx2 = client_->Tx(ctx_);
    ASSERT_TRUE(tx2);
    b = FindOrCreateFlagsTx(ctx_, **tx2, {"$Other", "$New"});
    EXPECT_FALSE((*tx2)->Commit());
  });
  // Give the second transaction time to block on the first one's rows, then commit.
  for (int i = 0; i < 200 && count("SELECT count(*) FROM pg_locks WHERE NOT granted") == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE((*tx1)->Commit());
  t.join();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(count("SELECT count(*) FROM flags"), 2);
}

TEST_F(FlagsTest, BulkLinkUnlinkReplaceAndCopy) {
  Uuid m1 = message(1), m2 = message(2), m3 = message(3);
  std::map<std::string, Uuid> ids;
  ASSERT_FALSE(inTx([&](const ent::Tx& tx) {
    auto r = FindOrCreateFlagsTx(ctx_, tx, {"\\Seen", "\\Deleted", "$A"});
    if (!r) return r.error();
    ids = *r;
    if (Error e = LinkFlagsTx(ctx_, tx, Ids{m1, m2}, Ids{ids["\\Seen"], ids["$A"]})) return e;
    // Linking again is no error and no duplicate.
    return LinkFlagsTx(ctx_, tx, Ids{m1}, Ids{ids["\\Seen"]});
  }));
  EXPECT_EQ(flagsOf(m1), (Names{"$A", "\\Seen"}));
  EXPECT_EQ(flagsOf(m3), Names{});

  ASSERT_FALSE(inTx([&](const ent::Tx& tx) {
    if (Error e = UnlinkFlagsTx(ctx_, tx, Ids{m1, m2}, Ids{ids["$A"]})) return e;
    return UnlinkOtherFlagsTx(ctx_, tx, Ids{m2}, Ids{ids["\\Deleted"]});
  }));
  EXPECT_EQ(flagsOf(m1), (Names{"\\Seen"}));
  EXPECT_EQ(flagsOf(m2), Names{});

  ASSERT_FALSE(inTx([&](const ent::Tx& tx) {
    auto r = FindOrCreateFlagsTx(ctx_, tx, {"\\Deleted", "$B"});
    if (!r) return r.error();
    const std::vector<Uuid> keep{r->at("\\Deleted"), r->at("$B")};
    if (Error e = UnlinkOtherFlagsTx(ctx_, tx, Ids{m2}, keep)) return e;
    if (Error e = LinkFlagsTx(ctx_, tx, Ids{m2}, keep)) return e;
    return CopyFlagLinksTx(ctx_, tx, {{m2, m3}, {m1, m1}});
  }));
  EXPECT_EQ(flagsOf(m2), (Names{"$B", "\\Deleted"}));
  EXPECT_EQ(flagsOf(m3), (Names{"$B", "\\Deleted"}));
  EXPECT_EQ(count("SELECT count(*) FROM flags WHERE name = '\\Recent'"), 0);
}

// The keywords of a mailbox are those its messages carry now, in byte order, whatever
// other mailboxes (another user's too) hold. A keyword with more uses elsewhere than the
// read from the keywords' side takes at once (ten times the mailbox's size, at least 1,000)
// is still found on a message of this mailbox that those uses did not reach: its id sorts
// after all of them.
TEST_F(FlagsTest, MailboxKeywordsAreThoseItsMessagesCarry) {
  const std::string here = "'" + box_.String() + "'";
  const std::string other = "'" + mailbox(user("o@example.org"), "Other")->ID.String() + "'";
  db_->Exec(
      "INSERT INTO messages (id, uid, message_id, storage_location, date, received_at, "
      "created_at, mailbox_messages) SELECT gen_random_uuid(), g, 'o' || g, 'o' || g, now(), "
      "now(), now(), " +
      other + " FROM generate_series(1, 1100) g");
  message(1);
  message(2);
  const std::string last = "'ffffffff-ffff-ffff-ffff-ffffffffffff'";
  db_->Exec(
      "INSERT INTO messages (id, uid, message_id, storage_location, date, received_at, "
      "created_at, mailbox_messages) VALUES (" +
      last + ", 3, 'm3', 'k3', now(), now(), now(), " + here + ")");
  // Links `name` (made a keyword when new) to the messages `where` picks.
  auto link = [&](const std::string& name, const std::string& where) {
    db_->Exec("INSERT INTO flags (id, name, system, created_at) VALUES (gen_random_uuid(), '" +
              name + "', false, now()) ON CONFLICT (name) DO NOTHING");
    if (where.empty()) return;
    db_->Exec(
        "INSERT INTO message_flags SELECT m.id, f.id FROM messages m, flags f WHERE f.name = '" +
        name + "' AND " + where);
  };
  const std::string in_other = "m.mailbox_messages = " + other;
  const std::string in_here = "m.mailbox_messages = " + here;
  struct Step {
    const char* what;
    std::function<void()> change;
    Names keywords;
  };
  const std::vector<Step> steps = {
      {"no keyword anywhere", [] {}, {}},
      {"a keyword no message carries", [&] { link("$Unused", ""); }, {}},
      {"keywords of another mailbox only",
       [&] {
         link("$Few", in_other + " AND m.uid <= 3");
         link("$Many", in_other);
       },
       {}},
      {"a keyword here past the uses read at once",
       [&] { link("$Many", "m.id = " + last); },
       {"$Many"}},
      {"a keyword here and elsewhere",
       [&] { link("$Few", in_here + " AND m.uid = 1"); },
       {"$Few", "$Many"}},
      {"the same in other letter case",
       [&] { link("$few", in_here + " AND m.uid = 2"); },
       {"$Few", "$Many", "$few"}},
      {"removed from its last message here",
       [&] { db_->Exec("DELETE FROM message_flags WHERE message_id = " + last); },
       {"$Few", "$few"}},
  };
  // Read from the mailbox's side (as a small mailbox is), from the keywords' side (as a large
  // one is) and by the statement of the mailbox's side alone, which a caller that read the
  // mailbox's size as small sends (also when the size it read is out of date): the same
  // answer.
  const int64_t scan_limit = mailboxtx::KeywordScanLimit();
  struct Way {
    const char* what;
    int64_t limit;
    std::optional<int64_t> messages;
  };
  const std::vector<Way> ways = {{"from the messages", scan_limit, std::nullopt},
                                 {"from the keywords", 0, std::nullopt},
                                 {"from the messages alone, told its size", scan_limit, 3},
                                 {"from the messages alone, told it was empty", 0, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      mailboxtx::SetKeywordScanLimitForTesting(way.limit);
      auto got = MailboxKeywords(ctx_, *client_, box_, way.messages);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, step.keywords);
    }
  }
  // Whether names bring a keyword the mailbox's messages do not carry yet.
  for (const auto& [names, introduces] : std::vector<std::pair<Names, bool>>{
           {{"$Few"}, false},
           {{"\\Seen", "$few"}, false},
           {{"\\Seen", "\\Flagged"}, false},
           {{"$Many"}, true},
           {{"$Few", "$Unused"}, true},
           {{"$New"}, true},
       }) {
    SCOPED_TRACE(::testing::PrintToString(names));
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      mailboxtx::SetKeywordScanLimitForTesting(way.limit);
      auto got = IntroducesKeyword(ctx_, *client_, box_, names, way.messages);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, introduces);
    }
  }
  mailboxtx::SetKeywordScanLimitForTesting(scan_limit);
}

}  // namespace
}  // namespace tavro::imap
