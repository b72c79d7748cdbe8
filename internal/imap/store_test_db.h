// Test helper of the mailbox-management, ACL, METADATA and QUOTA tests: a fresh migrated
// database with a data-access client, and rows made directly (tenants, users, mailboxes,
// messages with flags), for tests that drive the stores and sessions without the wire.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/ent/client.h"
#include "pkg/ent/flag/flag.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/tenant/tenant.h"
#include "pkg/ent/user/user.h"
#include "pkg/pg/pool.h"
#include "pkg/sql/driver.h"
#include "tests/support/test_db.h"

namespace tavro::imap::testing {

class StoreDB {
 public:
  StoreDB() : db_(tavro::testing::TestDatabase::Create()) {
    auto pool = pg::Pool::New(*pg::ParseConnString(db_->conninfo()));
    client_ = std::make_unique<ent::Client>(
        ent::NewClient({ent::Driver(std::make_shared<sql::PgDriver>(pool))}));
    if (Error e = client_->Schema.Create(ctx_)) throw std::runtime_error(e.Message());
  }
  ~StoreDB() { (void)client_->Close(); }

  const ent::Client& client() const { return *client_; }
  const tavro::testing::TestDatabase& db() const { return *db_; }
  const Context& ctx() const { return ctx_; }

  Uuid AddTenant(const std::string& name) {
    return client_->Tenant().Create().SetName(name).SaveX(ctx_)->ID;
  }
  Uuid AddUser(const Uuid& tenant, const std::string& email, const std::string& username,
               int64_t quota = 1073741824, int64_t used = 0) {
    return client_->User()
        .Create()
        .SetEmail(email)
        .SetUsername(username)
        .SetPasswordHash("x")
        .SetStorageQuota(quota)
        .SetStorageUsed(used)
        .SetTenantID(tenant)
        .SaveX(ctx_)
        ->ID;
  }
  Uuid AddMailbox(const Uuid& user, const std::string& name) {
    return client_->Mailbox().Create().SetName(name).SetPath(name).SetUserID(user).SaveX(ctx_)->ID;
  }
  // A message row (no file) with the given flag names; flag rows are made on first use.
  Uuid AddMessage(const Uuid& mailbox, int64_t uid, int64_t size, const std::string& key,
                  const std::vector<std::string>& flags = {}, int64_t modseq = 0) {
    auto c = client_->Message().Create();
    c.SetMailboxID(mailbox)
        .SetUID(uid)
        .SetMessageID("<m>")
        .SetStorageLocation(key)
        .SetSize(size)
        .SetModseq(modseq);
    std::vector<std::shared_ptr<ent::Flag>> rows;
    rows.reserve(flags.size());
    for (const std::string& f : flags) rows.push_back(flag(f));
    if (!rows.empty()) c.AddFlags(rows);
    return c.SaveX(ctx_)->ID;
  }
  // The first column of the first row of a query ("" when none).
  std::string Value(const std::string& sql) const { return db_->QueryValue(sql); }

 private:
  std::shared_ptr<ent::Flag> flag(const std::string& name) {
    auto found = client_->Flag().Query().Where(ent::flag::NameEQ(name)).First(ctx_);
    if (found) return *found;
    return client_->Flag().Create().SetName(name).SaveX(ctx_);
  }

  std::unique_ptr<tavro::testing::TestDatabase> db_;
  std::unique_ptr<ent::Client> client_;
  Context ctx_ = Context::Background();
};

}  // namespace tavro::imap::testing
