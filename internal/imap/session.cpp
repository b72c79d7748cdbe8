#include "internal/imap/session.h"

#include <condition_variable>
#include <mutex>

#include "base/time.h"
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/fetch_writer.h"
#include "imapproto/status_error.h"
#include "internal/auth/password.h"
#include "internal/auth/user_directory.h"
#include "internal/imap/enable.h"
#include "internal/mailboxprov/mailboxprov.h"
#include "internal/mailboxtx/mailbox_reads.h"
#include "pkg/pg/conn.h"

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
  WriterLock lk(mu_);
  leaveSelectionLocked();
  EnabledCaps().Remove(conn_id_);
  if (user_) logger_.Debug("Session closed", {utils::F("user", user_->Email)});
  return Error();
}

namespace {

Error invalidCredentials() {
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "", "invalid credentials");
}

// An e-mail address when the login has an at sign with something after the first one.
bool isEmailLogin(std::string_view login) {
  auto at = login.find('@');
  return at != std::string_view::npos && at + 1 < login.size();
}

// Whether the user, the domain of its address (when there is a row for it) and its tenant
// are all active; false for a user that is gone.
Result<bool> accountActive(const Context& ctx, const ent::Client& db, const Uuid& user_id) {
  auto rows = mailboxtx::ReadAccountActive(ctx, db, user_id);
  if (!rows) return Fail(rows.error());
  if (rows->RowCount() == 0) return false;
  return rows->Bool(0, 0);
}

// A failed look-up of the account: while the database cannot be reached, the client is
// told to try again later (the failure is logged here, as the answer is not an error).
Error loginLookupFailure(const Error& err, const LogEntry& log) {
  Error wrapped = Wrap(err, "failed to query user");
  if (!pg::IsUnavailable(err)) return wrapped;
  log.Warn("Login refused: database unavailable", {utils::Err(wrapped)});
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                 imapproto::kResponseCodeUnavailable,
                                 "The account database is unavailable, try again later");
}

}  // namespace

Error PostgresSession::Login(const std::string& username, const std::string& password) {
  OpContext ctx = opCtx();
  ConnectionManager* limiter = rateLimiter();
  // PostgreSQL texts cannot hold NUL, and no stored login or password does.
  const bool nul =
      username.find('\0') != std::string::npos || password.find('\0') != std::string::npos;
  if (!nul && !backend_) return Error::New("failed to query user: no backend");
  // User names are unique only within a tenant: one that more than one tenant holds names
  // no one, and is refused like a wrong password rather than guessed at.
  std::vector<auth::UserMatch<ent::User>> found;
  if (!nul) {
    auto users = auth::EntUserDirectory(backend_->db())
                     .FindActiveUsers(ctx,
                                      isEmailLogin(username) ? auth::LoginField::kEmail
                                                             : auth::LoginField::kUsername,
                                      username, 2);
    if (!users) return loginLookupFailure(users.error(), logger_);
    found = std::move(*users);
  }
  // The limits count the account, whichever of its names the client gave.
  const std::string account = auth::LoginAccountKey(found, username);
  if (limiter) {
    if (Error e = limiter->CheckLoginRate(*remote_addr_, account)) {
      return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "", e.Message());
    }
  }
  // A failure is answered after the limiter's delay (cut short at shutdown).
  auto refuse = [&] {
    if (limiter) (void)ctx.ctx().Sleep(limiter->RecordLoginFailure(*remote_addr_, account));
    return invalidCredentials();
  };
  if (nul) return refuse();
  if (found.size() != 1) {
    auth::VerifyNoPassword(password);
    return refuse();
  }
  std::shared_ptr<ent::User> user = std::move(found.front().user);
  if (!auth::VerifyPassword(user->PasswordHash, password)) return refuse();
  const ent::Client& db = backend_->db();
  // A user of a switched-off domain or tenant has no sessions (see CheckAccess).
  auto active = accountActive(ctx, db, user->ID);
  if (!active) {
    if (limiter) limiter->AbandonLoginAttempt(*remote_addr_, account);
    return loginLookupFailure(active.error(), logger_);
  }
  if (!*active) return refuse();
  account_checked_ = Clock::now();

  if (limiter) limiter->ResetLoginRate(*remote_addr_, account);
  if (backend_->connMgr()) {
    if (Error e = backend_->connMgr()->MarkLoggedIn(conn_id_, account)) {
      return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                     imapproto::kResponseCodeLimit, e.Message());
    }
  }
  SysTime now = Now();
  if (Error e = db.User().UpdateOneID(user->ID).SetLastLogin(now).Exec(ctx)) {
    logger_.Error("Failed to update last login", {utils::Err(e)});
  } else {
    user->LastLogin = now;
  }
  // A user always has an INBOX: LIST, STATUS, APPEND and EXAMINE find it from the start.
  if (auto inbox = mailboxprov::EnsureInbox(ctx, db.Mailbox(), user->ID); !inbox) {
    logger_.Warn("Failed to create INBOX at login", {utils::Err(inbox.error())});
  }
  user_ = std::move(user);
  logger_ = logger_.With(utils::F("user", user_->Email));
  logger_.Info("User logged in");
  return Error();
}

Error PostgresSession::CheckAccess() {
  if (!user_ || !backend_) return Error();
  const auto now = Clock::now();
  if (account_checked_ && now - *account_checked_ < backend_->accountCheckInterval()) {
    return Error();
  }
  OpContext ctx = opCtx();
  auto active = accountActive(ctx, backend_->db(), user_->ID);
  if (!active) {
    // In an outage the command that follows fails too, and is logged with its name.
    if (pg::IsUnavailable(active.error())) {
      logger_.Debug("Failed to check account", {utils::Err(active.error())});
    } else {
      logger_.Warn("Failed to check account", {utils::Err(active.error())});
    }
    return Error();
  }
  if (!*active) {
    logger_.Info("Session ended: account disabled");
    return imapproto::NewIMAPError(imapproto::StatusResponseType::kBYE, "", "Account disabled");
  }
  account_checked_ = now;
  return Error();
}

Error PostgresSession::CommandFailed(std::string_view command, const Error& err) {
  if (!pg::IsUnavailable(err)) return Error();
  // One line at warn tells the operator of the outage; a client retrying in a loop must not
  // flood the log with more.
  const std::initializer_list<utils::Field> fields = {utils::F("command", command),
                                                      utils::Err(err)};
  if (outage_logged_) {
    logger_.Debug("Command failed: mail store unavailable", fields);
  } else {
    outage_logged_ = true;
    logger_.Warn("Command failed: mail store unavailable", fields);
  }
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                 imapproto::kResponseCodeUnavailable,
                                 "Mail store temporarily unavailable, try again later");
}

void PostgresSession::reportingModes(imapserver::SessionTracker& tracker) const {
  const bool qresync = IsQresyncEnabled(conn_id_);
  tracker.SetVanished(qresync);
  tracker.SetWithModSeq(qresync || IsCondstoreEnabled(conn_id_));
}

namespace {

// The updates of the trackers as the session writes them: a FETCH that shows a keyword the
// client was not told of comes after a FLAGS that names it, and a mailbox FLAGS update is
// written only when it names a keyword new to the client, as the list of all it was told
// (a keyword is never dropped while the mailbox stays selected). A message's flags are
// shown as this session holds them: with "\Recent" where the message is recent here,
// whichever session made the change.
class KeywordCoveringWriter : public imapserver::UpdateWriter {
 public:
  KeywordCoveringWriter(imapserver::UpdateWriter& inner, AnnouncedFlags& announced,
                        const PostgresSession& session)
      : UpdateWriter(nullptr, inner.allow_expunge()),
        inner_(inner),
        announced_(announced),
        session_(session) {}

  Error WriteExpunge(uint32_t seq_num) override { return inner_.WriteExpunge(seq_num); }
  Error WriteVanished(const imapproto::UIDSet& uids) override { return inner_.WriteVanished(uids); }
  Error WriteNumMessages(uint32_t n) override { return inner_.WriteNumMessages(n); }
  Error WriteNumRecent(uint32_t n) override { return inner_.WriteNumRecent(n); }
  Error WriteMailboxFlags(const std::vector<imapproto::Flag>& flags) override {
    auto grown = announced_.Cover(flags);
    return grown ? inner_.WriteMailboxFlags(*grown) : Error();
  }
  Error WriteMessageFlags(uint32_t seq_num, imapproto::UID uid,
                          const std::vector<imapproto::Flag>& flags, uint64_t mod_seq) override {
    if (auto grown = announced_.Cover(flags)) {
      if (Error e = inner_.WriteMailboxFlags(*grown)) return e;
    }
    return inner_.WriteMessageFlags(seq_num, uid, session_.displayFlags(uid, flags), mod_seq);
  }

 private:
  imapserver::UpdateWriter& inner_;
  AnnouncedFlags& announced_;
  const PostgresSession& session_;
};

}  // namespace

Error PostgresSession::Poll(imapserver::UpdateWriter& w, bool allow_expunge) {
  auto tracker = sessionTrackerSnapshot();
  if (!tracker) return Error();
  reportingModes(*tracker);
  KeywordCoveringWriter covering(w, announced_, *this);
  return pollView(*tracker, covering, allow_expunge, false);
}

Error PostgresSession::Idle(imapserver::UpdateWriter& w, std::stop_token stop) {
  auto tracker = sessionTrackerSnapshot();
  if (tracker) {
    reportingModes(*tracker);
    KeywordCoveringWriter covering(w, announced_, *this);
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
        backend_ ? backend_->idleCheckInterval() : PostgresBackend::kDefaultIdleCheckInterval);
    return tracker->Idle(
        stop, std::max(interval, std::chrono::milliseconds(1)),
        [&](bool interval_passed) { return pollView(*tracker, covering, true, interval_passed); });
  }
  Mutex m;
  std::condition_variable_any cv;
  MutexLock lk(m);
  cv.wait(lk.Native(), stop, [] { return false; });
  return Error();
}

Result<imapproto::NamespaceData> PostgresSession::Namespace() {
  imapproto::NamespaceData data;
  data.Personal = std::vector<imapproto::NamespaceDescriptor>{{"", '/'}};
  return data;
}

void PostgresSession::Enabled(const imapproto::CapSet& caps) {
  const auto& names = caps.Names();
  imap4rev2_ = caps.Contains(imapproto::kCapIMAP4rev2);
  ProcessEnableCommand(conn_id_, std::vector<std::string>(names.begin(), names.end()));
}

Error PostgresSession::coverKeywords(imapserver::FetchWriter& w,
                                     std::span<const std::string> names) const {
  auto grown = announced_.Cover(names);
  return grown ? w.WriteMailboxFlags(*grown) : Error();
}

Error PostgresSession::coverKeywords(imapserver::FetchWriter& w, const FlagTable& flags) const {
  auto grown = announced_.Cover(flags);
  return grown ? w.WriteMailboxFlags(*grown) : Error();
}

std::shared_ptr<ent::Mailbox> PostgresSession::selectedMailboxSnapshot() const {
  ReaderLock lk(mu_);
  return selected_mailbox_;
}

std::shared_ptr<imapserver::MailboxTracker> PostgresSession::mailboxTrackerSnapshot() const {
  ReaderLock lk(mu_);
  return mailbox_tracker_;
}

bool PostgresSession::selectedReadOnly() const {
  ReaderLock lk(mu_);
  return selected_read_only_;
}

}  // namespace tavro::imap
