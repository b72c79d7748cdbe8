// Test fixture of the message-changing commands: one database per test program, a fresh user
// and a real server per test, raw clients over TLS, and reads of the stored rows and files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/imap/imap_testing.h"
#include "internal/mailboxtx/modseq_sql.h"
#include "pkg/sql/driver.h"

namespace tavro::imap::testing {

using Lines = std::vector<std::string>;

// A small message with the given subject.
inline std::string Mail(const std::string& subject, const std::string& body = "Hello there.") {
  return "From: Ann Example <Ann@Example.org>\r\n"
         "To: bob@example.net, Carol <carol@example.net>\r\n"
         "Subject: " +
         subject +
         "\r\n"
         "Message-ID: <" +
         subject +
         "@example.org>\r\n"
         "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n"
         "\r\n" +
         body + "\r\n";
}

// A driver over another that watches the COMMITs of its transactions: once armed it lets the
// next COMMIT through and then reports its answer lost (as a connection that dropped right
// after the server committed would), and it counts the statements and transactions asked of
// it on a thread between a COMMIT there and the end of that transaction's object (the time in
// which what follows the commit runs).
class CommitWatchDriver : public sql::Driver {
 public:
  explicit CommitWatchDriver(std::shared_ptr<sql::Driver> inner) : inner_(std::move(inner)) {}
  void Arm() { state_->armed.store(true); }
  // Whether the armed COMMIT is still to come.
  bool Armed() const { return state_->armed.load(); }
  // What was asked of the database while a committed transaction's follow-up ran.
  int AfterCommitUses() const { return state_->after_commit_uses.load(); }

  Result<pg::Rows> Exec(const Context& ctx, std::string_view text,
                        std::span<const sql::Param> args) override {
    noteUse();
    return inner_->Exec(ctx, text, args);
  }
  using sql::Driver::Exec;
  Result<std::shared_ptr<sql::TxDriver>> BeginTx(const Context& ctx,
                                                 const pg::TxOptions& opts) override {
    noteUse();
    auto tx = inner_->BeginTx(ctx, opts);
    if (!tx) return tx;
    return std::shared_ptr<sql::TxDriver>(std::make_shared<Tx>(std::move(*tx), state_));
  }
  Error Close() override { return Error(); }  // the pool is the env's
  std::string Dialect() const override { return inner_->Dialect(); }

 private:
  struct State {
    std::atomic<bool> armed{false};
    std::atomic<int> after_commit_uses{0};
  };
  // The transaction of this thread that committed and is not yet gone.
  static const void*& committed() {
    thread_local const void* tx = nullptr;
    return tx;
  }
  void noteUse() const {
    if (committed() != nullptr) ++state_->after_commit_uses;
  }

  class Tx : public sql::TxDriver {
   public:
    Tx(std::shared_ptr<sql::TxDriver> inner, std::shared_ptr<State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}
    ~Tx() override {
      if (committed() == this) committed() = nullptr;
    }
    Result<pg::Rows> Exec(const Context& ctx, std::string_view text,
                          std::span<const sql::Param> args) override {
      return inner_->Exec(ctx, text, args);
    }
    using sql::Driver::Exec;
    Result<std::shared_ptr<sql::TxDriver>> BeginTx(const Context& ctx,
                                                   const pg::TxOptions& opts) override {
      return inner_->BeginTx(ctx, opts);
    }
    Error Close() override { return inner_->Close(); }
    std::string Dialect() const override { return inner_->Dialect(); }
    Error Commit() override {
      if (Error e = inner_->Commit()) return e;
      committed() = this;
      if (state_->armed.exchange(false)) {
        return Error::New("connection reset while reading the reply");
      }
      return Error();
    }
    Error Rollback() override { return inner_->Rollback(); }

   private:
    std::shared_ptr<sql::TxDriver> inner_;
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<sql::Driver> inner_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ChangesTest : public testing::ImapSuiteTest {
 protected:
  void SetUp() override {
    user_ = env()->CreateUser();
    srv_ = std::make_unique<TestImapServer>(*env());
  }
  void TearDown() override { srv_.reset(); }

  std::unique_ptr<Client> login() { return srv_->LoginTLS(user_); }
  // Serves over a CommitWatchDriver on the env's database from now on (clients of the old
  // server go); the driver.
  std::shared_ptr<CommitWatchDriver> serveWatched() {
    auto watch = std::make_shared<CommitWatchDriver>(env()->db().config().driver);
    srv_.reset();
    srv_ = std::make_unique<TestImapServer>(*env(), DefaultTestConfig(*env()),
                                            ent::NewClient({ent::Driver(watch)}));
    return watch;
  }
  // A mailbox of the test user; its id.
  Uuid mailbox(const std::string& name) { return env()->CreateMailbox(user_, name)->ID; }

  // APPEND of `message` with a non-synchronising literal; every line of the answer.
  Lines append(Client& c, const std::string& tag, const std::string& args,
               const std::string& message) {
    c.Send(tag + " APPEND " + args + " {" + std::to_string(message.size()) + "+}\r\n" + message +
           "\r\n");
    return c.Until(tag);
  }
  // Appends `n` messages to the mailbox through `c` (their subjects "m1" ... "mn").
  void appendMany(Client& c, const std::string& mailbox, int n, const std::string& flags = "") {
    const std::string args = flags.empty() ? mailbox : mailbox + " " + flags;
    for (int i = 1; i <= n; i++) {
      Lines got = append(c, "p" + std::to_string(i), args, Mail("m" + std::to_string(i)));
      ASSERT_TRUE(got.back().starts_with("p" + std::to_string(i) + " OK")) << got.back();
    }
  }

  std::string q(const std::string& sql) const { return env()->database().QueryValue(sql); }
  int64_t n(const std::string& sql) const { return std::stoll(q(sql)); }
  // messages_count,unseen_count,recent_count,size,highest_modseq,uid_next of a mailbox.
  std::string counters(const Uuid& id) const {
    return q(
        "SELECT concat_ws(',', messages_count, unseen_count, recent_count, size, "
        "highest_modseq, uid_next) FROM mailboxes WHERE id = '" +
        id.String() + "'");
  }
  // The stored counters of a mailbox agree with its rows (count, unseen, size, and recent:
  // the messages at or above first_recent_uid).
  void expectCountersMatchRows(const Uuid& box) {
    const std::string id = box.String();
    EXPECT_EQ(q("SELECT concat_ws(',', messages_count, unseen_count, size, recent_count) "
                "FROM mailboxes WHERE id = '" +
                id + "'"),
              q("SELECT concat_ws(',', count(m.id), count(m.id) FILTER (WHERE NOT EXISTS ("
                "SELECT 1 FROM message_flags mf JOIN flags f ON f.id = mf.flag_id "
                "WHERE mf.message_id = m.id AND f.name = '\\Seen')), coalesce(sum(m.size), 0), "
                "count(m.id) FILTER (WHERE m.uid >= b.first_recent_uid)) "
                "FROM mailboxes b LEFT JOIN messages m ON m.mailbox_messages = b.id "
                "WHERE b.id = '" +
                id + "' GROUP BY b.id"))
        << "mailbox " << id;
  }
  int64_t storageUsed() const {
    return n("SELECT storage_used FROM users WHERE id = '" + user_.user_id.String() + "'");
  }
  // The UIDs of a mailbox's messages, "1,2,3".
  std::string uids(const Uuid& id) const {
    return q(
        "SELECT coalesce(string_agg(uid::text, ',' ORDER BY uid), '') FROM messages "
        "WHERE mailbox_messages = '" +
        id.String() + "'");
  }
  // The stored flags of a message by UID, "\Seen $Work" in byte order.
  std::string flags(const Uuid& box, int64_t uid) const {
    return q(
        "SELECT coalesce(string_agg(f.name, ' ' ORDER BY f.name COLLATE \"C\"), '') "
        "FROM messages m JOIN message_flags mf ON mf.message_id = m.id "
        "JOIN flags f ON f.id = mf.flag_id WHERE m.mailbox_messages = '" +
        box.String() + "' AND m.uid = " + std::to_string(uid));
  }
  // "modseq" is the message's modseq as the server reads it (with its last flag change).
  std::string column(const Uuid& box, int64_t uid, const std::string& col) const {
    const std::string expr = col == "modseq" ? mailboxtx::MessageModseqSql("messages") : col;
    return q("SELECT " + expr + " FROM messages WHERE mailbox_messages = '" + box.String() +
             "' AND uid = " + std::to_string(uid));
  }
  // Whether the file is there once the removals queued after earlier commits are done.
  bool fileExists(const std::string& key) const {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    EXPECT_FALSE(srv_->server().Backend()->fileRemover().WaitIdle(ctx));
    cancel();
    return std::filesystem::exists(env()->storageDir() + "/messages/" + key);
  }
  // Every message file under the storage directory of the test user.
  size_t userFiles() const {
    std::filesystem::path dir = env()->storageDir() + "/messages/" + user_.user_id.String();
    if (!std::filesystem::exists(dir)) return 0;
    size_t count = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) count++;
    }
    return count;
  }

  TestUser user_;
  std::unique_ptr<TestImapServer> srv_;
};

}  // namespace tavro::imap::testing
