// Test fixture shared by the tests of the flag, metadata, access-right and message-part
// packages: one migrated database per suite, a client whose driver records every statement,
// and rows of the neighbouring record types written with plain SQL (their packages are
// not needed to test these).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/schema/schema.h"
#include "tests/support/test_db.h"

namespace tavro::ent::storetest {

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = testing::TestDatabase::Create().release();
    auto cfg = pg::ParseConnString(db_->conninfo());
    pool_ = new std::shared_ptr<pg::Pool>(pg::Pool::New(*cfg));
    sql::PgDriver drv(*pool_);
    Error e = migrate::Create(Context::Background(), drv, migrate::Tables());
    ASSERT_FALSE(e) << e.Message();
  }
  static void TearDownTestSuite() {
    (*pool_)->Close();
    delete pool_;
    delete db_;
  }
  void SetUp() override {
    db_->Exec(
        "TRUNCATE message_flags, message_parts, flags, metadata, ac_ls, messages, "
        "expunged_messages, mailboxes, domains, users, tenants CASCADE");
    statements_ = std::make_shared<std::vector<std::string>>();
    auto log = statements_;
    auto drv =
        std::make_shared<sql::LogDriver>(std::make_shared<sql::PgDriver>(*pool_),
                                         [log](std::string_view l) { log->emplace_back(l); });
    client_ = std::make_unique<Client>(NewClient({Driver(drv)}));
  }

  // Neighbour rows by plain SQL; each returns the new row's id.
  Uuid tenant(const std::string& name = "acme") {
    Uuid id = Uuid::NewV4();
    db_->Exec(
        "INSERT INTO tenants (id, name, active, storage_quota, storage_used, created_at, "
        "updated_at) VALUES ('" +
        id.String() + "', '" + name + "', true, 0, 0, now(), now())");
    return id;
  }
  Uuid user(const Uuid& tenant_id, const std::string& email) {
    Uuid id = Uuid::NewV4();
    db_->Exec(
        "INSERT INTO users (id, email, username, password_hash, active, storage_quota, "
        "storage_used, created_at, updated_at, tenant_users) VALUES ('" +
        id.String() + "', '" + email + "', '" + email + "', 'x', true, 0, 0, now(), now(), '" +
        tenant_id.String() + "')");
    return id;
  }
  Uuid mailbox(const Uuid& user_id, const std::string& name) {
    Uuid id = Uuid::NewV4();
    db_->Exec(
        "INSERT INTO mailboxes (id, name, path, delimiter, type, uid_next, uid_validity, "
        "highest_modseq, messages_count, first_recent_uid, recent_count, unseen_count, size, "
        "subscribed, created_at, updated_at, user_mailboxes) VALUES ('" +
        id.String() + "', '" + name + "', '" + name +
        "', '/', 'custom', 1, 1, 0, 0, 1, 0, 0, 0, false, "
        "now(), now(), '" +
        user_id.String() + "')");
    return id;
  }
  Uuid message(const Uuid& mailbox_id, int uid) {
    Uuid id = Uuid::NewV4();
    db_->Exec(
        "INSERT INTO messages (id, uid, message_id, date, size, storage_location, modseq, "
        "has_attachments, attachment_count, search_language, received_at, created_at, "
        "mailbox_messages) VALUES ('" +
        id.String() + "', " + std::to_string(uid) + ", '<m" + std::to_string(uid) +
        "@x>', now(), 0, 'loc', 0, false, 0, 'simple', now(), "
        "now(), '" +
        mailbox_id.String() + "')");
    return id;
  }
  // A message in a fresh tenant, user and mailbox.
  Uuid message(int uid = 1) {
    if (!mailbox_) mailbox_ = mailbox(user(tenant("msgs"), "m@x"), "INBOX");
    return message(*mailbox_, uid);
  }
  int64_t count(const std::string& sql) { return std::stoll(db_->QueryValue(sql)); }
  // The ids in the rows of `sql`'s first column, as a sorted list of texts.
  std::vector<std::string> ids(const std::string& sql) {
    std::string all =
        db_->QueryValue("SELECT coalesce(string_agg(x::text, ',' ORDER BY x::text), '') FROM (" +
                        sql + ") AS t(x)");
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find(',', start);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  static testing::TestDatabase* db_;
  static std::shared_ptr<pg::Pool>* pool_;
  std::shared_ptr<std::vector<std::string>> statements_;
  std::unique_ptr<Client> client_;
  std::optional<Uuid> mailbox_;
  Context ctx_ = Context::Background();
};
inline testing::TestDatabase* StoreTest::db_ = nullptr;
inline std::shared_ptr<pg::Pool>* StoreTest::pool_ = nullptr;

// Sorted texts of ids, to compare sets.
inline std::vector<std::string> Texts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.String());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavro::ent::storetest
