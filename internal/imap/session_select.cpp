#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_set>

#include "imapproto/status_error.h"
#include "internal/imap/enable.h"
#include "internal/imap/flags.h"
#include "internal/imap/message_rows.h"
#include "internal/imap/qresync.h"
#include "internal/imap/session.h"
#include "internal/mailboxprov/mailboxprov.h"
#include "internal/mailboxtx/message_ops.h"
#include "pkg/pg/param.h"
#include "pkg/sql/builder.h"

namespace tavro::imap {
namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

ent::Predicate ownedBy(const Uuid& user_id) {
  return [user_id](sql::Selector& s) {
    s.Where(sql::EQ(s.C("user_mailboxes"), pg::Param::Id(user_id)));
  };
}

Error noSuchMailbox() {
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "NONEXISTENT",
                                 "Mailbox does not exist");
}

}  // namespace

Result<std::shared_ptr<ent::Mailbox>> PostgresSession::findMailboxByName(
    const Context& ctx, std::string_view name) const {
  if (!user_) return Fail(notAuthenticated());
  if (!backend_) return Fail(Error::New("failed to get mailbox: no backend"));
  auto found = backend_->db()
                   .Mailbox()
                   .Query()
                   .Where(ent::mailbox::NameEQ(std::string(name)), ownedBy(user_->ID))
                   .First(ctx);
  if (!found) {
    if (ent::IsNotFound(found.error())) return Fail(noSuchMailbox());
    return Fail(Wrap(found.error(), "failed to get mailbox"));
  }
  return std::move(*found);
}

Result<imapproto::SelectData> PostgresSession::Select(const std::string& mailbox,
                                                      const imapproto::SelectOptions& options) {
  OpContext ctx = opCtx();
  if (!user_) return Fail(notAuthenticated());
  const std::string& name = mailbox;
  auto found = findMailboxByName(ctx, name);
  std::shared_ptr<ent::Mailbox> mbox;
  if (found) {
    mbox = std::move(*found);
  } else {
    auto* ie = found.error().As<imapproto::IMAPError>();
    if (ie == nullptr) return Fail(found.error());
    if (!equalFoldASCII(name, "INBOX")) return Fail(found.error());
    auto inbox = mailboxprov::EnsureInbox(ctx, backend_->db().Mailbox(), user_->ID);
    if (!inbox) return Fail(Wrap(inbox.error(), "failed to auto-create INBOX"));
    mbox = std::move(*inbox);
  }

  // Every mailbox keeps modification sequences, an empty one too: the row's counter, which
  // every change moves. A client that uses them also gets the messages' largest value (rows
  // stored without moving the counter); that read is left to it, as it costs a look at the
  // mailbox's rows. Read before the view: a change that commits later is told to this
  // session with its own, higher one.
  uint64_t highest_modseq = std::max<uint64_t>(1, std::max<int64_t>(mbox->HighestModseq, 0));
  if (IsCondstoreEnabled(conn_id_) || IsQresyncEnabled(conn_id_)) {
    auto highest = GetHighestModseqForMailbox(ctx, backend_->db(), mbox->ID);
    if (highest) highest_modseq = std::max(highest_modseq, *highest);
  }
  // Attached to the fan-out before anything is read: a change that commits after the reads
  // below is queued for this session, one that committed before is in them (and its queued
  // copy, if any, is dropped by the view).
  std::shared_ptr<imapserver::SessionTracker> tracker;
  {
    WriterLock lk(mu_);
    leaveSelectionLocked();
    mailbox_tracker_ = acquireTrackerLocked(mbox->ID);
    session_tracker_ = mailbox_tracker_->NewSession();
    tracker = session_tracker_;
  }
  auto leave = [&](Error e) {
    WriterLock lk(mu_);
    leaveSelectionLocked();
    return e;
  };
  // The first message without \Seen, which a client of IMAP4rev1 is told: from the kept flags
  // of a large mailbox, else read with the UIDs, in their statement.
  std::shared_ptr<const UIDSnapshots::Snapshot> kept;
  imapproto::UID first_unseen_uid = 0;
  // FLAGS and PERMANENTFLAGS name the keywords in use as well; "\\*" tells the client that
  // it may make new ones. Read with the UIDs, after the fan-out is joined: a keyword that a
  // later change brings is announced to this session with it.
  auto read = backend_->uidSnapshots().ReadWithKeywords(ctx, backend_->db(), *mbox, &kept,
                                                        imap4rev2_ ? nullptr : &first_unseen_uid);
  if (!read) return Fail(leave(read.error()));
  std::vector<imapproto::UID>& uids = read->uids;
  const std::vector<std::string>& keywords = read->keywords;
  uint32_t first_unseen = 0;
  if (!imap4rev2_ && !uids.empty()) {
    if (kept) {
      const size_t at = kept->FirstWithout(kFlagSeen);
      if (at < uids.size()) first_unseen = static_cast<uint32_t>(at) + 1;
    } else if (first_unseen_uid != 0) {
      auto it = std::lower_bound(uids.begin(), uids.end(), first_unseen_uid);
      if (it != uids.end() && *it == first_unseen_uid) {
        first_unseen = static_cast<uint32_t>(it - uids.begin()) + 1;
      }
    }
  }
  // SELECT claims the messages of its view that no session claimed; EXAMINE counts them
  // and claims nothing. A message that joins the view later is claimed when the session
  // is told of it (claimNewRecent). Only claims raise first_recent_uid, so when the row
  // read above has it past every UID of the view no claim could take one: the claim's
  // transaction, whose commit waits for the log to be written, is then left out (a SELECT
  // of a mailbox nothing new came into).
  int64_t first_recent = mbox->FirstRecentUID;
  if (!options.ReadOnly && !uids.empty() && first_recent <= int64_t{uids.back()}) {
    auto claimed = claimRecentBelow(ctx, mbox->ID, int64_t{uids.back()} + 1);
    if (!claimed) return Fail(leave(Wrap(claimed.error(), "failed to compute recent set")));
    first_recent = claimed->value_or(std::numeric_limits<int64_t>::max());
  }
  std::unordered_set<int64_t> recent_uids;
  for (auto it = std::lower_bound(uids.begin(), uids.end(), first_recent); it != uids.end(); ++it) {
    recent_uids.insert(*it);
  }
  const auto num_recent = static_cast<uint32_t>(recent_uids.size());
  if (options.ReadOnly) recent_uids.clear();  // EXAMINE only counts them
  const auto num_messages = static_cast<uint32_t>(uids.size());
  const int64_t uid_next =
      std::max<int64_t>(mbox->UIDNext, uids.empty() ? 1 : int64_t{uids.back()} + 1);
  if (!options.ReadOnly) {
    const Uuid box = mbox->ID;
    tracker->SetNewMessagesHook(
        [this, box](std::span<const imapproto::UID> added) { return claimNewRecent(box, added); });
  }
  tracker->SetView(std::move(uids));
  startLooking(*tracker, *mbox);
  {
    WriterLock lk(mu_);
    selected_mailbox_ = mbox;
    selected_read_only_ = options.ReadOnly;
    recent_uids_ = std::move(recent_uids);
  }

  imapproto::SelectData data;
  data.Flags = SystemFlagList();
  data.Flags.insert(data.Flags.end(), keywords.begin(), keywords.end());
  data.NumMessages = num_messages;
  data.NumRecent = num_recent;
  data.FirstUnseenSeqNum = first_unseen;
  data.UIDNext = static_cast<imapproto::UID>(uid_next);
  data.UIDValidity = static_cast<uint32_t>(mbox->UIDValidity);
  data.HighestModSeq = highest_modseq;
  if (options.QResync && options.QResync->UIDValidity == data.UIDValidity) {
    // Read through the view just set: what it holds is what the client was told of.
    auto tracked = sessionTrackerSnapshot();
    if (tracked) {
      if (Error e = resyncSince(ctx, backend_->db(), mbox->ID, MailboxView(*tracked),
                                *options.QResync, data)) {
        return Fail(leave(e));
      }
    }
  }
  // FLAGS comes before the changed messages' lines: it names every keyword they show.
  announced_.Reset(data.Flags);
  for (const imapproto::SelectModifiedData& m : data.Modified) {
    if (auto grown = announced_.Cover(m.Flags)) data.Flags = std::move(*grown);
  }
  // A read-only selection changes no flag: EXAMINE names none.
  if (!options.ReadOnly) {
    data.PermanentFlags = data.Flags;
    data.PermanentFlags.emplace_back("\\*");
  }
  logger_.Info("Mailbox selected", {utils::F("mailbox", name)});
  return data;
}

Error PostgresSession::resyncSince(const Context& ctx, const ent::Client& db,
                                   const Uuid& mailbox_id, const MailboxView& view,
                                   const imapproto::QResyncData& known,
                                   imapproto::SelectData& data) const {
  std::optional<ClientUIDs> known_uids;
  if (!known.KnownUIDs.empty()) known_uids.emplace(known.KnownUIDs, view);
  const ClientUIDs* within = known_uids ? &*known_uids : nullptr;
  auto expunged = ReadExpungedSince(ctx, db, mailbox_id, known.ModSeq);
  if (!expunged) return expunged.error();
  const imapproto::UID floor = known.SeqMatch ? SeqMatchFloor(*known.SeqMatch, view) : 0;
  data.Vanished = VanishedEarlier(*expunged, within, view, floor);

  // The messages of the view changed since, with their flags as they are now.
  RowSelection sel{
      .mailbox_id = mailbox_id,
      .modseq_above = static_cast<int64_t>(std::min<uint64_t>(known.ModSeq, INT64_MAX)),
      .batch_size = 500};
  return ForEachRowBatch(ctx, db, sel, kColModseq, [&](std::vector<MessageRow>& rows) -> Error {
    std::erase_if(rows, [&](const MessageRow& r) {
      return view.SeqOfUID(r.uid) == 0 || (within != nullptr && !within->Contains(r.uid));
    });
    if (rows.empty()) return Error();
    std::vector<int64_t> uids;
    uids.reserve(rows.size());
    for (const MessageRow& r : rows) uids.push_back(r.uid);
    auto flags = ReadFlags(ctx, db, mailbox_id, uids);
    if (!flags) return flags.error();
    for (const MessageRow& r : rows) {
      if (!flags->Holds(r.uid)) continue;  // removed meanwhile: its removal follows
      auto stored = flags->Of(r.uid);
      data.Modified.push_back(imapproto::SelectModifiedData{
          .SeqNum = view.SeqOfUID(r.uid),
          .UID = r.uid,
          .Flags = displayFlags(r.uid, std::vector<std::string>(stored.begin(), stored.end())),
          .ModSeq = static_cast<uint64_t>(std::max<int64_t>(r.modseq, 0))});
    }
    return Error();
  });
}

Result<uint64_t> PostgresSession::SelectedHighestModSeq() {
  std::shared_ptr<ent::Mailbox> mbox = selectedMailboxSnapshot();
  if (!mbox || !backend_) return uint64_t{0};
  OpContext ctx = opCtx();
  auto highest = GetHighestModseqForMailbox(ctx, backend_->db(), mbox->ID);
  if (!highest) return Fail(highest.error());
  return std::max<uint64_t>(1, *highest);
}

Error PostgresSession::Unselect() {
  WriterLock lk(mu_);
  leaveSelectionLocked();
  return Error();
}

void PostgresSession::leaveSelectionLocked() {
  if (session_tracker_) {
    session_tracker_->SetNewMessagesHook(nullptr);
    session_tracker_->Close();
    session_tracker_.reset();
  }
  releaseTrackerLocked();
  selected_mailbox_.reset();
  selected_read_only_ = false;
  mailbox_tracker_.reset();
  recent_uids_.reset();
}

std::shared_ptr<imapserver::MailboxTracker> PostgresSession::acquireTrackerLocked(
    const Uuid& mailbox_id) {
  if (backend_ && backend_->Trackers()) {
    selected_mailbox_id_ = mailbox_id;
    return backend_->Trackers()->Acquire(mailbox_id);
  }
  selected_mailbox_id_ = Uuid();
  return imapserver::NewMailboxTracker();
}

void PostgresSession::releaseTrackerLocked() {
  if (selected_mailbox_id_.IsNil()) return;
  if (backend_ && backend_->Trackers()) backend_->Trackers()->Release(selected_mailbox_id_);
  selected_mailbox_id_ = Uuid();
}

std::shared_ptr<imapserver::MailboxTracker> PostgresSession::lookupTracker(
    const Uuid& mailbox_id) const {
  if (!backend_ || !backend_->Trackers()) return nullptr;
  return backend_->Trackers()->Lookup(mailbox_id);
}

std::shared_ptr<imapserver::SessionTracker> PostgresSession::sessionTrackerSnapshot() const {
  ReaderLock lk(mu_);
  return session_tracker_;
}

bool PostgresSession::isRecentUID(int64_t uid) const {
  ReaderLock lk(mu_);
  return recent_uids_ && recent_uids_->contains(uid);
}

namespace {

// The recent UIDs that are in the view: those removed since do not count.
uint32_t countInView(const std::unordered_set<int64_t>& recent,
                     const std::vector<imapproto::UID>& view) {
  uint32_t n = 0;
  for (int64_t uid : recent) {
    if (std::binary_search(view.begin(), view.end(), static_cast<imapproto::UID>(uid))) n++;
  }
  return n;
}

}  // namespace

std::optional<uint32_t> PostgresSession::recentHere(const Uuid& mailbox_id) const {
  auto tracker = sessionTrackerSnapshot();
  if (!tracker) return std::nullopt;
  // The view's lock before mu_, as a command takes them.
  auto view = tracker->View();
  ReaderLock lk(mu_);
  if (!selected_mailbox_ || selected_mailbox_->ID != mailbox_id || !recent_uids_) {
    return std::nullopt;
  }
  return countInView(*recent_uids_, view.uids());
}

std::vector<std::string> PostgresSession::displayFlags(int64_t uid,
                                                       std::vector<std::string> stored) const {
  std::erase(stored, std::string("\\Recent"));
  if (isRecentUID(uid)) stored.emplace_back("\\Recent");
  return stored;
}

Result<std::optional<int64_t>> PostgresSession::claimRecentBelow(const Context& ctx,
                                                                 const Uuid& mailbox_id,
                                                                 int64_t end) const {
  return mailboxtx::ClaimRecentBelow(ctx, backend_->db(), mailbox_id, end);
}

std::optional<uint32_t> PostgresSession::claimNewRecent(const Uuid& mailbox_id,
                                                        std::span<const imapproto::UID> added) {
  if (added.empty() || backend_ == nullptr) return std::nullopt;
  OpContext ctx = opCtx();
  auto claimed = claimRecentBelow(ctx, mailbox_id, int64_t{added.back()} + 1);
  if (!claimed) {
    logger_.Warn("Failed to claim recent messages", {utils::Err(claimed.error())});
  }
  auto tracker = sessionTrackerSnapshot();
  if (!tracker) return std::nullopt;
  // The view's lock before mu_, as a command takes them.
  auto view = tracker->View();
  WriterLock lk(mu_);
  if (!recent_uids_) return std::nullopt;
  if (claimed && *claimed) {
    for (imapproto::UID uid : added) {
      if (int64_t{uid} >= **claimed) recent_uids_->insert(uid);
    }
  }
  return countInView(*recent_uids_, view.uids());
}

}  // namespace tavro::imap
