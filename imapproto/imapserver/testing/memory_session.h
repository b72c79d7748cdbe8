// A small in-memory backend for the engine's tests: users with passwords, one INBOX whose
// UIDs are shared by every session through a MailboxTracker. Login selects INBOX
// implicitly, so Poll and Idle carry updates without the mailbox commands. The ID command
// doubles as the test's way to change the mailbox from a connection: the key "x-deliver"
// adds that many messages, "x-expunge" expunges the message at that number of the INBOX.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/imapserver/tracker.h"

namespace tavro::imapserver::testing {

class MemoryStore {
 public:
  MemoryStore() : inbox_(NewMailboxTracker()) {}
  void AddUser(std::string name, std::string password) {
    users_[std::move(name)] = std::move(password);
  }
  bool Check(const std::string& user, const std::string& password) const {
    auto it = users_.find(user);
    return it != users_.end() && it->second == password;
  }
  // Appends n messages, as a delivery would.
  void Deliver(uint32_t n) {
    std::lock_guard g(mu_);
    std::vector<imapproto::UID> added(n);
    for (imapproto::UID& uid : added) uid = next_uid_++;
    uids_.insert(uids_.end(), added.begin(), added.end());
    inbox_->QueueNewUIDs(std::move(added));
  }
  // Removes the message at this number of the INBOX as it is now.
  void Expunge(uint32_t seq_num) {
    std::lock_guard g(mu_);
    if (seq_num == 0 || seq_num > uids_.size()) return;
    const imapproto::UID uid = uids_[seq_num - 1];
    uids_.erase(uids_.begin() + (seq_num - 1));
    inbox_->QueueExpungedUIDs({uid});
  }
  // A session's tracker of the INBOX, starting from the messages it holds now.
  std::unique_ptr<SessionTracker> Open() {
    std::lock_guard g(mu_);
    auto t = inbox_->NewSession();
    t->SetView(uids_);
    return t;
  }
  std::atomic<int> closes{0};  // sessions closed

 private:
  std::map<std::string, std::string> users_;
  std::mutex mu_;
  std::shared_ptr<MailboxTracker> inbox_;
  std::vector<imapproto::UID> uids_;  // the INBOX's messages, ascending
  imapproto::UID next_uid_ = 1;
};

// The mandatory contract only; every mail operation answers NO.
class MemorySession : public Session {
 public:
  explicit MemorySession(std::shared_ptr<MemoryStore> store) : store_(std::move(store)) {}

  Error Close() override;
  Error Login(const std::string& username, const std::string& password) override;
  Result<imapproto::SelectData> Select(const std::string&,
                                       const imapproto::SelectOptions&) override;
  Error Unselect() override;
  Error Create(const std::string&, const imapproto::CreateOptions&) override;
  Error Delete(const std::string&) override;
  Error Rename(const std::string&, const std::string&, const imapproto::RenameOptions&) override;
  Error Subscribe(const std::string&) override;
  Error Unsubscribe(const std::string&) override;
  Error List(ListWriter&, const std::string&, const std::vector<std::string>&,
             const imapproto::ListOptions&) override;
  Result<imapproto::StatusData> Status(const std::string&,
                                       const imapproto::StatusOptions&) override;
  Result<std::optional<imapproto::AppendData>> Append(const std::string&, imapproto::LiteralReader&,
                                                      const imapproto::AppendOptions&) override;
  Error Poll(UpdateWriter& w, bool allow_expunge) override;
  Error Idle(UpdateWriter& w, std::stop_token stop) override;
  Error Expunge(ExpungeWriter&, const imapproto::UIDSet*) override;
  Result<imapproto::SearchData> Search(NumKind, const imapproto::SearchCriteria&,
                                       const imapproto::SearchOptions&) override;
  Error Fetch(FetchWriter&, const imapproto::NumSet&, const imapproto::FetchOptions&) override;
  Error Store(FetchWriter&, const imapproto::NumSet&, const imapproto::StoreFlags&,
              const imapproto::StoreOptions&) override;
  Result<std::optional<imapproto::CopyData>> Copy(const imapproto::NumSet&,
                                                  const std::string&) override;
  Result<imapproto::SortData> Sort(NumKind, const std::vector<imapproto::SortCriterion>&,
                                   const std::string&, const imapproto::SearchCriteria&,
                                   const imapproto::SortOptions&) override;

  SessionTracker* tracker() const { return tracker_.get(); }

 protected:
  std::shared_ptr<MemoryStore> store_;
  std::unique_ptr<SessionTracker> tracker_;
};

// With the optional contracts the engine's own commands use.
class FullMemorySession : public MemorySession,
                          public SessionIMAP4rev2,
                          public SessionUnauthenticate,
                          public SessionEnabled,
                          public SessionID {
 public:
  using MemorySession::MemorySession;
  Result<imapproto::NamespaceData> Namespace() override;
  Error Move(MoveWriter&, const imapproto::NumSet&, const std::string&) override;
  Error Unauthenticate() override;
  void Enabled(const imapproto::CapSet& caps) override;
  std::optional<imapproto::IDData> ID(const std::optional<imapproto::IDData>& client) override;

  imapproto::CapSet enabled_seen;
};

}  // namespace tavro::imapserver::testing
