// Temporary definitions of the operations whose families are not built yet. Each answers
// "not implemented"; a family deletes its stubs when it defines the operation in its file.
#include "internal/imap/session.h"

namespace tavro::imap {
namespace {
Error notImplemented() { return Error::New("not implemented"); }
}  // namespace

// ---- mailbox management, ACL, METADATA, QUOTA (h20) ----
Error PostgresSession::Create(const std::string&, const imapproto::CreateOptions&) {
  return notImplemented();
}
Error PostgresSession::Delete(const std::string&) { return notImplemented(); }
Error PostgresSession::Rename(const std::string&, const std::string&,
                              const imapproto::RenameOptions&) {
  return notImplemented();
}
Error PostgresSession::Subscribe(const std::string&) { return notImplemented(); }
Error PostgresSession::Unsubscribe(const std::string&) { return notImplemented(); }
Error PostgresSession::List(imapserver::ListWriter&, const std::string&,
                            const std::vector<std::string>&, const imapproto::ListOptions&) {
  return notImplemented();
}
Result<imapproto::StatusData> PostgresSession::Status(const std::string&,
                                                      const imapproto::StatusOptions&) {
  return Fail(notImplemented());
}
Result<imapproto::GetACLData> PostgresSession::GetACL(const std::string&) {
  return Fail(notImplemented());
}
Error PostgresSession::SetACL(const std::string&, const imapproto::RightsIdentifier&,
                              imapproto::RightModification, const imapproto::RightSet&) {
  return notImplemented();
}
Error PostgresSession::DeleteACL(const std::string&, const imapproto::RightsIdentifier&) {
  return notImplemented();
}
Result<imapproto::ListRightsData> PostgresSession::ListRights(const std::string&,
                                                              const imapproto::RightsIdentifier&) {
  return Fail(notImplemented());
}
Result<imapproto::MyRightsData> PostgresSession::MyRights(const std::string&) {
  return Fail(notImplemented());
}
Result<imapserver::GetMetadataData> PostgresSession::GetMetadata(
    const std::string&, const std::vector<std::string>&, const imapserver::GetMetadataOptions&) {
  return Fail(notImplemented());
}
Error PostgresSession::SetMetadata(const std::string&,
                                   const std::map<std::string, std::optional<std::string>>&) {
  return notImplemented();
}
Result<imapserver::QuotaData> PostgresSession::GetQuota(const std::string&) {
  return Fail(notImplemented());
}
Result<std::pair<std::vector<std::string>, std::vector<imapserver::QuotaData>>>
PostgresSession::GetQuotaRoot(const std::string&) {
  return Fail(notImplemented());
}
Error PostgresSession::SetQuota(const std::string&,
                                const std::map<imapproto::QuotaResourceType, int64_t>&) {
  return notImplemented();
}

// ---- message changes (h21) ----
Result<std::optional<imapproto::AppendData>> PostgresSession::Append(
    const std::string&, imapproto::LiteralReader&, const imapproto::AppendOptions&) {
  return Fail(notImplemented());
}
Error PostgresSession::Expunge(imapserver::ExpungeWriter&, const imapproto::UIDSet*) {
  return notImplemented();
}
Error PostgresSession::Store(imapserver::FetchWriter&, const imapproto::NumSet&,
                             const imapproto::StoreFlags&, const imapproto::StoreOptions&) {
  return notImplemented();
}
Result<std::optional<imapproto::CopyData>> PostgresSession::Copy(const imapproto::NumSet&,
                                                                 const std::string&) {
  return Fail(notImplemented());
}
Error PostgresSession::Move(imapserver::MoveWriter&, const imapproto::NumSet&, const std::string&) {
  return notImplemented();
}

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
