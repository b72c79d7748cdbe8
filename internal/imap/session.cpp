#include "internal/imap/session.h"

#include <condition_variable>
#include <mutex>

#include "base/time.h"
#include "imapproto/imapserver/conn.h"
#include "imapproto/status_error.h"
#include "internal/auth/password.h"
#include "internal/imap/enable.h"

namespace tavro::imap {

PostgresSession::PostgresSession(PostgresBackend* backend, std::string conn_id, LogEntry logger,
                                 std::optional<std::string> remote_addr)
    : backend_(backend),
      logger_(std::move(logger)),
      conn_id_(std::move(conn_id)),
      remote_addr_(std::move(remote_addr)) {}

PostgresSession::~PostgresSession() = default;

Error PostgresSession::notAuthenticated() { return Error::New("not authenticated"); }

OpContext PostgresSession::opCtx() const {
  if (backend_) return backend_->opCtx();
  auto [ctx, cancel] = WithCancel(Context::Background());
  return OpContext(std::move(ctx), std::move(cancel));
}

ConnectionManager* PostgresSession::rateLimiter() const {
  if (!backend_ || !remote_addr_ || remote_addr_->empty()) return nullptr;
  return backend_->connMgr().get();
}

void PostgresSession::rollbackTx(ent::Tx& tx) const {
  if (Error e = tx.Rollback()) logger_.Warn("transaction rollback failed", {utils::Err(e)});
}

Error PostgresSession::Close() {
  std::unique_lock lk(mu_);
  leaveSelectionLocked();
  EnabledCaps().Remove(conn_id_);
  if (user_) logger_.Debug("Session closed", {utils::F("user", user_->Email)});
  return Error();
}

namespace {

// A bcrypt hash of no password anyone uses, with the cost the directory's hashes have:
// an unknown login is checked against it, so it costs as much as a wrong password and
// response times do not tell which logins exist.
constexpr std::string_view kDummyHash =
    "$2b$10$kEFkg8ElDvTmfhtTb46wWuycguMg64NO/obR.ZgEifBmsI9WAGVOi";

Error invalidCredentials() {
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "", "invalid credentials");
}

// A stored hash in the old "$2$" form (no minor letter) is checked as the "$2a$" form, which
// computes the same hash.
bool verifyStoredPassword(std::string_view hash, std::string_view password) {
  if (hash.starts_with("$2$")) {
    std::string upgraded = "$2a$";
    upgraded.append(hash.substr(3));
    return auth::VerifyPassword(upgraded, password);
  }
  return auth::VerifyPassword(hash, password);
}

// An e-mail address when the login has an at sign with something after the first one.
bool isEmailLogin(std::string_view login) {
  auto at = login.find('@');
  return at != std::string_view::npos && at + 1 < login.size();
}

}  // namespace

Error PostgresSession::Login(const std::string& username, const std::string& password) {
  OpContext ctx = opCtx();
  ConnectionManager* limiter = rateLimiter();
  if (limiter) {
    if (Error e = limiter->CheckLoginRate(*remote_addr_, username)) {
      return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "", e.Message());
    }
  }
  auto refuse = [&] {
    if (limiter) limiter->RecordLoginFailure(*remote_addr_, username);
    return invalidCredentials();
  };
  // PostgreSQL texts cannot hold NUL, and no stored login or password does.
  if (username.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    return refuse();
  }
  if (!backend_) return Error::New("failed to query user: no backend");

  const ent::Client& db = backend_->db();
  auto query = db.User().Query();
  query.Where(ent::user::ActiveEQ(true), isEmailLogin(username) ? ent::user::EmailEQ(username)
                                                                : ent::user::UsernameEQ(username));
  // User names are unique only within a tenant: take them in a fixed order.
  query.WithTenant().Order(ent::Asc({"created_at", "id"}));
  auto found = query.First(ctx);
  if (!found) {
    if (!ent::IsNotFound(found.error())) return Wrap(found.error(), "failed to query user");
    (void)auth::VerifyPassword(kDummyHash, password);
    return refuse();
  }
  std::shared_ptr<ent::User> user = std::move(*found);
  if (!verifyStoredPassword(user->PasswordHash, password)) return refuse();

  if (limiter) limiter->ResetLoginRate(*remote_addr_);
  SysTime now = Now();
  if (Error e = db.User().UpdateOneID(user->ID).SetLastLogin(now).Exec(ctx)) {
    logger_.Error("Failed to update last login", {utils::Err(e)});
  } else {
    user->LastLogin = now;
  }
  user_ = std::move(user);
  logger_ = logger_.With(utils::F("user", user_->Email));
  logger_.Info("User logged in");
  return Error();
}

Error PostgresSession::Poll(imapserver::UpdateWriter& w, bool allow_expunge) {
  auto tracker = sessionTrackerSnapshot();
  if (!tracker) return Error();
  tracker->SetVanished(IsQresyncEnabled(conn_id_));
  return tracker->Poll(w, allow_expunge);
}

Error PostgresSession::Idle(imapserver::UpdateWriter& w, std::stop_token stop) {
  auto tracker = sessionTrackerSnapshot();
  if (tracker) {
    tracker->SetVanished(IsQresyncEnabled(conn_id_));
    return tracker->Idle(w, stop);
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, stop, [] { return false; });
  return Error();
}

Result<imapproto::NamespaceData> PostgresSession::Namespace() {
  imapproto::NamespaceData data;
  data.Personal = std::vector<imapproto::NamespaceDescriptor>{{"", '/'}};
  return data;
}

void PostgresSession::Enabled(const imapproto::CapSet& caps) {
  const auto& names = caps.Names();
  ProcessEnableCommand(conn_id_, std::vector<std::string>(names.begin(), names.end()));
}

std::shared_ptr<ent::Mailbox> PostgresSession::selectedMailboxSnapshot() const {
  std::shared_lock lk(mu_);
  return selected_mailbox_;
}

std::shared_ptr<imapserver::MailboxTracker> PostgresSession::mailboxTrackerSnapshot() const {
  std::shared_lock lk(mu_);
  return mailbox_tracker_;
}

}  // namespace tavro::imap
