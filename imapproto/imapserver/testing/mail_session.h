// An in-memory mail store for the tests of the mailbox and message commands: mailboxes with
// messages, subscriptions, special-use attributes, access-control lists, metadata and one
// quota root, shared by every session of one MailStore. Each session writes a line to the
// store's call record for the backend calls whose arguments the tests look at. For tests
// only; simple and locked by one mutex.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imapproto/imapserver/testing/memory_session.h"

namespace tavro::imapserver::testing {

struct MailMessage {
  imapproto::UID uid = 0;
  std::vector<imapproto::Flag> flags;
  std::string body;
  bool Has(std::string_view flag) const;
};

struct MailFolder {
  uint32_t uid_validity = 1;
  imapproto::UID uid_next = 1;
  std::vector<MailMessage> messages;
  bool subscribed = false;
  std::vector<imapproto::MailboxAttr> special_use;
  std::vector<imapproto::ACLEntry> acl;
  std::map<std::string, std::string> metadata;
};

class MailStore : public MemoryStore {
 public:
  MailStore();

  // Adds a message to an existing mailbox; gives its UID.
  imapproto::UID Add(const std::string& mailbox, std::vector<imapproto::Flag> flags,
                     std::string body = "x");
  // The record of backend calls so far, emptied.
  std::vector<std::string> TakeCalls();

  std::mutex mu;
  std::map<std::string, MailFolder> folders;  // by name; "/" separates levels
  std::map<std::string, std::string> server_metadata;
  std::map<imapproto::QuotaResourceType, int64_t> quota_limits{{"STORAGE", 1000}};
  std::vector<std::string> calls;
  // Test hooks: edits the data a Select gives; makes Unselect fail; drops the UIDs of
  // APPEND and COPY results.
  std::function<void(imapproto::SelectData&)> select_hook;
  bool fail_unselect = false;
  bool no_uids = false;
};

// Every mailbox operation of the mandatory contract, plus MOVE, NAMESPACE and the rest of
// FullMemorySession; the ACL, METADATA and QUOTA work as helpers for the sessions below.
class MailSessionBase : public FullMemorySession {
 public:
  explicit MailSessionBase(std::shared_ptr<MailStore> store);

  Result<imapproto::SelectData> Select(const std::string& mailbox,
                                       const imapproto::SelectOptions& options) override;
  Error Unselect() override;
  Error Create(const std::string& mailbox, const imapproto::CreateOptions& options) override;
  Error Delete(const std::string& mailbox) override;
  Error Rename(const std::string& mailbox, const std::string& new_name,
               const imapproto::RenameOptions& options) override;
  Error Subscribe(const std::string& mailbox) override;
  Error Unsubscribe(const std::string& mailbox) override;
  Error List(ListWriter& w, const std::string& ref, const std::vector<std::string>& patterns,
             const imapproto::ListOptions& options) override;
  Result<imapproto::StatusData> Status(const std::string& mailbox,
                                       const imapproto::StatusOptions& options) override;
  Result<std::optional<imapproto::AppendData>> Append(
      const std::string& mailbox, imapproto::LiteralReader& message,
      const imapproto::AppendOptions& options) override;
  Error Expunge(ExpungeWriter& w, const imapproto::UIDSet* uids) override;
  Error Store(FetchWriter& w, const imapproto::NumSet& numbers, const imapproto::StoreFlags& flags,
              const imapproto::StoreOptions& options) override;
  Result<std::optional<imapproto::CopyData>> Copy(const imapproto::NumSet& numbers,
                                                  const std::string& dest) override;
  Error Move(MoveWriter& w, const imapproto::NumSet& numbers, const std::string& dest) override;

 protected:
  Result<QuotaData> quota(const std::string& root);
  Result<std::pair<std::vector<std::string>, std::vector<QuotaData>>> quotaRoot(
      const std::string& mailbox);

  void record(std::string call);
  // The folder, or NO [NONEXISTENT] / NO [TRYCREATE] (for a destination); mu held.
  Result<MailFolder*> folder(const std::string& name, bool destination = false);
  // Indexes into the selected folder's messages of the numbers of a set; mu held.
  std::vector<size_t> resolve(const imapproto::NumSet& numbers);
  Result<imapproto::CopyData> copyLocked(const std::vector<size_t>& which, const std::string& dest);

  std::shared_ptr<MailStore> mail_;
  std::string selected_;
};

// With ACL, METADATA and QUOTA (with SETQUOTA).
class MailSession : public MailSessionBase,
                    public SessionACL,
                    public SessionMetadata,
                    public SessionSetQuota {
 public:
  using MailSessionBase::MailSessionBase;

  Result<imapproto::GetACLData> GetACL(const std::string& mailbox) override;
  Error SetACL(const std::string& mailbox, const imapproto::RightsIdentifier& id,
               imapproto::RightModification mod, const imapproto::RightSet& rights) override;
  Error DeleteACL(const std::string& mailbox, const imapproto::RightsIdentifier& id) override;
  Result<imapproto::ListRightsData> ListRights(const std::string& mailbox,
                                               const imapproto::RightsIdentifier& id) override;
  Result<imapproto::MyRightsData> MyRights(const std::string& mailbox) override;

  Result<GetMetadataData> GetMetadata(const std::string& mailbox,
                                      const std::vector<std::string>& entries,
                                      const GetMetadataOptions& options) override;
  Error SetMetadata(const std::string& mailbox,
                    const std::map<std::string, std::optional<std::string>>& entries) override;

  Result<QuotaData> GetQuota(const std::string& root) override { return quota(root); }
  Result<std::pair<std::vector<std::string>, std::vector<QuotaData>>> GetQuotaRoot(
      const std::string& mailbox) override {
    return quotaRoot(mailbox);
  }
  Error SetQuota(const std::string& root,
                 const std::map<imapproto::QuotaResourceType, int64_t>& limits) override;
};

}  // namespace tavro::imapserver::testing
