// THREAD and UID THREAD: the SEARCH program filters, the threading of thread_build.h builds
// the trees over the identifier, reference, subject and date columns, and the numbers are
// the UIDs or the client's sequence numbers counted over the whole mailbox.
#include "internal/imap/backend.h"
#include "internal/imap/order_key_cache.h"
#include "internal/imap/read_scope.h"
#include "internal/imap/thread_build.h"
#include "internal/mailboxtx/order_keys.h"

namespace tavro::imap {
namespace {

// The matching messages in UID order. A program that reads no column is answered without
// reading rows, and then only the threading keys of its matches are read (the identifiers
// only for REFERENCES); otherwise the keys come with the rows the program reads.
Error threadable(const Context& ctx, const PostgresSession& session, const ReadScope& rs,
                 const PreparedCriteria& program, bool references,
                 std::vector<ThreadableMessage>& out) {
  const MatchScope match = rs.Match(session);
  if (CriteriaColumns(program) == 0) {
    std::vector<int64_t> uids;
    Error e = ForEachMatch(ctx, match, program, 0,
                           [&](MessageRow& row, const ViewMessage&) { uids.push_back(row.uid); });
    if (e) return e;
    out.reserve(uids.size());
    // A large mailbox's keys kept in memory (with the subject as stored, which both
    // algorithms read), those missing read and kept.
    auto now = rs.Kept(ctx);
    if (!now) return now.error();
    if (*now) {
      auto found = session.backend()->orderKeys().Find(ctx, *rs.db, rs.mailbox->ID, **now, uids,
                                                       /*threading=*/true);
      if (!found) return found.error();
      if (*found && (*found)->threading) {
        for (const OrderKeyCache::Keys* k : (*found)->keys) {
          out.push_back(ThreadableMessage{.uid = k->uid,
                                          .message_id = k->message_id,
                                          .subject = k->subject,
                                          .in_reply_to = k->in_reply_to,
                                          .references = k->references,
                                          .date = k->date});
        }
        return Error();
      }
    }
    const unsigned cols = mailboxtx::kOrderDate | mailboxtx::kOrderSubject |
                          (references ? unsigned{mailboxtx::kOrderThreading} : 0U);
    return mailboxtx::ForEachOrderKeys(
        ctx, *rs.db, rs.mailbox->ID, uids, cols,
        [&](std::vector<mailboxtx::OrderKeys>& page) -> Error {
          for (mailboxtx::OrderKeys& k : page) {
            out.push_back(ThreadableMessage{.uid = static_cast<imapproto::UID>(k.uid),
                                            .message_id = std::move(k.message_id),
                                            .subject = std::move(k.subject),
                                            .in_reply_to = std::move(k.in_reply_to),
                                            .references = std::move(k.references),
                                            .date = k.date});
          }
          return Error();
        });
  }
  return ForEachMatch(ctx, match, program,
                      kColIdentifiers | kColReferences | kColSubject | kColDate,
                      [&](MessageRow& row, const ViewMessage& /*m*/) {
                        out.push_back(ThreadableMessage{.uid = row.uid,
                                                        .message_id = std::move(row.message_id),
                                                        .subject = std::move(row.subject),
                                                        .in_reply_to = std::move(row.in_reply_to),
                                                        .references = std::move(row.references),
                                                        .date = row.date});
                      });
}

}  // namespace

Result<imapproto::ThreadData> PostgresSession::Thread(imapserver::NumKind kind,
                                                      const imapproto::ThreadAlgorithm& algorithm,
                                                      const std::string&,
                                                      const imapproto::SearchCriteria& criteria) {
  OpContext op = opCtx();
  if (algorithm != "REFERENCES" && algorithm != "ORDEREDSUBJECT") {
    return Fail(Errorf("unsupported threading algorithm: {}", algorithm));
  }
  auto scope = OpenReadScope(op.ctx(), *this);
  if (!scope) return Fail(scope.error());
  const ReadScope& rs = **scope;
  const PreparedCriteria program = PrepareCriteria(criteria, rs.view);
  const bool by_uid = kind == imapserver::NumKind::kUID;
  std::vector<ThreadableMessage> messages;
  if (Error e = threadable(op.ctx(), *this, rs, program, algorithm == "REFERENCES", messages)) {
    return Fail(e);
  }
  imapproto::ThreadData data = algorithm == "REFERENCES"
                                   ? ThreadReferencesAlgorithm(messages, Now())
                                   : ThreadOrderedSubjectAlgorithm(messages, Now());
  if (!by_uid) {
    RenumberThreads(data.Threads, [&](uint32_t uid) {
      uint32_t seq = rs.view.SeqOfUID(uid);
      return seq == 0 ? uid : seq;
    });
  }
  return data;
}

}  // namespace tavro::imap
