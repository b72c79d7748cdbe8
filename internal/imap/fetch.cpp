// FETCH and UID FETCH: the chosen messages' rows in UID batches (only the columns the items
// need) with their flags in one statement per batch, one response streamed per message, and
// the message file opened only when a body section is asked for. A body section is sent
// from the file in chunks of kSectionChunk bytes (locateBodySection finds its range), so a
// client that reads slowly holds one chunk of the server's memory, not the message.
// Envelope and body structure come from the row, where they were stored with the message (a
// row stored before they were kept gets them from its file once, and keeps them).
//
// A body section without PEEK (BODY[...], RFC822, RFC822.TEXT) first sets \Seen, as STORE
// +FLAGS.SILENT (\Seen) does, on the chosen messages that lack it, unless the mailbox was
// opened read-only; each message that gained it shows its new FLAGS in its response. So
// does BINARY[...] without PEEK.
#include <algorithm>
#include <set>

#include "imapproto/imapserver/fetch_writer.h"
#include "internal/imap/binary_section.h"
#include "internal/imap/body_section.h"
#include "internal/imap/envelope.h"
#include "internal/imap/flags.h"
#include "internal/imap/message_rows.h"
#include "internal/imap/qresync.h"
#include "internal/imap/read_scope.h"
#include "internal/mailboxtx/message_ops.h"
#include "internal/search/header_texts.h"
#include "internal/search/message_structure.h"
#include "internal/storage/storage.h"

namespace tavro::imap {
namespace {

constexpr size_t kFetchBatch = 500;
// The bytes of a body section read from the file at a time.
constexpr size_t kSectionChunk = 64 * 1024;
// Messages per flag read when FLAGS is all a FETCH reads from the database: a flag row is a
// few dozen bytes, and each statement is a round trip that a FETCH 1:* repeats.
constexpr size_t kFlagsOnlyBatch = 5000;

bool wantsBinary(const imapproto::FetchOptions& o) {
  return !o.BinarySection.empty() || !o.BinarySectionSize.empty();
}

unsigned fetchColumns(const imapproto::FetchOptions& o) {
  unsigned cols = 0;
  if (o.RFC822Size) cols |= kColSize;
  if (o.InternalDate) cols |= kColReceivedAt;
  if (o.Envelope) cols |= kColEnvelope | kColStorageLocation;
  if (o.BodyStructure) cols |= kColBodyStructure | kColStorageLocation;
  if (!o.BodySection.empty() || wantsBinary(o)) cols |= kColStorageLocation;
  if (o.ModSeq) cols |= kColModseq;
  return cols;
}

bool setsSeen(const imapproto::FetchOptions& o) {
  return std::any_of(o.BodySection.begin(), o.BodySection.end(),
                     [](const imapproto::FetchItemBodySection& s) { return !s.Peek; }) ||
         std::any_of(o.BinarySection.begin(), o.BinarySection.end(),
                     [](const imapproto::FetchItemBinarySection& s) { return !s.Peek; });
}

// Envelope and body structure of one row: decoded from their columns, else computed from
// the message file and written back to the row.
struct RowStructure {
  imapproto::Envelope envelope;
  std::shared_ptr<imapproto::BodyStructure> body;
};

RowStructure rowStructure(const Context& ctx, const ent::Client& db, const Uuid& mailbox_id,
                          const MessageRow& row, const imapproto::FetchOptions& o,
                          const std::function<std::optional<std::string_view>()>& file,
                          const LogEntry& log) {
  RowStructure out;
  bool stored = true;
  if (o.Envelope) {
    auto env = search::DecodeEnvelope(row.envelope);
    stored = stored && env;
    if (env) out.envelope = std::move(*env);
  }
  if (o.BodyStructure) {
    auto body = search::DecodeBodyStructure(row.body_structure);
    stored = stored && body;
    if (body) out.body = std::move(*body);
  }
  if (stored) return out;
  const std::optional<std::string_view> raw = file();
  if (!raw) {
    // Without the file, those of an empty message: the response still has the items.
    out.body = search::BodyStructureOf("");
    return out;
  }
  auto parsed = mail::ParseMessage(*raw);
  out.envelope = parsed ? search::EnvelopeOf(parsed->header) : imapproto::Envelope();
  out.body = search::BodyStructureOf(*raw);
  // The whole header goes with them: a row with an envelope has it (what SEARCH relies on).
  const auto headers = parsed ? search::HeaderMap(parsed->header)
                              : std::map<std::string, std::vector<std::string>>();
  Error saved = mailboxtx::SaveStructure(
      ctx, db, mailbox_id, row.uid,
      {.envelope = search::EncodeEnvelope(out.envelope),
       .body_structure = search::EncodeBodyStructure(*out.body),
       .headers = headers,
       .search_subject = search::SearchColumnText(headers, "subject", false),
       .search_from = search::SearchColumnText(headers, "from", true)});
  if (saved) log.Warn("Failed to store message structure", {utils::Err(saved)});
  return out;
}

// Sets \Seen on the chosen messages that lack it, through STORE +FLAGS.SILENT, so that the
// change takes a modification sequence and reaches the other sessions as a STORE's does;
// gives the UIDs that gained it.
Result<std::set<imapproto::UID>> markSeen(PostgresSession& session, imapserver::FetchWriter& w,
                                          const Context& ctx, const ReadScope& rs,
                                          std::span<const ViewMessage> chosen) {
  std::set<imapproto::UID> unseen;
  std::vector<ViewMessage> lacking;  // ascending, as chosen is
  for (size_t i = 0; i < chosen.size(); i += kFetchBatch) {
    std::span<const ViewMessage> batch =
        chosen.subspan(i, std::min(kFetchBatch, chosen.size() - i));
    auto flags = ReadFlags(ctx, *rs.db, rs.mailbox->ID, UIDList(batch));
    if (!flags) return Fail(flags.error());
    for (const ViewMessage& m : batch) {
      if (flags->Has(m.uid, kFlagSeen)) continue;
      unseen.insert(m.uid);
      lacking.push_back(m);
    }
  }
  if (unseen.empty()) return unseen;
  imapproto::UIDSet set;
  for (imapproto::UID uid : unseen) set.AddNum(uid);
  imapproto::StoreFlags add{
      .Op = imapproto::StoreFlagsOp::kAdd, .Silent = true, .Flags = {std::string(kFlagSeen)}};
  // The FETCH answers each of them, with its new modseq under CONDSTORE. They were resolved
  // through the view this command's read scope holds: the STORE does not take it again (a
  // second shared hold of the view behind a waiting writer would wait for ever).
  if (Error e = session.storeFlags(w, set, &lacking, add, imapproto::StoreOptions{}, false)) {
    return Fail(e);
  }
  return unseen;
}

// The message's flags as the table read them; nullopt when it did not find the message.
std::optional<std::span<const std::string>> flagsOf(const FlagTable& flags, imapproto::UID uid) {
  if (!flags.Holds(uid)) return std::nullopt;
  return flags.Of(uid);
}

// Ends a started response on a failure that ends the command: its writer is closed first,
// which releases the connection's response lock.
Error abandon(std::unique_ptr<imapserver::FetchResponseWriter>& w, Error cause) {
  (void)w->Close();
  return cause;
}

}  // namespace

Error PostgresSession::Fetch(imapserver::FetchWriter& w, const imapproto::NumSet& numbers,
                             const imapproto::FetchOptions& options) {
  OpContext op = opCtx();
  const Context& ctx = op.ctx();
  auto scope = OpenReadScope(ctx, *this);
  if (!scope) return scope.error();
  const ReadScope& rs = **scope;

  // (CHANGEDSINCE n VANISHED): the removals since n come before the changed messages.
  if (options.Vanished && numbers.IsUIDSet()) {
    if (Error e = WriteVanishedSince(ctx, *rs.db, rs.mailbox->ID, rs.view, *numbers.AsUIDSet(),
                                     options.ChangedSince, w)) {
      return e;
    }
  }

  std::vector<ViewMessage> chosen = rs.view.Resolve(numbers);
  if (chosen.empty()) return Error();

  std::set<imapproto::UID> gained_seen;
  if (setsSeen(options) && !selectedReadOnly()) {
    auto seen = markSeen(*this, w, ctx, rs, chosen);
    if (!seen) return seen.error();
    gained_seen = std::move(*seen);
  }
  const bool want_flags = options.Flags || !gained_seen.empty();

  const unsigned cols = fetchColumns(options);
  // Messages of the client's view that another session removed meanwhile: no response, or
  // a response whose body sections are NIL (the file went after the row was read). Either
  // way the completion says so.
  size_t answered = 0;
  std::vector<int64_t> file_gone;
  std::vector<char> chunk;  // the one buffer a section's bytes pass through
  // The messages whose current flags a batch showed, with the modification sequence they
  // stood at: what the tracker queued of them before is older, and the client must not be
  // shown it after this (the flags would go back).
  const std::shared_ptr<imapserver::SessionTracker> tracker = sessionTrackerSnapshot();
  std::vector<imapserver::SessionTracker::Shown> shown;
  auto supersede = [&] {
    if (tracker && !shown.empty()) tracker->SupersedeShownFlags(shown);
    shown.clear();
  };
  // `flags`: the message's stored flags as read, nullopt when the read did not find it;
  // `flags_at`: the modification sequence they stood at (0 when unknown).
  auto respond = [&](const MessageRow& row, const ViewMessage& msg,
                     std::optional<std::span<const std::string>> flags,
                     uint64_t flags_at) -> Error {
    // Removed by another session between the reads: no response rather than empty flags.
    if (options.Flags && !flags) return Error();
    ++answered;
    auto rw = w.CreateMessage(msg.seq);
    rw->WriteUID(row.uid);
    if (options.Flags || gained_seen.contains(row.uid)) {
      auto stored = flags.value_or(std::span<const std::string>());
      rw->WriteFlags(displayFlags(row.uid, std::vector<std::string>(stored.begin(), stored.end())));
      shown.push_back({row.uid, flags_at});
    }
    if (options.RFC822Size) rw->WriteRFC822Size(row.size);
    if (options.InternalDate) rw->WriteInternalDate(imapproto::Time(row.received_at));
    if (options.ModSeq) rw->WriteModSeq(static_cast<uint64_t>(std::max<int64_t>(row.modseq, 0)));
    // The file, opened at most once for every item of the message that needs it.
    std::optional<Result<std::unique_ptr<storage::File>>> opened;
    auto file = [&]() -> const Result<std::unique_ptr<storage::File>>& {
      if (!opened) {
        opened = Fail(Error::New("no storage"));
        if (backend() != nullptr && backend()->storage()) {
          opened = backend()->storage()->Open(row.storage_location);
        }
      }
      return *opened;
    };
    if (options.Envelope || options.BodyStructure) {
      RowStructure st = rowStructure(
          ctx, *rs.db, rs.mailbox->ID, row, options,
          [&]() -> std::optional<std::string_view> {
            const auto& f = file();
            auto view = f ? (*f)->View() : Result<std::string_view>(Fail(f.error()));
            if (view) return *view;
            logger().Warn("Failed to read message file", {utils::Err(view.error())});
            return std::nullopt;
          },
          logger());
      if (opened && *opened) (**opened)->Unmap();
      if (options.Envelope) rw->WriteEnvelope(&st.envelope);
      if (options.BodyStructure) rw->WriteBodyStructure(*st.body);
    }
    for (const imapproto::FetchItemBodySection& item : options.BodySection) {
      const Result<std::unique_ptr<storage::File>>& f = file();
      if (!f) {
        if (!storage::IsNotExist(f.error())) {
          logger().Warn("Failed to fetch body section", {utils::Err(f.error())});
          return abandon(rw, Wrapf(f.error(), "failed to read message UID {}", row.uid));
        }
        if (file_gone.empty() || file_gone.back() != row.uid) file_gone.push_back(row.uid);
        rw->WriteBodySectionNIL(item);
        continue;
      }
      auto located = locateBodySection(**f, item);
      if (!located) {
        logger().Warn("Failed to fetch body section", {utils::Err(located.error())});
        return abandon(rw, Wrapf(located.error(), "failed to read message UID {}", row.uid));
      }
      if (!*located) {
        // A part the message does not have (BODY[4] of two parts).
        rw->WriteBodySectionNIL(item);
        continue;
      }
      SectionReader section(**f, std::move(**located));
      auto lit = rw->WriteBodySection(item, section.Size());
      if (chunk.empty()) chunk.resize(kSectionChunk);
      for (;;) {
        auto n = section.Read(chunk.data(), chunk.size());
        if (!n) {
          // The literal cannot be completed: closing it short ends the connection.
          logger().Warn("Failed to fetch body section", {utils::Err(n.error())});
          (void)lit->Close();
          return abandon(rw, Wrapf(n.error(), "failed to read message UID {}", row.uid));
        }
        if (*n == 0) break;
        if (Error e = lit->Write(std::string_view(chunk.data(), *n))) return abandon(rw, e);
      }
      if (Error e = lit->Close()) return abandon(rw, e);
    }
    if (wantsBinary(options)) {
      // Decoding parses the message: it reads the file's mapping, whose pages are the page
      // cache's, and drops it before the next message.
      const Result<std::unique_ptr<storage::File>>& f = file();
      Result<std::string_view> bytes = f ? (*f)->View() : Result<std::string_view>(Fail(f.error()));
      if (!bytes && !storage::IsNotExist(bytes.error())) {
        logger().Warn("Failed to fetch binary section", {utils::Err(bytes.error())});
        return abandon(rw, Wrapf(bytes.error(), "failed to read message UID {}", row.uid));
      }
      if (!bytes && (file_gone.empty() || file_gone.back() != row.uid)) {
        file_gone.push_back(row.uid);
      }
      Error written = writeBinaryItems(*rw, options, bytes ? &*bytes : nullptr);
      if (f) (*f)->Unmap();
      if (written) return abandon(rw, written);
    }
    return rw->Close();
  };

  auto batchFlags = [&](std::span<const ViewMessage> batch) -> Result<FlagTable> {
    if (!want_flags) return FlagTable();
    // A run of neighbouring messages (1:* and the like) is one UID range, which the database
    // answers from the index without the list of UIDs.
    auto ranges = UIDRanges(batch);
    auto flags = ranges.size() == 1 ? ReadFlagsInRange(ctx, *rs.db, rs.mailbox->ID, ranges[0].Start,
                                                       ranges[0].Stop)
                                    : ReadFlags(ctx, *rs.db, rs.mailbox->ID, UIDList(batch));
    if (!flags) {
      return Fail(Wrapf(flags.error(), "failed to read flags for UID {}", batch.front().uid));
    }
    return flags;
  };

  // The completion: NO [EXPUNGEISSUED] when a message the client asked for by number was
  // removed by another session (it learns of the removal at its next command that allows
  // it). UID FETCH passes over a UID that no longer exists without an error, as it does for
  // any UID that names no message: a syncing client asks by UID and takes a NO for failure.
  auto outcome = [&]() -> Error {
    bool gone = options.ChangedSince == 0 && answered < chosen.size();
    if (!file_gone.empty()) {
      // A file that is missing while its row is still there is the store's fault.
      auto still = ReadFlags(ctx, *rs.db, rs.mailbox->ID, file_gone);
      if (!still) return still.error();
      for (int64_t uid : file_gone) {
        if (still->Holds(static_cast<imapproto::UID>(uid))) {
          return Errorf("message file of UID {} is missing", uid);
        }
      }
      gone = true;
    }
    if (!gone || numbers.IsUIDSet()) return Error();
    return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                   imapproto::kResponseCodeExpungeIssued,
                                   "Some of the requested messages no longer exist");
  };

  // FLAGS (with UID) alone: the flag read names every message that still exists, so it is
  // the only read, in large batches; for a large mailbox the flags kept with its UIDs,
  // brought forward to now in one statement, answer instead.
  if (cols == 0 && options.Flags && options.ChangedSince == 0) {
    auto kept = rs.Kept(ctx);
    if (!kept) return Wrap(kept.error(), "failed to read flags");
    MessageRow row;
    for (size_t i = 0; i < chosen.size(); i += kFlagsOnlyBatch) {
      std::span<const ViewMessage> batch(chosen.data() + i,
                                         std::min(kFlagsOnlyBatch, chosen.size() - i));
      if (*kept) {
        std::vector<std::optional<std::span<const std::string>>> found;
        found.reserve(batch.size());
        std::set<const std::string*> lists;  // each list the batch shows, once
        std::vector<std::string> names;
        for (const ViewMessage& m : batch) {
          found.push_back((*kept)->FlagsOf(m.uid));
          if (found.back() && lists.insert(found.back()->data()).second) {
            names.insert(names.end(), found.back()->begin(), found.back()->end());
          }
        }
        if (Error e = coverKeywords(w, names)) return e;
        // The kept flags stand at the snapshot's modification sequence.
        const auto at = static_cast<uint64_t>(std::max<int64_t>((*kept)->highest_modseq, 0));
        for (size_t j = 0; j < batch.size(); ++j) {
          row.uid = batch[j].uid;
          if (Error e = respond(row, batch[j], found[j], at)) return e;
        }
        supersede();
        continue;
      }
      auto flags = batchFlags(batch);
      if (!flags) return flags.error();
      if (Error e = coverKeywords(w, *flags)) return e;
      for (const ViewMessage& m : batch) {
        row.uid = m.uid;
        if (Error e = respond(row, m, flagsOf(*flags, m.uid), flags->ModSeqOf(m.uid))) return e;
      }
      supersede();
    }
    return outcome();
  }

  // Otherwise the rows are read even for UID alone: a message of the view that another
  // session removed (its client not told yet) has no row and gets no response.
  const std::vector<int64_t> uids = UIDList(chosen);
  RowSelection sel{.mailbox_id = rs.mailbox->ID,
                   .uids = &uids,
                   .modseq_above = static_cast<int64_t>(options.ChangedSince),
                   .batch_size = kFetchBatch};
  size_t next = 0;  // rows come ascending, as chosen is: walk both together
  Error walked =
      ForEachRowBatch(ctx, *rs.db, sel, cols, [&](std::vector<MessageRow>& rows) -> Error {
        std::vector<ViewMessage> batch;
        batch.reserve(rows.size());
        for (const MessageRow& row : rows) {
          while (next < chosen.size() && chosen[next].uid < row.uid) ++next;
          if (next < chosen.size() && chosen[next].uid == row.uid) batch.push_back(chosen[next]);
        }
        if (batch.empty()) return Error();
        auto flags = batchFlags(batch);
        if (!flags) return flags.error();
        if (Error e = coverKeywords(w, *flags)) return e;
        size_t k = 0;
        for (const MessageRow& row : rows) {
          if (k < batch.size() && batch[k].uid == row.uid) {
            if (Error e =
                    respond(row, batch[k++], flagsOf(*flags, row.uid), flags->ModSeqOf(row.uid))) {
              return e;
            }
          }
        }
        supersede();
        return Error();
      });
  if (walked) return walked;
  return outcome();
}

}  // namespace tavro::imap
