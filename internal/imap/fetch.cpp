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

// One FETCH over the chosen messages of the view: one response per message, the flags of
// each batch in one statement, and the completion that tells of messages that went.
class FetchRun {
 public:
  FetchRun(PostgresSession& session, imapserver::FetchWriter& w, const Context& ctx,
           const ReadScope& rs, const imapproto::NumSet& numbers,
           const imapproto::FetchOptions& options, std::vector<ViewMessage> chosen,
           std::set<imapproto::UID> gained_seen)
      : session_(session),
        w_(w),
        ctx_(ctx),
        rs_(rs),
        numbers_(numbers),
        options_(options),
        chosen_(std::move(chosen)),
        gained_seen_(std::move(gained_seen)),
        want_flags_(options.Flags || !gained_seen_.empty()),
        tracker_(session.sessionTrackerSnapshot()) {}

  Error Run() {
    // FLAGS (with UID) alone: the flag read names every message that still exists, so it is
    // the only read.
    Error e = fetchColumns(options_) == 0 && options_.Flags && options_.ChangedSince == 0
                  ? flagsOnly()
                  : byRows();
    if (e) return e;
    return outcome();
  }

 private:
  using OpenedFile = Result<std::unique_ptr<storage::File>>;

  const LogEntry& log() const { return session_.logger(); }

  // The messages whose current flags a batch showed, with the modification sequence they
  // stood at: what the tracker queued of them before is older, and the client must not be
  // shown it after this (the flags would go back).
  void supersede() {
    if (tracker_ && !shown_.empty()) tracker_->SupersedeShownFlags(shown_);
    shown_.clear();
  }

  void noteFileGone(imapproto::UID uid) {
    if (file_gone_.empty() || file_gone_.back() != uid) file_gone_.push_back(uid);
  }

  // One message's response. `flags`: its stored flags as read, nullopt when the read did
  // not find it; `flags_at`: the modification sequence they stood at (0 when unknown).
  Error respond(const MessageRow& row, const ViewMessage& msg,
                std::optional<std::span<const std::string>> flags, uint64_t flags_at) {
    // Removed by another session between the reads: no response rather than empty flags.
    if (options_.Flags && !flags) return Error();
    ++answered_;
    auto rw = w_.CreateMessage(msg.seq);
    rw->WriteUID(row.uid);
    if (options_.Flags || gained_seen_.contains(row.uid)) {
      auto stored = flags.value_or(std::span<const std::string>());
      rw->WriteFlags(
          session_.displayFlags(row.uid, std::vector<std::string>(stored.begin(), stored.end())));
      shown_.push_back({row.uid, flags_at});
    }
    if (options_.RFC822Size) rw->WriteRFC822Size(row.size);
    if (options_.InternalDate) rw->WriteInternalDate(imapproto::Time(row.received_at));
    if (options_.ModSeq) {
      // The flags were read after the row: shown with them, the modification sequence is
      // the one they stood at, so that a client never holds newer flags under an older one.
      const auto modseq = static_cast<uint64_t>(std::max<int64_t>(row.modseq, 0));
      rw->WriteModSeq(flags ? std::max(modseq, flags_at) : modseq);
    }
    // The file, opened at most once for every item of the message that needs it.
    std::optional<OpenedFile> opened;
    auto file = [&]() -> const OpenedFile& {
      if (!opened) {
        opened = Fail(Error::New("no storage"));
        if (session_.backend() != nullptr && session_.backend()->storage()) {
          opened = session_.backend()->storage()->Open(row.storage_location);
        }
      }
      return *opened;
    };
    if (options_.Envelope || options_.BodyStructure) writeStructure(*rw, row, file, opened);
    if (Error e = writeBodySections(rw, row, file)) return e;
    if (wantsBinary(options_)) {
      if (Error e = writeBinary(rw, row, file())) return e;
    }
    return rw->Close();
  }

  // ENVELOPE and BODYSTRUCTURE, from the row or else from the file.
  template <class OpenFile>
  void writeStructure(imapserver::FetchResponseWriter& rw, const MessageRow& row, OpenFile& file,
                      std::optional<OpenedFile>& opened) {
    RowStructure st = rowStructure(
        ctx_, *rs_.db, rs_.mailbox->ID, row, options_,
        [&]() -> std::optional<std::string_view> {
          const auto& f = file();
          auto view = f ? (*f)->View() : Result<std::string_view>(Fail(f.error()));
          if (view) return *view;
          log().Warn("Failed to read message file", {utils::Err(view.error())});
          return std::nullopt;
        },
        log());
    if (opened && *opened) (**opened)->Unmap();
    if (options_.Envelope) rw.WriteEnvelope(&st.envelope);
    if (options_.BodyStructure) rw.WriteBodyStructure(*st.body);
  }

  // The body sections, each sent from the file in chunks; NIL for a part the message does
  // not have and for a file that went with its message.
  template <class OpenFile>
  Error writeBodySections(std::unique_ptr<imapserver::FetchResponseWriter>& rw,
                          const MessageRow& row, OpenFile& file) {
    for (const imapproto::FetchItemBodySection& item : options_.BodySection) {
      const OpenedFile& f = file();
      if (!f) {
        if (!storage::IsNotExist(f.error())) {
          log().Warn("Failed to fetch body section", {utils::Err(f.error())});
          return abandon(rw, Wrapf(f.error(), "failed to read message UID {}", row.uid));
        }
        noteFileGone(row.uid);
        rw->WriteBodySectionNIL(item);
        continue;
      }
      auto located = locateBodySection(**f, item);
      if (!located) {
        log().Warn("Failed to fetch body section", {utils::Err(located.error())});
        return abandon(rw, Wrapf(located.error(), "failed to read message UID {}", row.uid));
      }
      if (!*located) {
        // A part the message does not have (BODY[4] of two parts).
        rw->WriteBodySectionNIL(item);
        continue;
      }
      if (Error e = sendSection(rw, row, item, SectionReader(**f, std::move(**located)))) {
        return e;
      }
    }
    return Error();
  }

  // One located section's literal, through the one chunk buffer.
  Error sendSection(std::unique_ptr<imapserver::FetchResponseWriter>& rw, const MessageRow& row,
                    const imapproto::FetchItemBodySection& item, SectionReader section) {
    auto lit = rw->WriteBodySection(item, section.Size());
    if (chunk_.empty()) chunk_.resize(kSectionChunk);
    for (;;) {
      auto n = section.Read(chunk_.data(), chunk_.size());
      if (!n) {
        // The literal cannot be completed: closing it short ends the connection.
        log().Warn("Failed to fetch body section", {utils::Err(n.error())});
        (void)lit->Close();
        return abandon(rw, Wrapf(n.error(), "failed to read message UID {}", row.uid));
      }
      if (*n == 0) break;
      if (Error e = lit->Write(std::string_view(chunk_.data(), *n))) return abandon(rw, e);
    }
    if (Error e = lit->Close()) return abandon(rw, e);
    return Error();
  }

  // BINARY[...] and BINARY.SIZE[...]: decoding parses the message, from the file's mapping,
  // whose pages are the page cache's, and drops it before the next message.
  Error writeBinary(std::unique_ptr<imapserver::FetchResponseWriter>& rw, const MessageRow& row,
                    const OpenedFile& f) {
    Result<std::string_view> bytes = f ? (*f)->View() : Result<std::string_view>(Fail(f.error()));
    if (!bytes && !storage::IsNotExist(bytes.error())) {
      log().Warn("Failed to fetch binary section", {utils::Err(bytes.error())});
      return abandon(rw, Wrapf(bytes.error(), "failed to read message UID {}", row.uid));
    }
    if (!bytes) noteFileGone(row.uid);
    Error written = writeBinaryItems(*rw, options_, bytes ? &*bytes : nullptr);
    if (f) (*f)->Unmap();
    if (written) return abandon(rw, written);
    return Error();
  }

  // The flags of a batch of messages in one statement, when the responses show them.
  Result<FlagTable> batchFlags(std::span<const ViewMessage> batch) const {
    if (!want_flags_) return FlagTable();
    // A run of neighbouring messages (1:* and the like) is one UID range, which the database
    // answers from the index without the list of UIDs.
    auto ranges = UIDRanges(batch);
    auto flags = ranges.size() == 1 ? ReadFlagsInRange(ctx_, *rs_.db, rs_.mailbox->ID,
                                                       ranges[0].Start, ranges[0].Stop)
                                    : ReadFlags(ctx_, *rs_.db, rs_.mailbox->ID, UIDList(batch));
    if (!flags) {
      return Fail(Wrapf(flags.error(), "failed to read flags for UID {}", batch.front().uid));
    }
    return flags;
  }

  // FLAGS alone, in large batches; for a large mailbox the flags kept with its UIDs,
  // brought forward to now in one statement, answer instead.
  Error flagsOnly() {
    auto kept = rs_.Kept(ctx_);
    if (!kept) return Wrap(kept.error(), "failed to read flags");
    for (size_t i = 0; i < chosen_.size(); i += kFlagsOnlyBatch) {
      std::span<const ViewMessage> batch(chosen_.data() + i,
                                         std::min(kFlagsOnlyBatch, chosen_.size() - i));
      Error e = *kept ? keptFlagsBatch(**kept, batch) : readFlagsBatch(batch);
      if (e) return e;
      supersede();
    }
    return Error();
  }

  Error keptFlagsBatch(const UIDSnapshots::Snapshot& kept, std::span<const ViewMessage> batch) {
    std::vector<std::optional<std::span<const std::string>>> found;
    found.reserve(batch.size());
    std::set<const std::string*> lists;  // each list the batch shows, once
    std::vector<std::string> names;
    for (const ViewMessage& m : batch) {
      found.push_back(kept.FlagsOf(m.uid));
      if (found.back() && lists.insert(found.back()->data()).second) {
        names.insert(names.end(), found.back()->begin(), found.back()->end());
      }
    }
    if (Error e = session_.coverKeywords(w_, names)) return e;
    // The kept flags stand at the snapshot's modification sequence.
    const auto at = static_cast<uint64_t>(std::max<int64_t>(kept.highest_modseq, 0));
    MessageRow row;
    for (size_t j = 0; j < batch.size(); ++j) {
      row.uid = batch[j].uid;
      if (Error e = respond(row, batch[j], found[j], at)) return e;
    }
    return Error();
  }

  Error readFlagsBatch(std::span<const ViewMessage> batch) {
    auto flags = batchFlags(batch);
    if (!flags) return flags.error();
    if (Error e = session_.coverKeywords(w_, *flags)) return e;
    MessageRow row;
    for (const ViewMessage& m : batch) {
      row.uid = m.uid;
      if (Error e = respond(row, m, flagsOf(*flags, m.uid), flags->ModSeqOf(m.uid))) return e;
    }
    return Error();
  }

  // Otherwise the rows are read even for UID alone: a message of the view that another
  // session removed (its client not told yet) has no row and gets no response.
  Error byRows() {
    const std::vector<int64_t> uids = UIDList(chosen_);
    RowSelection sel{.mailbox_id = rs_.mailbox->ID,
                     .uids = &uids,
                     .modseq_above = static_cast<int64_t>(options_.ChangedSince),
                     .batch_size = kFetchBatch};
    size_t next = 0;  // rows come ascending, as chosen_ is: walk both together
    return ForEachRowBatch(ctx_, *rs_.db, sel, fetchColumns(options_),
                           [&](std::vector<MessageRow>& rows) { return rowBatch(rows, next); });
  }

  Error rowBatch(const std::vector<MessageRow>& rows, size_t& next) {
    std::vector<ViewMessage> batch;
    batch.reserve(rows.size());
    for (const MessageRow& row : rows) {
      while (next < chosen_.size() && chosen_[next].uid < row.uid) ++next;
      if (next < chosen_.size() && chosen_[next].uid == row.uid) batch.push_back(chosen_[next]);
    }
    if (batch.empty()) return Error();
    auto flags = batchFlags(batch);
    if (!flags) return flags.error();
    if (Error e = session_.coverKeywords(w_, *flags)) return e;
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
  }

  // Messages of the client's view that another session removed meanwhile got no response,
  // or one whose body sections are NIL (the file went after the row was read); the
  // completion says so: NO [EXPUNGEISSUED] when a message the client asked for by number
  // was removed (it learns of the removal at its next command that allows it). UID FETCH
  // passes over a UID that no longer exists without an error, as it does for any UID that
  // names no message: a syncing client asks by UID and takes a NO for failure.
  Error outcome() const {
    bool gone = options_.ChangedSince == 0 && answered_ < chosen_.size();
    if (!file_gone_.empty()) {
      // A file that is missing while its row is still there is the store's fault.
      auto still = ReadFlags(ctx_, *rs_.db, rs_.mailbox->ID, file_gone_);
      if (!still) return still.error();
      for (int64_t uid : file_gone_) {
        if (still->Holds(static_cast<imapproto::UID>(uid))) {
          return Errorf("message file of UID {} is missing", uid);
        }
      }
      gone = true;
    }
    if (!gone || numbers_.IsUIDSet()) return Error();
    return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                   imapproto::kResponseCodeExpungeIssued,
                                   "Some of the requested messages no longer exist");
  }

  PostgresSession& session_;
  imapserver::FetchWriter& w_;
  const Context& ctx_;
  const ReadScope& rs_;
  const imapproto::NumSet& numbers_;
  const imapproto::FetchOptions& options_;
  const std::vector<ViewMessage> chosen_;
  const std::set<imapproto::UID> gained_seen_;
  const bool want_flags_;
  const std::shared_ptr<imapserver::SessionTracker> tracker_;
  std::vector<imapserver::SessionTracker::Shown> shown_;
  size_t answered_ = 0;
  std::vector<int64_t> file_gone_;
  std::vector<char> chunk_;  // the one buffer a section's bytes pass through
};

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
  return FetchRun(*this, w, ctx, rs, numbers, options, std::move(chosen), std::move(gained_seen))
      .Run();
}

}  // namespace tavro::imap
