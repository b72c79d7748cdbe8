// FETCH and UID FETCH: the chosen messages' rows in UID batches (only the columns the items
// need) with their flags in one statement per batch, one response streamed per message, and
// the message file read only when a body section is asked for. FETCH changes nothing: a
// BODY[...] without PEEK does not set \Seen.
#include <algorithm>

#include "imapproto/imapserver/fetch_writer.h"
#include "internal/imap/body_section.h"
#include "internal/imap/envelope.h"
#include "internal/imap/message_rows.h"
#include "internal/imap/read_scope.h"
#include "internal/storage/storage.h"

namespace tavro::imap {
namespace {

constexpr size_t kFetchBatch = 500;

unsigned fetchColumns(const imapproto::FetchOptions& o) {
  unsigned cols = 0;
  if (o.RFC822Size) cols |= kColSize;
  if (o.InternalDate) cols |= kColReceivedAt;
  if (o.Envelope) cols |= kEnvelopeColumns;
  if (!o.BodySection.empty()) cols |= kColStorageLocation;
  return cols;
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

  // Messages the client has not been told of yet have no number it could read.
  std::vector<ViewMessage> chosen = rs.view.Resolve(numbers);
  std::erase_if(chosen, [](const ViewMessage& m) { return m.client_seq == 0; });
  if (chosen.empty()) return Error();

  const unsigned cols = fetchColumns(options);
  auto respond = [&](const MessageRow& row, const ViewMessage& msg,
                     const FlagTable& flags) -> Error {
    // Removed by another session between the reads: no response rather than empty flags.
    if (options.Flags && !flags.Holds(row.uid)) return Error();
    auto rw = w.CreateMessage(msg.client_seq);
    rw->WriteUID(row.uid);
    if (options.Flags) {
      auto stored = flags.Of(row.uid);
      rw->WriteFlags(displayFlags(row.uid, std::vector<std::string>(stored.begin(), stored.end())));
    }
    if (options.RFC822Size) rw->WriteRFC822Size(row.size);
    if (options.InternalDate) rw->WriteInternalDate(imapproto::Time(row.received_at));
    if (options.Envelope) {
      imapproto::Envelope env = buildEnvelope(row);
      rw->WriteEnvelope(&env);
    }
    if (!options.BodySection.empty()) {
      // One read of the file serves every section of the message.
      Result<std::string> raw = Fail(Error::New("no storage"));
      if (backend() != nullptr && backend()->storage()) {
        raw = backend()->storage()->Get(row.storage_location);
      }
      for (const imapproto::FetchItemBodySection& item : options.BodySection) {
        std::string buffer;
        Result<std::string_view> data = raw ? extractBodySection(*raw, item, buffer)
                                            : Result<std::string_view>(Fail(raw.error()));
        if (!data) {
          logger().Warn("Failed to fetch body section", {utils::Err(data.error())});
          continue;
        }
        auto lit = rw->WriteBodySection(item, static_cast<int64_t>(data->size()));
        if (Error e = lit->Write(*data)) return abandon(rw, e);
        if (Error e = lit->Close()) return abandon(rw, e);
      }
    }
    return rw->Close();
  };

  auto batchFlags = [&](std::span<const ViewMessage> batch) -> Result<FlagTable> {
    if (!options.Flags) return FlagTable();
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

  // The rows are read even for UID and FLAGS alone: a message of the view that another
  // session removed (its client not told yet) has no row and gets no response.
  const std::vector<int64_t> uids = UIDList(chosen);
  RowSelection sel{.mailbox_id = rs.mailbox->ID,
                   .uids = &uids,
                   .modseq_above = static_cast<int64_t>(options.ChangedSince),
                   .batch_size = kFetchBatch};
  size_t next = 0;  // rows come ascending, as chosen is: walk both together
  return ForEachRowBatch(ctx, *rs.db, sel, cols, [&](std::vector<MessageRow>& rows) -> Error {
    std::vector<ViewMessage> batch;
    batch.reserve(rows.size());
    for (const MessageRow& row : rows) {
      while (next < chosen.size() && chosen[next].uid < row.uid) ++next;
      if (next < chosen.size() && chosen[next].uid == row.uid) batch.push_back(chosen[next]);
    }
    if (batch.empty()) return Error();
    auto flags = batchFlags(batch);
    if (!flags) return flags.error();
    size_t k = 0;
    for (const MessageRow& row : rows) {
      if (k < batch.size() && batch[k].uid == row.uid) {
        if (Error e = respond(row, batch[k++], *flags)) return e;
      }
    }
    return Error();
  });
}

}  // namespace tavro::imap
