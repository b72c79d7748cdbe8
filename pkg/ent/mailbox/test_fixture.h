// Test fixture shared by the tests of the mailbox, expunge-record and message packages:
// one database per suite with the declared schema, a client whose statements are logged
// (outside transactions), and owners made with plain SQL (the directory records have
// their own package).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/pg/pool.h"
#include "pkg/sql/driver.h"
#include "tests/support/test_db.h"

namespace tavro::ent::testing {

// Base of the database suites. The database and pool are static and live for one suite, while the
// log and client are replaced before each test. The leading :: on the base class is needed because
// a plain testing:: would find this namespace instead of GoogleTest's.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static pointer takes over ownership here, and TearDownTestSuite deletes it.
    db_ = tavro::testing::TestDatabase::Create().release();
    auto cfg = pg::ParseConnString(db_->conninfo());
    pool_ = new std::shared_ptr<pg::Pool>(pg::Pool::New(*cfg));
    Client c = NewClient({Driver(std::make_shared<sql::PgDriver>(*pool_))});
    Error e = c.Schema.Create(Context::Background());
    ASSERT_FALSE(e) << e.Message();
  }
  // The pool is closed and freed before the database it connects to is deleted.
  static void TearDownTestSuite() {
    (*pool_)->Close();
    delete pool_;
    delete db_;
  }
  void SetUp() override {
    // Rows are emptied here while the schema stays, so it is created once per suite and a test
    // still starts without rows.
    db_->Exec(
        "TRUNCATE message_flags, flags, message_parts, messages, expunged_messages, metadata, "
        "ac_ls, mailboxes, users, domains, tenants CASCADE");
    statements_ = std::make_shared<std::vector<std::string>>();
    // The callback holds its own shared pointers to the list and mutex, so it stays valid if the
    // driver outlives the fixture object. Statements sent through db_ bypass this driver and are
    // not logged.
    auto log = statements_;
    auto mu = log_mu_;
    auto drv = std::make_shared<sql::LogDriver>(std::make_shared<sql::PgDriver>(*pool_),
                                                [log, mu](std::string_view l) {
                                                  std::lock_guard lk(*mu);
                                                  log->emplace_back(l);
                                                });
    client_ = std::make_unique<Client>(NewClient({Driver(drv)}));
  }

  // A user row (with its tenant) made with plain SQL; its id.
  Uuid user(const std::string& email) {
    // The tenant is new on each call and is named by its id, so several users can be made in one
    // test. Its row goes in first because the user row refers to it.
    Uuid tenant = Uuid::NewV4(), id = Uuid::NewV4();
    db_->Exec(
        "INSERT INTO tenants (id, name, active, storage_quota, storage_used, created_at, "
        "updated_at) VALUES ('" +
        tenant.String() + "', '" + tenant.String() + "', true, 1, 0, now(), now())");
    db_->Exec(
        "INSERT INTO users (id, email, username, password_hash, active, storage_quota, "
        "storage_used, created_at, updated_at, tenant_users) VALUES ('" +
        id.String() + "', '" + email + "', '" + email + "', 'x', true, 1, 0, now(), now(), '" +
        tenant.String() + "')");
    return id;
  }
  // The name serves as the path too. A failed save is recorded as a test failure and gives null.
  std::shared_ptr<Mailbox> mailbox(const Uuid& owner, const std::string& name) {
    auto m = client_->Mailbox().Create().SetName(name).SetPath(name).SetUserID(owner).Save(ctx_);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : nullptr;
  }
  int64_t count(const std::string& sql) { return std::stoll(db_->QueryValue(sql)); }
  std::string value(const std::string& sql) { return db_->QueryValue(sql); }
  bool logged(std::string_view part) const {
    for (const auto& s : *statements_) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }

  static tavro::testing::TestDatabase* db_;
  static std::shared_ptr<pg::Pool>* pool_;
  std::shared_ptr<std::vector<std::string>> statements_;
  std::shared_ptr<std::mutex> log_mu_ = std::make_shared<std::mutex>();
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

// The definitions are inline so that several test files of one program can include this header.
inline tavro::testing::TestDatabase* StoreTest::db_ = nullptr;
inline std::shared_ptr<pg::Pool>* StoreTest::pool_ = nullptr;

}  // namespace tavro::ent::testing
