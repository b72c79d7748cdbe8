// CREATE, DELETE, RENAME, SUBSCRIBE, LIST, LSUB and STATUS through the real server over
// loopback, checked against the rows and files they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/imap/imap_testing.h"
#include "pkg/pg/param.h"

namespace tavro::imap {
namespace {

using imapserver::testing::RunSteps;
using testing::ImapTestEnv;
using testing::TestImapServer;
using testing::TestUser;

// The untagged lines of an answer that begin with `prefix`, sorted, then its tagged line.
std::vector<std::string> Answer(const std::vector<std::string>& lines, std::string_view prefix) {
  // Sorting frees the expectations from the order in which the server writes its lines. The tagged
  // line is appended after the sort, so it stays last. Writing the bound as i + 1 < size() keeps
  // an empty answer from wrapping around, and such an answer gives an empty vector.
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) out.push_back(lines[i]);
  }
  std::sort(out.begin(), out.end());
  if (!lines.empty()) out.push_back(lines.back());
  return out;
}

// Gives each test its own server, a new user and one logged-in TLS connection. The login matters
// to the expectations, because it creates the user's INBOX. Members are destroyed in reverse
// order, so the client goes before the server it talks to.
class MailboxOps : public testing::ImapSuiteTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestImapServer>(*env());
    user_ = env()->CreateUser();
    c_ = server_->LoginTLS(user_);
  }

  // The answer's untagged LIST lines (sorted) and its tagged line.
  std::vector<std::string> List(const std::string& args) {
    // The fixed tag "l" is why the expectations end in "l OK LIST completed". Untagged lines of
    // other kinds, such as STATUS, are dropped by the prefix.
    return Answer(c_->Cmd("l", "LIST " + args), "* LIST");
  }
  // Reads the database directly, so a test can check stored state that no IMAP answer shows.
  std::string Value(const std::string& sql) { return env()->database().QueryValue(sql); }
  void Exec(const std::string& sql) { env()->database().Exec(sql); }

  std::unique_ptr<TestImapServer> server_;
  TestUser user_;
  std::unique_ptr<testing::Client> c_;
};

// "Presentations" and "Absent" become Sent because "sent" is looked for anywhere in the lowercased
// name, while spam and junk must be the whole name, which leaves "Spam Folder" custom. A use
// attribute overrides the name, and of several the last one wins, so "Both" ends as Trash.
TEST_F(MailboxOps, CreateDerivesTheTypeFromNameAndUseAttributes) {
  for (const char* cmd : {"CREATE \"Sent Items\"", "CREATE Presentations", "CREATE Absent",
                          "CREATE Spam", "CREATE \"Spam Folder\"", "CREATE junk", "CREATE MyDrafts",
                          "CREATE \"Old TRASH\"", "CREATE Receipts (USE (\\Archive))",
                          "CREATE Both (USE (\\Sent \\Trash))", "CREATE Plain (USE (\\Junk))"}) {
    EXPECT_EQ(c_->Cmd("c", cmd).back(), "c OK CREATE completed") << cmd;
  }
  // The lines are sorted as whole strings, so they group by attribute first. Within a group the
  // quoted names come before the bare INBOX, since a quote sorts before a letter. "Receipts" shows
  // no special use because \Archive maps to the custom type.
  EXPECT_EQ(List("\"\" \"*\""), (std::vector<std::string>{
                                    "* LIST (\\Drafts \\HasNoChildren) \"/\" \"MyDrafts\"",
                                    "* LIST (\\HasNoChildren) \"/\" \"Receipts\"",
                                    "* LIST (\\HasNoChildren) \"/\" \"Spam Folder\"",
                                    "* LIST (\\HasNoChildren) \"/\" INBOX",
                                    "* LIST (\\Junk \\HasNoChildren) \"/\" \"Plain\"",
                                    "* LIST (\\Junk \\HasNoChildren) \"/\" \"Spam\"",
                                    "* LIST (\\Junk \\HasNoChildren) \"/\" \"junk\"",
                                    "* LIST (\\Sent \\HasNoChildren) \"/\" \"Absent\"",
                                    "* LIST (\\Sent \\HasNoChildren) \"/\" \"Presentations\"",
                                    "* LIST (\\Sent \\HasNoChildren) \"/\" \"Sent Items\"",
                                    "* LIST (\\Trash \\HasNoChildren) \"/\" \"Both\"",
                                    "* LIST (\\Trash \\HasNoChildren) \"/\" \"Old TRASH\"",
                                    "l OK LIST completed",
                                }));
  // Nothing of the attributes is stored but the type; uid_validity is the clock's seconds.
  EXPECT_EQ(Value("SELECT type FROM mailboxes WHERE name = 'Receipts'"), "custom");
  // One count covers all the conditions: it is 1 only if the row for "Plain" meets each of them.
  // Unlike INBOX, a mailbox made by CREATE starts unsubscribed.
  EXPECT_EQ(Value("SELECT count(*) FROM mailboxes WHERE name = 'Plain' AND subscribed = false"
                  " AND uid_next = 1 AND uid_validity > 1600000000 AND path = name"),
            "1");
}

TEST_F(MailboxOps, CreateOfAnExistingOrEmptyName) {
  // The INBOX exists from the first login on, subscribed.
  EXPECT_EQ(c_->Cmd("c1", "CREATE INBOX").back(), "c1 NO [ALREADYEXISTS] Mailbox already exists");
  // The query filters by owner alone, which is enough while INBOX is the user's only mailbox. The
  // refused CREATE must have left its type and subscription as they were.
  EXPECT_EQ(Value("SELECT type || ' ' || subscribed FROM mailboxes WHERE user_mailboxes = '" +
                  user_.user_id.String() + "'"),
            "inbox true");
  // INBOX in any case is folded to "INBOX" before the insert, so this clashes with the existing
  // row. Other names are not folded, which is why "work" can stand beside "Work" below.
  EXPECT_EQ(c_->Cmd("c2", "CREATE inbox").back(), "c2 NO [ALREADYEXISTS] Mailbox already exists");
  EXPECT_EQ(c_->Cmd("c3", "CREATE Work").back(), "c3 OK CREATE completed");
  EXPECT_EQ(c_->Cmd("c4", "CREATE Work").back(), "c4 NO [ALREADYEXISTS] Mailbox already exists");
  EXPECT_EQ(c_->Cmd("c5", "CREATE work").back(), "c5 OK CREATE completed");  // case counts
  // Refused while the name is being checked, before any mailbox is read or written.
  EXPECT_EQ(c_->Cmd("c6", "CREATE \"\"").back(), "c6 NO [CANNOT] Mailbox name is empty");
}

TEST_F(MailboxOps, HierarchyLivesInTheNamesOnly) {
  EXPECT_EQ(c_->Cmd("c1", "CREATE a/b").back(), "c1 OK CREATE completed");
  // No row exists for "a"; it is a level implied by "a/b". As % does not cross the delimiter,
  // "a/b" itself is not matched, and "a" has to be shown as \Noselect for a client to find the way
  // down.
  EXPECT_EQ(List("\"\" %"),
            (std::vector<std::string>{"* LIST (\\HasNoChildren) \"/\" INBOX",
                                      "* LIST (\\Noselect \\HasChildren) \"/\" \"a\"",
                                      "l OK LIST completed"}));
  // Gives the implied level a row of its own, so the next listing shows "a" without \Noselect and
  // still with its child.
  EXPECT_EQ(c_->Cmd("c2", "CREATE a").back(), "c2 OK CREATE completed");
  // LIKE-like characters are literal: x_y has no child although xAy/c would match x_y/%.
  for (const char* name : {"x_y", "xAy/c", "p%", "pq/c", "back\\\\slash", "backAslash/c"}) {
    // The four backslashes in the C++ literal are two on the wire, and the IMAP quoted string
    // reads those as one character of the name.
    EXPECT_EQ(c_->Cmd("c", std::string("CREATE \"") + name + "\"").back(), "c OK CREATE completed")
        << name;
  }
  // The levels "pq", "xAy" and "backAslash" are missing here because * also matches the mailboxes
  // below them, so a client needs no \Noselect line to reach those.
  EXPECT_EQ(List("\"\" *"), (std::vector<std::string>{
                                "* LIST (\\HasChildren) \"/\" \"a\"",
                                "* LIST (\\HasNoChildren) \"/\" \"a/b\"",
                                "* LIST (\\HasNoChildren) \"/\" \"backAslash/c\"",
                                "* LIST (\\HasNoChildren) \"/\" \"back\\\\slash\"",
                                "* LIST (\\HasNoChildren) \"/\" \"p%\"",
                                "* LIST (\\HasNoChildren) \"/\" \"pq/c\"",
                                "* LIST (\\HasNoChildren) \"/\" \"xAy/c\"",
                                "* LIST (\\HasNoChildren) \"/\" \"x_y\"",
                                "* LIST (\\HasNoChildren) \"/\" INBOX",
                                "l OK LIST completed",
                            }));
  // Creates neither "Work" nor "Work/a" as a mailbox. The next command makes only "Work/a" real,
  // so "Work" remains a bare level for the listings below.
  EXPECT_EQ(c_->Cmd("c3", "CREATE Work/a/b").back(), "c3 OK CREATE completed");
  EXPECT_EQ(c_->Cmd("c4", "CREATE Work/a").back(), "c4 OK CREATE completed");
  // The reference "Work" is joined to the pattern with a delimiter, so % stands for one level
  // under it: "Work/a" matches, "Work" and "Work/a/b" do not.
  EXPECT_EQ(List("Work %"), (std::vector<std::string>{"* LIST (\\HasChildren) \"/\" \"Work/a\"",
                                                      "l OK LIST completed"}));
  // A pattern that starts with the delimiter sets the reference aside, so this lists the top level
  // of the whole hierarchy. Mailboxes and bare levels are mixed: "a" has a row, while "Work",
  // "pq", "xAy" and "backAslash" do not.
  EXPECT_EQ(
      List("Work /%"),
      (std::vector<std::string>{
          "* LIST (\\HasChildren) \"/\" \"a\"", "* LIST (\\HasNoChildren) \"/\" \"back\\\\slash\"",
          "* LIST (\\HasNoChildren) \"/\" \"p%\"", "* LIST (\\HasNoChildren) \"/\" \"x_y\"",
          "* LIST (\\HasNoChildren) \"/\" INBOX",
          "* LIST (\\Noselect \\HasChildren) \"/\" \"Work\"",
          "* LIST (\\Noselect \\HasChildren) \"/\" \"backAslash\"",
          "* LIST (\\Noselect \\HasChildren) \"/\" \"pq\"",
          "* LIST (\\Noselect \\HasChildren) \"/\" \"xAy\"", "l OK LIST completed"}));
  // An empty pattern asks for the delimiter; patterns are case-sensitive.
  EXPECT_EQ(List("Work \"\""),
            (std::vector<std::string>{"* LIST (\\Noselect) \"/\" \"\"", "l OK LIST completed"}));
  // A pattern that matches nothing is still answered OK, with no LIST line.
  EXPECT_EQ(List("\"\" work/*"), (std::vector<std::string>{"l OK LIST completed"}));
}

TEST_F(MailboxOps, RenameAndDeleteRules) {
  // The child is there to show that a rename of "a" moves "a/c" as well.
  for (const char* cmd : {"CREATE a", "CREATE a/c"})
    ASSERT_EQ(c_->Cmd("c", cmd).back(), "c OK CREATE completed");
  // The steps share one connection and depend on their order: r1 to r5 and d1 are refused and must
  // leave "a" and "a/c" untouched for r6 to rename. In r3 the target "a/c" is both taken and
  // inside the source, and the answer names the taken target. r5 fails on the new name although
  // its source exists.
  RunSteps(*c_, {
                    {"r1 RENAME inbox x", {"r1 NO [CANNOT] Cannot rename INBOX"}},
                    {"d1 DELETE InBoX", {"d1 NO [CANNOT] Cannot delete INBOX"}},
                    {"r2 RENAME a a", {"r2 NO [ALREADYEXISTS] Target mailbox already exists"}},
                    {"r3 RENAME a a/c", {"r3 NO [ALREADYEXISTS] Target mailbox already exists"}},
                    {"r4 RENAME nope b", {"r4 NO [NONEXISTENT] Mailbox does not exist"}},
                    {"r5 RENAME a \"\"", {"r5 NO [CANNOT] Mailbox name is empty"}},
                    {"r6 RENAME a b", {"r6 OK RENAME completed"}},
                    {"d2 DELETE nope", {"d2 NO [NONEXISTENT] Mailbox does not exist"}},
                    {"d3 DELETE A/c", {"d3 NO [NONEXISTENT] Mailbox does not exist"}},
                });
  // The inferior a/c went along with a.
  EXPECT_EQ(List("\"\" *"),
            (std::vector<std::string>{
                "* LIST (\\HasChildren) \"/\" \"b\"", "* LIST (\\HasNoChildren) \"/\" \"b/c\"",
                "* LIST (\\HasNoChildren) \"/\" INBOX", "l OK LIST completed"}));
  EXPECT_EQ(c_->Cmd("d4", "DELETE b/c").back(), "d4 OK DELETE completed");
  // Nothing may remain under the old prefix, neither the mailbox nor a level implied by a child
  // left behind.
  EXPECT_EQ(List("\"\" a*"), (std::vector<std::string>{"l OK LIST completed"}));
}

TEST_F(MailboxOps, SubscriptionsAndLsub) {
  ASSERT_EQ(c_->Cmd("c1", "CREATE News").back(), "c1 OK CREATE completed");
  // The INBOX made at login starts subscribed.
  ASSERT_EQ(c_->Cmd("u0", "UNSUBSCRIBE INBOX").back(), "u0 OK UNSUBSCRIBE completed");
  // Sends the command anew at each call, so the same expression shows the list before and after a
  // change.
  auto lsub = [&] { return Answer(c_->Cmd("s", "LSUB \"\" *"), "* LSUB"); };
  EXPECT_EQ(lsub(), (std::vector<std::string>{"s OK LSUB completed"}));
  // The subscription is a column of the mailbox row, so a name without a mailbox cannot be
  // subscribed. Unsubscribing such a name would instead succeed.
  RunSteps(*c_, {{"s1 SUBSCRIBE News", {"s1 OK SUBSCRIBE completed"}},
                 {"s2 SUBSCRIBE Missing", {"s2 NO [NONEXISTENT] Mailbox does not exist"}}});
  // LSUB leaves out \Subscribed, whereas the LIST selection below states it for the same mailbox.
  EXPECT_EQ(lsub(), (std::vector<std::string>{"* LSUB (\\HasNoChildren) \"/\" \"News\"",
                                              "s OK LSUB completed"}));
  EXPECT_EQ(List("(SUBSCRIBED) \"\" *"),
            (std::vector<std::string>{"* LIST (\\HasNoChildren \\Subscribed) \"/\" \"News\"",
                                      "l OK LIST completed"}));
  // LSUB hands an empty pattern on, and it matches no name.
  EXPECT_EQ(Answer(c_->Cmd("s3", "LSUB \"\" \"\""), "* LSUB"),
            (std::vector<std::string>{"s3 OK LSUB completed"}));
  RunSteps(*c_, {{"u1 UNSUBSCRIBE News", {"u1 OK UNSUBSCRIBE completed"}}});
  EXPECT_EQ(lsub(), (std::vector<std::string>{"s OK LSUB completed"}));
}

// Message rows made directly: uid, size, key, \Deleted, modseq.
struct Msg {
  // The uid identifies the row only within its mailbox. The sizes feed DELETED-STORAGE and the
  // amount a delete takes off the user's storage.
  int64_t uid, size;
  // Stored as storage_location and used as the path under the "messages" directory. Rows in
  // different mailboxes may carry the same key and so share one file.
  std::string key;
  bool deleted;
  // HIGHESTMODSEQ takes the largest of these, or the mailbox's own counter if that is higher.
  int64_t modseq;
};

class MailboxOpsData : public MailboxOps {
 protected:
  // Inserts rows only. The counters in mailboxes and users do not move and no file is written, so
  // a test that depends on them sets them itself with Exec and WriteFile.
  void AddMessages(const Uuid& box, const std::vector<Msg>& msgs) {
    for (const Msg& m : msgs) {
      Exec(
          "INSERT INTO messages (id, uid, message_id, date, size, storage_location, modseq,"
          " has_attachments, attachment_count, search_language, received_at, created_at,"
          " mailbox_messages) VALUES (gen_random_uuid(), " +
          std::to_string(m.uid) + ", '<m>', now(), " + std::to_string(m.size) + ", '" + m.key +
          "', " + std::to_string(m.modseq) + ", false, 0, 'simple', now(), now(), '" +
          box.String() + "')");
      if (m.deleted) {
        // Flag rows are shared by name across messages and tests, so a second insert of \Deleted
        // has to be a no-op.
        Exec(
            "INSERT INTO flags (id, name, system, created_at) VALUES (gen_random_uuid(),"
            " '\\Deleted', true, now()) ON CONFLICT (name) DO NOTHING");
        // The message's id was generated inside the database, so the link is found again by uid.
        // The mailbox condition is needed because another mailbox can hold the same uid.
        Exec(
            "INSERT INTO message_flags (message_id, flag_id) SELECT m.id, f.id FROM messages m,"
            " flags f WHERE f.name = '\\Deleted' AND m.uid = " +
            std::to_string(m.uid) + " AND m.mailbox_messages = '" + box.String() + "'");
      }
    }
  }
  void WriteFile(const std::string& key) {
    // Keys contain slashes, and an output stream does not create directories, so the parents have
    // to be made first.
    auto path = std::filesystem::path(env()->storageDir()) / "messages" / key;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next command is sent.
    std::ofstream(path) << "message";
  }
  bool FileExists(const std::string& key) {
    return std::filesystem::exists(std::filesystem::path(env()->storageDir()) / "messages" / key);
  }
};

TEST_F(MailboxOpsData, StatusItemsAgainstTheCounters) {
  auto box = env()->CreateMailbox(user_, "Stats");
  // The two deleted messages add up to 200 + 300 = 500 for DELETED-STORAGE. The highest modseq,
  // 12, sits on uid 3 rather than on the last row, so taking the newest message's value would give
  // 5.
  AddMessages(box->ID, {{1, 100, "k/1", false, 7},
                        {2, 200, "k/2", true, 3},
                        {3, 300, "k/3", true, 12},
                        {4, 400, "k/4", false, 5}});
  // MESSAGES, UNSEEN, SIZE and the UID items are read from these columns, not counted: UNSEEN is 2
  // although none of the four rows has \Seen. With first_recent_uid at 3, uids 3 and 4 make RECENT
  // 2.
  Exec(
      "UPDATE mailboxes SET messages_count = 4, unseen_count = 2, size = 1000, uid_next = 5,"
      " uid_validity = 777, first_recent_uid = 3 WHERE id = '" +
      box->ID.String() + "'");
  // A mailbox without messages has no row in the aggregate result, so its items must fall back to
  // zero instead of failing or taking another mailbox's values.
  auto empty = env()->CreateMailbox(user_, "Empty");
  (void)empty;

  EXPECT_EQ(c_->Cmd("s1",
                    "STATUS Stats (MESSAGES UIDNEXT UIDVALIDITY UNSEEN DELETED SIZE "
                    "DELETED-STORAGE RECENT HIGHESTMODSEQ)"),
            (std::vector<std::string>{
                "* STATUS \"Stats\" (MESSAGES 4 UIDNEXT 5 UIDVALIDITY 777 UNSEEN 2 DELETED 2 "
                "SIZE 1000 DELETED-STORAGE 500 RECENT 2 HIGHESTMODSEQ 12)",
                "s1 OK STATUS completed"}));
  EXPECT_EQ(c_->Cmd("s2", "STATUS Empty (DELETED DELETED-STORAGE RECENT HIGHESTMODSEQ)"),
            (std::vector<std::string>{
                "* STATUS \"Empty\" (DELETED 0 DELETED-STORAGE 0 RECENT 0 HIGHESTMODSEQ 0)",
                "s2 OK STATUS completed"}));
  EXPECT_EQ(c_->Cmd("s3", "STATUS INBOX (MESSAGES)"),
            (std::vector<std::string>{"* STATUS INBOX (MESSAGES 0)", "s3 OK STATUS completed"}));
  // STATUS looks names up by exact case, so "stats" does not find "Stats".
  EXPECT_EQ(c_->Cmd("s4", "STATUS stats (MESSAGES)"),
            (std::vector<std::string>{"s4 NO [NONEXISTENT] Mailbox does not exist"}));

  // Compared without Answer, since the order counts here: each STATUS line must directly follow
  // the LIST line of its mailbox, and the mailboxes come in byte order of their names. One
  // statement serves the aggregates of all three, so this also checks that they are matched to the
  // right mailbox.
  EXPECT_EQ(c_->Cmd("l1", "LIST \"\" * RETURN (STATUS (MESSAGES DELETED DELETED-STORAGE RECENT))"),
            (std::vector<std::string>{
                "* LIST (\\HasNoChildren) \"/\" \"Empty\"",
                "* STATUS \"Empty\" (MESSAGES 0 DELETED 0 DELETED-STORAGE 0 RECENT 0)",
                "* LIST (\\HasNoChildren) \"/\" INBOX",
                "* STATUS INBOX (MESSAGES 0 DELETED 0 DELETED-STORAGE 0 RECENT 0)",
                "* LIST (\\HasNoChildren) \"/\" \"Stats\"",
                "* STATUS \"Stats\" (MESSAGES 4 DELETED 2 DELETED-STORAGE 500 RECENT 2)",
                "l1 OK LIST completed"}));
}

// Deletes a mailbox that has messages, an expunge record, rights and metadata, then looks for
// leftovers in each table and on disk. A second mailbox holds a message with the same file key, to
// show that a file still in use survives.
TEST_F(MailboxOpsData, DeleteLeavesNoRowNoFileAndDebitsExactly) {
  auto box = env()->CreateMailbox(user_, "Doomed");
  auto keep = env()->CreateMailbox(user_, "Keep");
  const std::string id = box->ID.String();
  const std::string shared_key = "u/" + id + "/shared";
  // The sizes add up to 100 + 250 + 50 = 400, the amount the delete must take off storage_used.
  // The message with the shared file counts in full, even though its file stays.
  AddMessages(box->ID, {{1, 100, "u/" + id + "/a", false, 1},
                        {2, 250, "u/" + id + "/b", true, 2},
                        {3, 50, shared_key, false, 3}});
  AddMessages(keep->ID, {{1, 50, shared_key, false, 1}});  // a copy shares the file
  for (const std::string& k : {"u/" + id + "/a", "u/" + id + "/b", shared_key}) WriteFile(k);
  // Set by hand because the rows were inserted without charging the user. After the delete, 1000 -
  // 400 leaves the 600 expected below.
  Exec("UPDATE users SET storage_used = 1000 WHERE id = '" + user_.user_id.String() + "'");
  Exec(
      "INSERT INTO expunged_messages (id, mailbox_id, uid, modseq, expunged_at) VALUES"
      " (gen_random_uuid(), '" +
      id + "', 9, 4, now())");

  // The random part of the domain keeps this second user from colliding with others in the
  // database. The account is needed as the one SETACL grants rights to.
  auto bob = env()->CreateUser({.domain = "bob-" + Uuid::NewV4().String().substr(0, 8) + ".test",
                                .tenant = user_.tenant_id});
  // Rights and metadata are added through the server before the delete, so rows that depend on the
  // mailbox exist when it goes. The second DELETE shows that the name is gone for the session as
  // well.
  RunSteps(*c_, {{"a1 SETACL Doomed " + bob.email + " lr", {"a1 OK SETACL completed"}},
                 {"m1 SETMETADATA Doomed (/private/x \"1\" /shared/y \"2\")",
                  {"m1 OK SETMETADATA completed"}},
                 {"d1 DELETE Doomed", {"d1 OK DELETE completed"}},
                 {"d2 DELETE Doomed", {"d2 NO [NONEXISTENT] Mailbox does not exist"}}});
  // Each string holds a table and its mailbox column, so one query text fits them all.
  for (const char* table : {"messages WHERE mailbox_messages", "metadata WHERE mailbox_id",
                            "ac_ls WHERE mailbox_acl_entries", "expunged_messages WHERE mailbox_id",
                            "mailboxes WHERE id"}) {
    EXPECT_EQ(Value(std::string("SELECT count(*) FROM ") + table + " = '" + id + "'"), "0")
        << table;
  }
  // Counts the whole table, because an entry that lost its mailbox_id instead of being deleted
  // would slip past the check by id above.
  EXPECT_EQ(Value("SELECT count(*) FROM metadata"), "0");  // none turned into a server entry
  EXPECT_EQ(Value("SELECT storage_used FROM users WHERE id = '" + user_.user_id.String() + "'"),
            "600");
  EXPECT_FALSE(FileExists("u/" + id + "/a"));
  EXPECT_FALSE(FileExists("u/" + id + "/b"));
  // The row in "Keep" still refers to this key, so removing the file would leave that message
  // without its content.
  EXPECT_TRUE(FileExists(shared_key));

  // An empty mailbox leaves storage_used as it is.
  ASSERT_EQ(c_->Cmd("c", "CREATE Hollow").back(), "c OK CREATE completed");
  // With no messages the sum of sizes is taken over nothing, which must debit zero.
  ASSERT_EQ(c_->Cmd("d3", "DELETE Hollow").back(), "d3 OK DELETE completed");
  EXPECT_EQ(Value("SELECT storage_used FROM users WHERE id = '" + user_.user_id.String() + "'"),
            "600");
}

}  // namespace
}  // namespace tavro::imap
