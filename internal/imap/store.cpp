// STORE and UID STORE (FLAGS, +FLAGS, -FLAGS, .SILENT, UNCHANGEDSINCE).
//
// Under the mailbox row lock the chosen messages are read with their flags and modseq, the
// UNCHANGEDSINCE test is made on those values and the new flags computed from them, so two
// STOREs on one message never lose each other's change. The links change set-wise (the
// same names are added to, removed from or set on every changed message), every changed
// message takes the command's one new modification sequence, and unseen_count moves by the
// messages that lost \Seen minus those that gained it.
#include <algorithm>

#include "imapproto/imapserver/fetch_writer.h"
#include "imapproto/status_error.h"
#include "internal/imap/enable.h"
#include "internal/imap/flags.h"
#include "internal/imap/message_changes.h"
#include "internal/imap/session.h"
#include "internal/imap/sql_exec.h"
#include "internal/mailboxtx/mailboxtx.h"

namespace tavro::imap {
namespace {

using imapproto::StoreFlagsOp;
using pg::Param;

struct PendingFlags {
  ViewMessage msg;
  std::vector<std::string> new_flags;
};

struct StoreOutcome {
  std::vector<PendingFlags> changed;
  std::vector<ViewMessage> modified;  // messages that failed the UNCHANGEDSINCE test
  int64_t modseq = 0;                 // the changed messages' new modification sequence
  // The mailbox's new flag list, read in the transaction when the command gave it a keyword
  // none of its messages had before.
  std::optional<std::vector<std::string>> flag_list;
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

Error writeLinks(const Context& ctx, const ent::Tx& tx, StoreFlagsOp op,
                 const std::vector<Uuid>& messages, const std::vector<std::string>& given) {
  auto ids = resolveFlagIDsTx(ctx, tx, StorableFlagNames(given));
  if (!ids) return Wrap(ids.error(), "failed to resolve flags");
  Error e;
  switch (op) {
    case StoreFlagsOp::kSet:
      e = UnlinkOtherFlagsTx(ctx, tx, messages, *ids);
      if (!e) e = LinkFlagsTx(ctx, tx, messages, *ids);
      break;
    case StoreFlagsOp::kAdd:
      e = LinkFlagsTx(ctx, tx, messages, *ids);
      break;
    case StoreFlagsOp::kDel:
      e = UnlinkFlagsTx(ctx, tx, messages, *ids);
      break;
  }
  return e ? Wrap(e, "failed to update flags") : Error();
}

// chosen: the messages of the client's view the command names; those another session
// removed meanwhile have no row any more and are left out.
Error storeTx(const Context& ctx, ent::Tx& tx, const Uuid& mailbox_id,
              const std::vector<ViewMessage>& chosen, const imapproto::StoreFlags& flags,
              uint64_t unchanged_since, StoreOutcome& out) {
  const ent::Client& c = tx.Client();
  if (chosen.empty()) return Error();
  auto rows = readChosenRowsTx(ctx, c, mailbox_id, chosen, false);
  if (!rows) return rows.error();

  std::vector<Uuid> ids;
  int64_t unseen_delta = 0;
  auto next = chosen.begin();
  for (const ChosenRow& row : *rows) {
    while (next != chosen.end() && next->uid < row.uid) ++next;
    if (next == chosen.end()) break;
    if (unchanged_since != 0 && static_cast<uint64_t>(row.modseq) > unchanged_since) {
      out.modified.push_back(*next);
      continue;
    }
    std::vector<std::string> now = newFlags(flags.Op, row.flags, flags.Flags);
    unseen_delta += (row.seen() ? 1 : 0) - (HasSeenFlag(now) ? 1 : 0);
    ids.push_back(row.id);
    out.changed.push_back({*next, std::move(now)});
  }
  if (out.changed.empty()) return Error();

  auto modseq = mailboxtx::BumpModseq(ctx, tx, mailbox_id);
  if (!modseq) return Wrap(modseq.error(), "failed to bump modseq");
  out.modseq = *modseq;
  bool new_keyword = false;
  if (flags.Op != StoreFlagsOp::kDel) {
    auto introduced = IntroducesKeyword(ctx, c, mailbox_id, flags.Flags);
    if (!introduced) return introduced.error();
    new_keyword = *introduced;
  }
  if (Error e = writeLinks(ctx, tx, flags.Op, ids, flags.Flags)) return e;
  if (new_keyword) {
    auto list = MailboxFlagList(ctx, c, mailbox_id);
    if (!list) return Wrap(list.error(), "failed to read the mailbox's flags");
    out.flag_list = std::move(*list);
  }
  auto upd = ExecSQL(ctx, c, R"(UPDATE "messages" SET "modseq" = $1 WHERE "id" = ANY($2))",
                     {Param::Int(*modseq), Param::UuidArray(ids)});
  if (!upd) return Wrap(upd.error(), "failed to update flags");
  if (unseen_delta != 0) {
    auto unseen = ExecSQL(ctx, c,
                          R"(UPDATE "mailboxes"
                             SET "unseen_count" = GREATEST("unseen_count" + $2, 0), "updated_at" = $3
                             WHERE "id" = $1)",
                          {Param::Id(mailbox_id), Param::Int(unseen_delta), Param::Time(Now())});
    if (!unseen) return Wrap(unseen.error(), "failed to update unseen count");
  }
  return Error();
}

}  // namespace

Error PostgresSession::Store(imapserver::FetchWriter& w, const imapproto::NumSet& numbers,
                             const imapproto::StoreFlags& flags,
                             const imapproto::StoreOptions& options) {
  OpContext op = opCtx();
  auto scope = OpenWriteScope(*this, &numbers);
  if (!scope) return scope.error();
  const Uuid box = scope->mailbox->ID;
  const std::shared_ptr<imapserver::SessionTracker>& self = scope->self;

  StoreOutcome out;
  Error err = runMessageTx(
                  op, *this, {.mailboxes = {box}},
                  {"failed to start STORE transaction", "failed to commit STORE"},
                  [&](ent::Tx& tx) {
                    out = StoreOutcome();
                    return storeTx(op, tx, box, scope->chosen, flags, options.UnchangedSince, out);
                  },
                  [&] {
                    const auto& tracker = scope->tracker;
                    if (!tracker || out.changed.empty()) return;
                    // The new FLAGS before the changes, so that a session hears of a keyword before
                    // a FETCH shows it.
                    if (out.flag_list) tracker->QueueMailboxFlags(*out.flag_list);
                    for (const PendingFlags& p : out.changed) {
                      const auto mod_seq = static_cast<uint64_t>(out.modseq);
                      tracker->QueueMessageFlags(p.msg.uid, p.new_flags, self.get(), mod_seq);
                      // What this session queued before for these messages is older than what it
                      // read under the lock: the client must not end with it.
                      if (self)
                        self->SupersedeMessageFlags(p.msg.uid, p.new_flags, flags.Silent, mod_seq);
                    }
                  })
                  .error;
  if (err) return err;

  // A keyword new to the client: it learns of it from FLAGS before any FETCH that shows it.
  for (const PendingFlags& p : out.changed) {
    if (Error e = coverKeywords(w, p.new_flags)) return e;
  }

  // With CONDSTORE in use every FETCH of a STORE carries the new modification sequence.
  const bool with_modseq =
      options.UnchangedSince != 0 || IsCondstoreEnabled(conn_id_) || IsQresyncEnabled(conn_id_);
  if (!flags.Silent) {
    for (const PendingFlags& p : out.changed) {
      auto r = w.CreateMessage(p.msg.seq);
      r->WriteUID(p.msg.uid);
      r->WriteFlags(displayFlags(p.msg.uid, p.new_flags));
      if (with_modseq) r->WriteModSeq(static_cast<uint64_t>(out.modseq));
      (void)r->Close();
    }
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
