/*
 * Provides the base sessions of the test backend: login against the shared store, update delivery,
 * and a plain refusal for the mailbox and message commands, which derived sessions override as
 * needed. Login opens a tracker on the store, and Poll and Idle pass their work to it; Close and
 * Unauthenticate drop it. Without a tracker, Poll has nothing to report and Idle just waits to be
 * stopped. A client can also make the store change through fields of its ID command.
 */
#include "imapproto/imapserver/testing/memory_session.h"

#include <charconv>

#include "imapproto/status_error.h"

namespace tavro::imapserver::testing {

namespace {

// The shared answer of the commands left out here; methods that return a Result wrap it in Fail.
Error unsupported() {
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "",
                                 "Not available in the test backend");
}

}  // namespace

// The counter belongs to the store, so it adds up over its sessions, including those that never
// logged in.
Error MemorySession::Close() {
  store_->closes++;
  tracker_.reset();
  return Error();
}

Error MemorySession::Login(const std::string& username, const std::string& password) {
  // Returns a general error instead of an IMAP status, before the credentials are checked, so
  // tests can see how the server treats a backend failure that has no status of its own.
  if (username == "plain-error") return Error::New("backend exploded");
  if (!store_->Check(username, password)) {
    return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "AUTHENTICATIONFAILED",
                                   "Invalid credentials");
  }
  // Opened only after the check has passed, so a failed login does not start update tracking.
  tracker_ = store_->Open();
  return Error();
}

// From here on come defaults that refuse; MailSessionBase, for example, replaces this one with a
// working Select.
Result<imapproto::SelectData> MemorySession::Select(const std::string&,
                                                    const imapproto::SelectOptions&) {
  return Fail(unsupported());
}
Error MemorySession::Unselect() { return unsupported(); }
Error MemorySession::Create(const std::string&, const imapproto::CreateOptions&) {
  return unsupported();
}
Error MemorySession::Delete(const std::string&) { return unsupported(); }
Error MemorySession::Rename(const std::string&, const std::string&,
                            const imapproto::RenameOptions&) {
  return unsupported();
}
Error MemorySession::Subscribe(const std::string&) { return unsupported(); }
Error MemorySession::Unsubscribe(const std::string&) { return unsupported(); }
Error MemorySession::List(ListWriter&, const std::string&, const std::vector<std::string>&,
                          const imapproto::ListOptions&) {
  return unsupported();
}
Result<imapproto::StatusData> MemorySession::Status(const std::string&,
                                                    const imapproto::StatusOptions&) {
  return Fail(unsupported());
}
Result<std::optional<imapproto::AppendData>> MemorySession::Append(
    const std::string&, imapproto::LiteralReader&, const imapproto::AppendOptions&) {
  return Fail(unsupported());
}

// Before login there is no tracker, which counts as success with no updates.
Error MemorySession::Poll(UpdateWriter& w, bool allow_expunge) {
  if (!tracker_) return Error();
  return tracker_->Poll(w, allow_expunge);
}

Error MemorySession::Idle(UpdateWriter& w, std::stop_token stop) {
  if (!tracker_) {
    // Nothing notifies this local condition variable and the predicate is always false, so only
    // the stop token ends the wait; if stop was already requested, it returns at once. The _any
    // variant is needed because its wait accepts a stop token.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, stop, [] { return false; });
    return Error();
  }
  return tracker_->Idle(w, stop);
}

Error MemorySession::Expunge(ExpungeWriter&, const imapproto::UIDSet*) { return unsupported(); }
Result<imapproto::SearchData> MemorySession::Search(NumKind, const imapproto::SearchCriteria&,
                                                    const imapproto::SearchOptions&) {
  return Fail(unsupported());
}
Error MemorySession::Fetch(FetchWriter&, const imapproto::NumSet&, const imapproto::FetchOptions&) {
  return unsupported();
}
Error MemorySession::Store(FetchWriter&, const imapproto::NumSet&, const imapproto::StoreFlags&,
                           const imapproto::StoreOptions&) {
  return unsupported();
}
Result<std::optional<imapproto::CopyData>> MemorySession::Copy(const imapproto::NumSet&,
                                                               const std::string&) {
  return Fail(unsupported());
}
Result<imapproto::SortData> MemorySession::Sort(NumKind,
                                                const std::vector<imapproto::SortCriterion>&,
                                                const std::string&,
                                                const imapproto::SearchCriteria&,
                                                const imapproto::SortOptions&) {
  return Fail(unsupported());
}

// One personal namespace with an empty prefix; its '/' is the delimiter that MailSessionBase::List
// reports too.
Result<imapproto::NamespaceData> FullMemorySession::Namespace() {
  imapproto::NamespaceData d;
  d.Personal = std::vector<imapproto::NamespaceDescriptor>{{"", '/'}};
  return d;
}

Error FullMemorySession::Move(MoveWriter&, const imapproto::NumSet&, const std::string&) {
  return unsupported();
}

// Returns Poll and Idle to their behaviour before login; a later Login opens a new tracker. Unlike
// Close, it does not count as a close.
Error FullMemorySession::Unauthenticate() {
  tracker_.reset();
  return Error();
}

// Keeps the set of the latest call for tests to read; an earlier one is replaced, not merged.
void FullMemorySession::Enabled(const imapproto::CapSet& caps) { enabled_seen = caps; }

std::optional<imapproto::IDData> FullMemorySession::ID(
    const std::optional<imapproto::IDData>& client) {
  if (client) {
    // A missing key, or text with no leading number, leaves n at 0, and so does a value too large
    // for 32 bits, as from_chars then does not write. "12abc" gives 12.
    auto number = [&](const char* key) -> uint32_t {
      auto it = client->Raw.find(key);
      uint32_t n = 0;
      if (it != client->Raw.end())
        std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
      return n;
    };
    // 0 means that nothing was asked. With both fields present, delivery comes before expunging,
    // so the expunge acts on a store that has the new messages.
    if (uint32_t n = number("x-deliver")) store_->Deliver(n);
    if (uint32_t n = number("x-expunge")) store_->Expunge(n);
  }
  // The reply is the same whether or not the client sent any data of its own.
  imapproto::IDData d;
  d.Name = "tavro";
  d.Version = "1.0";
  d.Raw["x-extra"] = "yes";
  return d;
}

}  // namespace tavro::imapserver::testing
