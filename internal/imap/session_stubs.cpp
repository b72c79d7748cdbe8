// Temporary definitions of the operations whose families are not built yet. Each answers
// "not implemented"; a family deletes its stubs when it defines the operation in its file.
#include "internal/imap/session.h"

namespace tavro::imap {
namespace {
Error notImplemented() { return Error::New("not implemented"); }
}  // namespace

// ---- message reads (h22) ----
Error PostgresSession::Fetch(imapserver::FetchWriter&, const imapproto::NumSet&,
                             const imapproto::FetchOptions&) {
  return notImplemented();
}
Result<imapproto::SearchData> PostgresSession::Search(imapserver::NumKind,
                                                      const imapproto::SearchCriteria&,
                                                      const imapproto::SearchOptions&) {
  return Fail(notImplemented());
}
Result<imapproto::SortData> PostgresSession::Sort(imapserver::NumKind,
                                                  const std::vector<imapproto::SortCriterion>&,
                                                  const std::string&,
                                                  const imapproto::SearchCriteria&,
                                                  const imapproto::SortOptions&) {
  return Fail(notImplemented());
}
Result<imapproto::ThreadData> PostgresSession::Thread(imapserver::NumKind,
                                                      const imapproto::ThreadAlgorithm&,
                                                      const std::string&,
                                                      const imapproto::SearchCriteria&) {
  return Fail(notImplemented());
}

}  // namespace tavro::imap
