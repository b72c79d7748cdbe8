// THREAD and UID THREAD: the SEARCH program filters, the threading of thread_build.h builds
// the trees over the identifier, reference, subject and date columns, and the numbers are
// the UIDs or the client's sequence numbers counted over the whole mailbox.
#include "internal/imap/read_scope.h"
#include "internal/imap/thread_build.h"

namespace tavro::imap {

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
  Error e = ForEachMatch(
      op.ctx(), rs.Match(*this), program, kColIdentifiers | kColReferences | kColSubject | kColDate,
      [&](MessageRow& row, const ViewMessage& /*m*/) {
        messages.push_back(ThreadableMessage{.uid = row.uid,
                                             .message_id = std::move(row.message_id),
                                             .subject = std::move(row.subject),
                                             .in_reply_to = std::move(row.in_reply_to),
                                             .references = std::move(row.references),
                                             .date = row.date});
      });
  if (e) return Fail(e);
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
