// The per-connection backend state of the IMAP server.
//
// The engine calls every command of one connection on one PostgresSession, one at a time,
// from the connection's thread (Idle alone runs on a thread of its own while the
// connection's thread waits for DONE). The session holds the logged-in user, the
// connection's identifiers and the selection: the selected mailbox (a snapshot read at
// SELECT, whose counters are not refreshed), its shared MailboxTracker, this session's
// SessionTracker in it, the registry reference it holds and the \Recent UIDs.
//
// `mu_` guards only the six selection fields (the selected mailbox, its id, its tracker, this
// session's tracker, the \Recent UIDs and the read-only mark); it is held for writing only
// while they are swapped, never during database access or while a response is written. Lock
// order: the engine's response lock, then `mu_`, then the tracker registry's lock, the
// ENABLE registry's lock and a mailbox tracker's lock.
//
// Each operation family lives in its own file: session.cpp (login, close, poll, idle,
// namespace, enable, helpers), session_select.cpp (SELECT/EXAMINE, UNSELECT), view_heal.cpp
// (the look for changes no tracker brought), and the families below, whose private
// declarations sit in the section of the same name at the end of the class.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "imapproto/imapproto.h"
#include "imapproto/imapserver/session.h"
#include "imapproto/imapserver/tracker.h"
#include "internal/imap/backend.h"
#include "internal/imap/log_entry.h"
#include "internal/imap/mailbox_view.h"
#include "pkg/ent/client.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/user/user.h"

namespace tavro::imap {

class PostgresSession : public imapserver::Session,
                        public imapserver::SessionIMAP4rev2,
                        public imapserver::SessionEnabled,
                        public imapserver::SessionACL,
                        public imapserver::SessionMetadata,
                        public imapserver::SessionSetQuota,
                        public imapserver::SessionThread,
                        public imapserver::SessionAccess,
                        public imapserver::SessionRefresh,
                        public imapserver::SessionHighestModSeq,
                        public imapserver::SessionFailure {
 public:
  // backend may be null (no rate limiting, no tracker registry, background contexts).
  // remote_addr: the client's address as the connection reports it, absent when none.
  PostgresSession(PostgresBackend* backend, std::string conn_id, LogEntry logger,
                  std::optional<std::string> remote_addr);
  ~PostgresSession() override;

  // ---- lifecycle, login, updates (session.cpp) ----
  Error Close() override;
  Error Login(const std::string& username, const std::string& password) override;
  Error Poll(imapserver::UpdateWriter& w, bool allow_expunge) override;
  Error Idle(imapserver::UpdateWriter& w, std::stop_token stop) override;
  // Ends the session (BYE "Account disabled") once its user, the user's domain or tenant is
  // no longer active; looks at most once per the backend's accountCheckInterval. A look
  // that fails lets the command run, and the next command looks again.
  Error CheckAccess() override;
  Result<imapproto::NamespaceData> Namespace() override;
  void Enabled(const imapproto::CapSet& caps) override;
  // NOOP and CHECK: the poll that follows looks in the database for changes of the selected
  // mailbox that no tracker brought (view_heal.cpp).
  void Refresh() override;
  // A command that failed because the database cannot be reached is answered NO
  // [UNAVAILABLE]; the first such failure of the connection is logged at warn, later ones
  // at debug. Every other failure keeps the engine's answer.
  Error CommandFailed(std::string_view command, const Error& err) override;

  // ---- selection (session_select.cpp) ----
  Result<imapproto::SelectData> Select(const std::string& mailbox,
                                       const imapproto::SelectOptions& options) override;
  Error Unselect() override;
  // The selected mailbox's HIGHESTMODSEQ as SELECT tells it under CONDSTORE (0 without one).
  Result<uint64_t> SelectedHighestModSeq() override;

  // ---- mailbox management, ACL, METADATA, QUOTA (mailbox_ops.cpp, acl.cpp, metadata.cpp,
  //      quota.cpp) ----
  Error Create(const std::string& mailbox, const imapproto::CreateOptions& options) override;
  Error Delete(const std::string& mailbox) override;
  Error Rename(const std::string& mailbox, const std::string& new_name,
               const imapproto::RenameOptions& options) override;
  Error Subscribe(const std::string& mailbox) override;
  Error Unsubscribe(const std::string& mailbox) override;
  Error List(imapserver::ListWriter& w, const std::string& ref,
             const std::vector<std::string>& patterns,
             const imapproto::ListOptions& options) override;
  Result<imapproto::StatusData> Status(const std::string& mailbox,
                                       const imapproto::StatusOptions& options) override;
  Result<imapproto::GetACLData> GetACL(const std::string& mailbox) override;
  Error SetACL(const std::string& mailbox, const imapproto::RightsIdentifier& id,
               imapproto::RightModification mod, const imapproto::RightSet& rights) override;
  Error DeleteACL(const std::string& mailbox, const imapproto::RightsIdentifier& id) override;
  Result<imapproto::ListRightsData> ListRights(const std::string& mailbox,
                                               const imapproto::RightsIdentifier& id) override;
  Result<imapproto::MyRightsData> MyRights(const std::string& mailbox) override;
  Result<imapserver::GetMetadataData> GetMetadata(
      const std::string& mailbox, const std::vector<std::string>& entries,
      const imapserver::GetMetadataOptions& options) override;
  Error SetMetadata(const std::string& mailbox,
                    const std::map<std::string, std::optional<std::string>>& entries) override;
  Result<imapserver::QuotaData> GetQuota(const std::string& root) override;
  Result<std::pair<std::vector<std::string>, std::vector<imapserver::QuotaData>>> GetQuotaRoot(
      const std::string& mailbox) override;
  Error SetQuota(const std::string& root,
                 const std::map<imapproto::QuotaResourceType, int64_t>& limits) override;

  // ---- message changes (append.cpp, expunge.cpp, store.cpp, copy_move.cpp) ----
  Result<std::optional<imapproto::AppendData>> Append(
      const std::string& mailbox, imapproto::LiteralReader& message,
      const imapproto::AppendOptions& options) override;
  Error Expunge(imapserver::ExpungeWriter& w, const imapproto::UIDSet* uids) override;
  Error Store(imapserver::FetchWriter& w, const imapproto::NumSet& numbers,
              const imapproto::StoreFlags& flags, const imapproto::StoreOptions& options) override;
  Result<std::optional<imapproto::CopyData>> Copy(const imapproto::NumSet& numbers,
                                                  const std::string& dest) override;
  Error Move(imapserver::MoveWriter& w, const imapproto::NumSet& numbers,
             const std::string& dest) override;

  // ---- message reads (fetch.cpp, search.cpp, sort.cpp, thread.cpp) ----
  Error Fetch(imapserver::FetchWriter& w, const imapproto::NumSet& numbers,
              const imapproto::FetchOptions& options) override;
  Result<imapproto::SearchData> Search(imapserver::NumKind kind,
                                       const imapproto::SearchCriteria& criteria,
                                       const imapproto::SearchOptions& options) override;
  Result<imapproto::SortData> Sort(imapserver::NumKind kind,
                                   const std::vector<imapproto::SortCriterion>& criteria,
                                   const std::string& charset,
                                   const imapproto::SearchCriteria& search,
                                   const imapproto::SortOptions& options) override;
  Result<imapproto::ThreadData> Thread(imapserver::NumKind kind,
                                       const imapproto::ThreadAlgorithm& algorithm,
                                       const std::string& charset,
                                       const imapproto::SearchCriteria& criteria) override;

  // ---- accessors (for the families and tests) ----
  PostgresBackend* backend() const { return backend_; }
  // The logged-in user (tenant loaded), null before LOGIN. Written only by Login, on the
  // connection's thread.
  const std::shared_ptr<ent::User>& user() const { return user_; }
  const LogEntry& logger() const { return logger_; }
  const std::string& connID() const { return conn_id_; }
  const std::optional<std::string>& remoteAddr() const { return remote_addr_; }
  // The selected mailbox as read at SELECT (null when none), under mu_ for reading.
  std::shared_ptr<ent::Mailbox> selectedMailboxSnapshot() const;
  // The selected mailbox's shared tracker (null when none), under mu_ for reading.
  std::shared_ptr<imapserver::MailboxTracker> mailboxTrackerSnapshot() const;
  // Whether the selected mailbox was opened read-only (EXAMINE), under mu_ for reading.
  bool selectedReadOnly() const;

  // ---- shared helpers (session.cpp, session_select.cpp) ----
  // The context of one backend operation: the backend's base context with the operation
  // timeout (a background context without backend); cancelled when the OpContext goes.
  OpContext opCtx() const;
  // The connection manager when there is a backend and a client address, else null.
  ConnectionManager* rateLimiter() const;
  // Rolls back; a failed rollback is logged at warning "transaction rollback failed".
  void rollbackTx(ent::Tx& tx) const;
  // One of the user's own mailboxes by exact name (SELECT, EXAMINE, ACL, METADATA, QUOTA).
  // Errors: NO [NONEXISTENT] "Mailbox does not exist"; "failed to get mailbox: %w";
  // "not authenticated" without a user.
  Result<std::shared_ptr<ent::Mailbox>> findMailboxByName(const Context& ctx,
                                                          std::string_view name) const;
  // The mailbox's shared tracker when some session has it selected, else null.
  std::shared_ptr<imapserver::MailboxTracker> lookupTracker(const Uuid& mailbox_id) const;
  // This session's tracker of the selected mailbox, null when none is selected. Pass it as
  // the `except` of a queued change the session reports to its own client directly.
  std::shared_ptr<imapserver::SessionTracker> sessionTrackerSnapshot() const;
  // Whether the UID carries \Recent in this session.
  bool isRecentUID(int64_t uid) const;
  // The messages of the view that carry \Recent in this session, when `mailbox_id` is the
  // selected mailbox; nothing otherwise.
  std::optional<uint32_t> recentHere(const Uuid& mailbox_id) const;
  // The flags FETCH shows for a message with these stored flag names: a stored "\Recent"
  // is dropped, and "\Recent" is appended when the UID is in this session's set.
  std::vector<std::string> displayFlags(int64_t uid, std::vector<std::string> stored) const;
  // Before responses that show these flags (the stored names of one message, or of many):
  // when one is a keyword this session's client was not told of, "* FLAGS" naming it,
  // through w. The client's FLAGS list thus covers every keyword it is shown.
  Error coverKeywords(imapserver::FetchWriter& w, std::span<const std::string> names) const;
  Error coverKeywords(imapserver::FetchWriter& w, const FlagTable& flags) const;
  // STORE; a silent one under CONDSTORE names each message it changed with its new MODSEQ
  // only with tell_silent (FETCH, which sets \Seen this way, answers the messages itself).
  // `chosen`, when given, are the messages `numbers` names, resolved already through the
  // view the caller holds (FETCH's read scope): the view is then not taken a second time.
  Error storeFlags(imapserver::FetchWriter& w, const imapproto::NumSet& numbers,
                   const std::vector<ViewMessage>* chosen, const imapproto::StoreFlags& flags,
                   const imapproto::StoreOptions& options, bool tell_silent);
  // The error of operations that need a logged-in user: "not authenticated".
  static Error notAuthenticated();

 private:
  // Claims \Recent for the messages below `end` that no session has claimed yet: moves the
  // mailbox's first_recent_uid up to end in one statement, under the row lock that orders it
  // with every other claim (SELECT's and the other sessions'). Gives first_recent_uid as it
  // was (this session's messages are those from it on), nothing when it was at end already.
  Result<std::optional<int64_t>> claimRecentBelow(const Context& ctx, const Uuid& mailbox_id,
                                                  int64_t end) const;
  // Messages that join the view of a read-write selection: those no session has claimed
  // are \Recent here from now on. Gives the number of recent messages in the view, for the
  // RECENT response after their EXISTS.
  std::optional<uint32_t> claimNewRecent(const Uuid& mailbox_id,
                                         std::span<const imapproto::UID> added);
  // What a QRESYNC SELECT whose UIDVALIDITY matches tells besides the rest: the UIDs removed
  // since the client's modification sequence (Vanished) and the messages of the view changed
  // since (Modified), both limited to the client's known UIDs when it gave them.
  Error resyncSince(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                    const MailboxView& view, const imapproto::QResyncData& known,
                    imapproto::SelectData& data) const;
  // How the tracker writes changes to this connection's client: VANISHED in place of
  // EXPUNGE under QRESYNC, flag changes with MODSEQ under CONDSTORE or QRESYNC.
  void reportingModes(imapserver::SessionTracker& tracker) const;
  // The look for changes that no tracker brought (view_heal.cpp). startLooking, at SELECT
  // once the view is set, takes the mailbox row as read there as what the client was told.
  void startLooking(imapserver::SessionTracker& tracker, const ent::Mailbox& mbox);
  // Writes the tracker's changes, and looks in the database when it is due (look_now: IDLE's
  // interval passed; NOOP and CHECK; at most once a second otherwise; at once when a new
  // message would leave out lower UIDs), writing what it found through the same writer.
  Error pollView(imapserver::SessionTracker& tracker, imapserver::UpdateWriter& w,
                 bool allow_expunge, bool look_now);
  // One look: the mailbox row, then only what moved past the marks in look_.
  Result<imapserver::SessionTracker::Healed> lookForChanges(const Context& ctx,
                                                            imapserver::SessionTracker& tracker,
                                                            bool allow_expunge);
  // A commit on the looked-at mailbox whose every row change this session has told (its own
  // command's, or one its tracker brought whole): kept in look_.told while above look_.modseq,
  // a bounded number of them.
  void noteTold(uint64_t mod_seq);
  // Both under mu_ held for writing.
  std::shared_ptr<imapserver::MailboxTracker> acquireTrackerLocked(const Uuid& mailbox_id)
      TAVRO_REQUIRES(mu_);
  void releaseTrackerLocked() TAVRO_REQUIRES(mu_);
  // Closes the session tracker, gives back the registry reference and clears the
  // selection (mu_ held for writing).
  void leaveSelectionLocked() TAVRO_REQUIRES(mu_);

  PostgresBackend* backend_;  // not owned; may be null
  std::shared_ptr<ent::User> user_;
  LogEntry logger_;
  std::string conn_id_;
  std::optional<std::string> remote_addr_;

  mutable SharedMutex mu_;  // guards the six selection fields that follow
  std::shared_ptr<ent::Mailbox> selected_mailbox_ TAVRO_GUARDED_BY(mu_);
  std::shared_ptr<imapserver::MailboxTracker> mailbox_tracker_ TAVRO_GUARDED_BY(mu_);
  std::shared_ptr<imapserver::SessionTracker> session_tracker_ TAVRO_GUARDED_BY(mu_);
  Uuid selected_mailbox_id_ TAVRO_GUARDED_BY(mu_);  // nil: no registry reference held
  std::optional<std::unordered_set<int64_t>> recent_uids_ TAVRO_GUARDED_BY(mu_);
  bool selected_read_only_ TAVRO_GUARDED_BY(mu_) = false;
  // What the client was told in FLAGS for the selected mailbox (its own lock).
  mutable AnnouncedFlags announced_;
  // The client enabled IMAP4rev2 (SELECT then tells no first unseen message); connection
  // thread only.
  bool imap4rev2_ = false;
  // When CheckAccess (or LOGIN) last found the account active; connection thread only.
  std::optional<Clock::time_point> account_checked_;
  // Whether a failure for the database's outage was logged at warn; connection thread only.
  bool outage_logged_ = false;
  // What the last look at the selected mailbox covered. Used by the connection's thread and,
  // while that one waits for DONE, by the IDLE thread; never by both at once.
  struct LookMarks {
    Uuid mailbox_id;              // nil: no mailbox to look at
    uint64_t modseq = 0;          // flag changes at or below it were read
    uint64_t expunge_modseq = 0;  // expunge records at or below it were read
    uint64_t forget_upto = 0;     // told flag changes at or below it are forgotten next
    std::vector<uint64_t> told;   // above modseq, ascending: noteTold
    Clock::time_point looked{};
    bool asked = false;  // NOOP or CHECK asked for a look
  };
  LookMarks look_;

  // ---- mailbox management, ACL, METADATA, QUOTA ----
  // SUBSCRIBE and UNSUBSCRIBE.
  Error setSubscribed(const std::string& mailbox, bool subscribed);
  // SETACL (a modification and the letters as sent) and DELETEACL (no change): one
  // transaction that locks the mailbox row, checks the right a, resolves the identifier and
  // writes the pair's row.
  Error changeACL(const std::string& mailbox, const imapproto::RightsIdentifier& id,
                  std::optional<std::pair<imapproto::RightModification, std::string>> change);
  // The user's STORAGE usage and limit read afresh, under the given root name.
  // Error: "failed to read user quota: %w".
  Result<imapserver::QuotaData> quotaDataForUser(const Context& ctx, const std::string& root) const;

  // ---- message changes ----

  // ---- message reads ----
};

}  // namespace tavro::imap
