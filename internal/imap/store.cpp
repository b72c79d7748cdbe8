// STORE and UID STORE (FLAGS, +FLAGS, -FLAGS, .SILENT, UNCHANGEDSINCE).
//
// Under the mailbox row lock (taken in the round trip of the first read) the chosen messages
// are read with their flags and modseq, a bounded number at a time, the UNCHANGEDSINCE test
// is made on those values and the new flags computed from them, so two STOREs on one message
// never lose each other's change.
// Only the messages whose stored flags the command alters are written: the storage API
// gives them the command's one new modification sequence (which also moves unseen_count by
// the messages that lost \Seen minus those that gained it) and changes their links set-wise
// in bounded statements. A command that alters no message writes nothing. Only the messages
// it altered are answered; one left as it was keeps its modification sequence.
//
// The changes go in the commit record with this session as its origin: the other sessions'
// trackers and the kept flags of a large mailbox take them from there, in commit order.
// This session answers them itself, and then drops what its tracker queued of these
// messages before (older than what the command read under the lock).
#include <algorithm>

#include "imapproto/imapserver/fetch_writer.h"
#include "imapproto/status_error.h"
#include "internal/imap/backend.h"
#include "internal/imap/enable.h"
#include "internal/imap/flags.h"
#include "internal/imap/message_changes.h"
#include "internal/imap/session.h"
#include "internal/mailboxtx/flag_links.h"
#include "internal/mailboxtx/mailbox_keywords.h"
#include "internal/mailboxtx/mailbox_reads.h"
#include "internal/mailboxtx/mailboxtx.h"
#include "internal/mailboxtx/message_ops.h"

namespace tavro::imap {
namespace {

using imapproto::StoreFlagsOp;

// A named message as the command leaves it.
struct PendingFlags {
  ViewMessage msg;
  std::vector<std::string> new_flags;
  int64_t modseq = 0;    // its modification sequence afterwards
  bool changed = false;  // its stored flags changed (and it took the command's modseq)
};

struct StoreOutcome {
  std::vector<PendingFlags> named;    // every named message that passed UNCHANGEDSINCE
  std::vector<ViewMessage> modified;  // messages that failed the UNCHANGEDSINCE test
  int64_t modseq = 0;  // the command's modification sequence, when it altered a message
};

// The flags a message is to have: FLAGS gives the command's list, each name once; +FLAGS
// what the message has followed by the command's names it lacks; -FLAGS what it has without
// the command's names.
std::vector<std::string> newFlags(StoreFlagsOp op, const std::vector<std::string>& has,
                                  const std::vector<std::string>& given) {
  auto in = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  std::vector<std::string> out;
  switch (op) {
    case StoreFlagsOp::kSet:
      for (const std::string& n : given) {
        if (!in(out, n)) out.push_back(n);
      }
      return out;
    case StoreFlagsOp::kAdd:
      out = has;
      for (const std::string& n : given) {
        if (!in(out, n)) out.push_back(n);
      }
      return out;
    case StoreFlagsOp::kDel:
      for (const std::string& n : has) {
        if (!in(given, n)) out.push_back(n);
      }
      return out;
  }
  return out;
}

// True when the message's stored names (byte order) are already those of `now`.
bool storedAlready(const std::vector<std::string>& stored, const std::vector<std::string>& now) {
  std::vector<std::string> want = StorableFlagNames(now);
  std::sort(want.begin(), want.end());
  return want == stored;
}

mailboxtx::FlagOp flagOp(StoreFlagsOp op) {
  switch (op) {
    case StoreFlagsOp::kSet:
      return mailboxtx::FlagOp::kSet;
    case StoreFlagsOp::kAdd:
      return mailboxtx::FlagOp::kAdd;
    case StoreFlagsOp::kDel:
      return mailboxtx::FlagOp::kRemove;
  }
  return mailboxtx::FlagOp::kSet;
}

// chosen: the messages of the client's view the command names; those another session
// removed meanwhile have no row any more and are left out. What changed goes in the record,
// and, when the command gave the mailbox a keyword none of its messages had, the mailbox's
// new flag list. The transaction has locked nothing yet (TxPlan::body_locks): the mailbox row
// is locked in the round trip of the first read, and xid set to the transaction's identifier.
// The mailbox's marks, the flags' rows and, for a keyword added, the mailbox's keywords among
// them are read in that round trip too. A small change (no new keyword, at most
// kCommitStepMessages messages) is left in `last`, to go with the COMMIT: it writes the mailbox row
// this transaction locked and the links of its messages, and takes the modseq that follows the
// marks, which out and the record note beforehand. A command that alters no message leaves
// mailboxtx::NothingWrittenStep there.
Error storeTx(const Context& ctx, ent::Tx& tx, const ent::Mailbox& mailbox,
              std::span<const ViewMessage> chosen, const imapproto::StoreFlags& flags,
              std::optional<uint64_t> unchanged_since, mailboxtx::CommitRecord& record,
              StoreOutcome& out, std::string& xid, std::optional<mailboxtx::CommitStep>& last) {
  const Uuid& mailbox_id = mailbox.ID;
  const ent::Client& c = tx.Client();
  const std::vector<std::string> names = StorableFlagNames(flags.Flags);
  const std::vector<std::string> keywords =
      flags.Op == StoreFlagsOp::kDel ? std::vector<std::string>() : KeywordsAmong(flags.Flags);
  std::vector<sql::Statement> first_reads = {mailboxtx::MailboxMarksStatement(mailbox_id)};
  if (!names.empty()) first_reads.push_back(mailboxtx::FlagRowsStatement(names));
  if (!keywords.empty()) {
    first_reads.push_back(
        mailboxtx::MailboxKeywordsStatement(mailbox_id, &keywords, mailbox.MessagesCount));
  }
  std::vector<pg::Rows> first_rows;
  std::vector<Uuid> ids;  // the messages whose stored flags change
  int64_t unseen_delta = 0;
  const size_t chunk = mailboxtx::FlagChunk();
  for (size_t i = 0; i < chosen.size(); i += chunk) {
    std::span<const ViewMessage> part = chosen.subspan(i, std::min(chunk, chosen.size() - i));
    auto rows =
        i == 0 ? lockAndReadChosenRowsTx(ctx, c, mailbox_id, part, xid, first_reads, &first_rows)
               : readChosenRowsTx(ctx, c, mailbox_id, part, false);
    if (!rows) return rows.error();
    auto next = part.begin();
    for (const ChosenRow& row : *rows) {
      while (next != part.end() && next->uid < row.uid) ++next;
      if (next == part.end()) break;
      // UNCHANGEDSINCE 0 fails for every message: none is unchanged since before its first
      // modification sequence.
      if (unchanged_since &&
          (*unchanged_since == 0 || static_cast<uint64_t>(row.modseq) > *unchanged_since)) {
        out.modified.push_back(*next);
        continue;
      }
      std::vector<std::string> now = newFlags(flags.Op, row.flags, flags.Flags);
      const bool changes = !storedAlready(row.flags, now);
      if (changes) {
        unseen_delta += (row.seen() ? 1 : 0) - (HasSeenFlag(now) ? 1 : 0);
        ids.push_back(row.id);
      }
      out.named.push_back({*next, std::move(now), row.modseq, changes});
    }
  }
  if (ids.empty()) {
    last = mailboxtx::NothingWrittenStep();
    return Error();
  }

  const bool new_keyword =
      !keywords.empty() && mailboxtx::KeywordsOf(first_rows.back()).size() < keywords.size();
  // The flags' rows as read; a name added that has none yet is made now. A name removed that
  // has no row is on no message.
  std::optional<std::vector<Uuid>> flag_ids;
  if (!names.empty()) {
    auto found = mailboxtx::FlagRowsOf(first_rows[1]);
    if (!found) return Wrap(found.error(), "failed to resolve flags");
    flag_ids.emplace();
    for (const std::string& n : names) {
      auto it = found->find(n);
      if (it != found->end()) {
        flag_ids->push_back(it->second);
      } else if (flags.Op != StoreFlagsOp::kDel) {
        flag_ids.reset();
        break;
      }
    }
  }
  if (!flag_ids) {
    auto resolved = mailboxtx::ResolveFlagIDsTx(ctx, tx, names);
    if (!resolved) return Wrap(resolved.error(), "failed to resolve flags");
    flag_ids = std::move(*resolved);
  }
  // The command's modseq, once its change is written: every message it changed takes it.
  auto changed_at = [&out, &record, &mailbox](int64_t modseq) {
    out.modseq = modseq;
    std::vector<mailboxtx::ChangedFlags> changed;
    for (PendingFlags& p : out.named) {
      if (!p.changed) continue;
      p.modseq = modseq;
      changed.push_back({.uid = p.msg.uid, .flags = p.new_flags});
    }
    mailboxtx::RecordFlagChanges(record, mailbox.ID, mailbox.UIDValidity, modseq,
                                 std::move(changed));
  };
  const mailboxtx::FlagOp op = flagOp(flags.Op);
  if (!new_keyword && ids.size() <= mailboxtx::kCommitStepMessages) {
    auto next = nextModseqOf(first_rows.front());
    if (!next) return next.error();
    if (op == mailboxtx::FlagOp::kSet) {
      if (Error e = mailboxtx::UnlinkOtherFlagsTx(ctx, tx, ids, *flag_ids)) {
        return Wrap(e, "failed to update flags");
      }
    }
    changed_at(*next);
    last = mailboxtx::CommitStep{
        .statement =
            mailboxtx::BumpAndChangeFlagsStatement(mailbox_id, unseen_delta, op, ids, *flag_ids),
        .failure = "failed to update flags",
        .check = [want = *next](const pg::Rows& rows) -> Error {
          auto modseq = mailboxtx::BumpedModseq(rows);
          if (!modseq) return modseq.error();
          if (*modseq != want) return Errorf("flag change took modseq {}, not {}", *modseq, want);
          return Error();
        }};
    return Error();
  }
  auto bumped =
      mailboxtx::BumpAndChangeFlagsTx(ctx, tx, mailbox_id, unseen_delta, op, ids, *flag_ids);
  if (!bumped) return bumped.error();
  changed_at(*bumped);
  if (new_keyword) {
    auto list = MailboxFlagList(ctx, c, mailbox_id);
    if (!list) return Wrap(list.error(), "failed to read the mailbox's flags");
    record.Of(mailbox_id).flag_list = std::move(*list);
  }
  return Error();
}

}  // namespace

Error PostgresSession::Store(imapserver::FetchWriter& w, const imapproto::NumSet& numbers,
                             const imapproto::StoreFlags& flags,
                             const imapproto::StoreOptions& options) {
  return storeFlags(w, numbers, nullptr, flags, options, true);
}

Error PostgresSession::storeFlags(imapserver::FetchWriter& w, const imapproto::NumSet& numbers,
                                  const std::vector<ViewMessage>* chosen,
                                  const imapproto::StoreFlags& flags,
                                  const imapproto::StoreOptions& options, bool tell_silent) {
  OpContext op = opCtx();
  auto scope = OpenWriteScope(*this, chosen != nullptr ? nullptr : &numbers);
  if (!scope) return scope.error();
  if (chosen != nullptr) scope->chosen = *chosen;
  const Uuid box = scope->mailbox->ID;
  const std::shared_ptr<imapserver::SessionTracker>& self = scope->self;

  StoreOutcome out;
  mailboxtx::CommitRecord record{.origin = self.get()};
  std::string xid;
  std::optional<mailboxtx::CommitStep> last;
  Error err = runMessageTx(op, *this,
                           {.mailboxes = {box},
                            .record = &record,
                            .body_locks = true,
                            .body_xid = &xid,
                            .commit_step = &last},
                           {"failed to start STORE transaction", "failed to commit STORE"},
                           [&](ent::Tx& tx) {
                             out = StoreOutcome();
                             return storeTx(op, tx, *scope->mailbox, scope->chosen, flags,
                                            options.UnchangedSince, record, out, xid, last);
                           })
                  .error;
  if (err) return err;
  // What this session's tracker queued of the messages it changed before the commit is older
  // than what the command read under the lock: the client must not end with it. A change
  // queued since is newer and stays; a message left as it was is not answered, so what is
  // queued for it still tells it.
  if (self && !out.named.empty()) {
    std::vector<imapserver::TrackerUpdate::Fetch> changed;
    for (const PendingFlags& p : out.named) {
      if (!p.changed) continue;
      changed.push_back({p.msg.uid, p.new_flags, static_cast<uint64_t>(p.modseq)});
    }
    self->SupersedeMessageFlags(changed, flags.Silent);
  }

  // A keyword new to the client: it learns of it from FLAGS before any FETCH that shows it.
  for (const PendingFlags& p : out.named) {
    if (!p.changed) continue;
    if (Error e = coverKeywords(w, p.new_flags)) return e;
  }

  // With CONDSTORE in use every FETCH of a STORE carries the new modification sequence.
  const bool with_modseq =
      options.UnchangedSince || IsCondstoreEnabled(conn_id_) || IsQresyncEnabled(conn_id_);
  // .SILENT leaves out the flags, not the new modification sequence: a client that syncs
  // must learn what its own change took, or it reads the change back as someone else's.
  // Only the messages whose flags changed are answered: one left as it was already shows the
  // client what it asked for, and keeps its modification sequence.
  for (const PendingFlags& p : out.named) {
    if (!p.changed || (flags.Silent && !(tell_silent && with_modseq))) continue;
    auto r = w.CreateMessage(p.msg.seq);
    r->WriteUID(p.msg.uid);
    if (!flags.Silent) r->WriteFlags(displayFlags(p.msg.uid, p.new_flags));
    if (with_modseq) r->WriteModSeq(static_cast<uint64_t>(p.modseq));
    (void)r->Close();
  }
  if (!out.modified.empty()) {
    std::string uids;
    for (const ViewMessage& m : out.modified) {
      uids += (uids.empty() ? "" : ",") + std::to_string(m.uid);
    }
    logger_.Debug("STORE UNCHANGEDSINCE: some messages had newer modseq",
                  {utils::F("modified_uids", uids)});
    // The messages left unchanged, by the numbers the command used.
    std::string set;
    for (const ViewMessage& m : out.modified) {
      const uint32_t n = numbers.IsUIDSet() ? m.uid : m.seq;
      set += (set.empty() ? "" : ",") + std::to_string(n);
    }
    if (!set.empty()) {
      return imapproto::NewIMAPError(imapproto::StatusResponseType::kOK, "MODIFIED " + set,
                                     "Conditional STORE failed");
    }
  }
  return Error();
}

}  // namespace tavro::imap
