// Test-only harness for the message commands: a session whose SELECT always succeeds and
// whose FETCH, SEARCH, SORT and THREAD run the test's own functions (recording what the
// engine parsed), on an engine over loopback.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imapproto/imapserver/fetch_writer.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/imapserver/testing/memory_session.h"
#include "imapproto/imapserver/testing/test_client.h"

namespace tavro::imapserver::testing {

// What a test wants the backend to do; shared by every session of the server.
struct Script {
  std::function<Error(FetchWriter&, const imapproto::NumSet&, const imapproto::FetchOptions&)>
      fetch;
  std::function<Result<imapproto::SearchData>(NumKind, const imapproto::SearchCriteria&,
                                              const imapproto::SearchOptions&)>
      search;
  std::function<Result<imapproto::SortData>(NumKind, const std::vector<imapproto::SortCriterion>&,
                                            const std::string&, const imapproto::SearchCriteria&,
                                            const imapproto::SortOptions&)>
      sort;
  std::function<Result<imapproto::ThreadData>(NumKind, const std::string&, const std::string&,
                                              const imapproto::SearchCriteria&)>
      thread;
};

// What the backend was last handed, as a test's text; "<not called>" when nothing came since
// the last Take. Set on the connection's thread, taken on the test's.
class Seen {
 public:
  void Set(std::string text) {
    std::lock_guard g(mu_);
    text_ = std::move(text);
  }
  std::string Take() {
    std::lock_guard g(mu_);
    return std::exchange(text_, "<not called>");
  }

 private:
  std::mutex mu_;
  std::string text_ = "<not called>";
};

class ScriptSession : public FullMemorySession {
 public:
  ScriptSession(std::shared_ptr<MemoryStore> store, std::shared_ptr<Script> script)
      : FullMemorySession(std::move(store)), script_(std::move(script)) {}
  Result<imapproto::SelectData> Select(const std::string&,
                                       const imapproto::SelectOptions&) override;
  Error Fetch(FetchWriter& w, const imapproto::NumSet& numbers,
              const imapproto::FetchOptions& options) override;
  Result<imapproto::SearchData> Search(NumKind kind, const imapproto::SearchCriteria& criteria,
                                       const imapproto::SearchOptions& options) override;
  Result<imapproto::SortData> Sort(NumKind kind,
                                   const std::vector<imapproto::SortCriterion>& criteria,
                                   const std::string& charset,
                                   const imapproto::SearchCriteria& search,
                                   const imapproto::SortOptions& options) override;

 protected:
  std::shared_ptr<Script> script_;
};

// With THREAD.
class ThreadScriptSession : public ScriptSession, public SessionThread {
 public:
  using ScriptSession::ScriptSession;
  Result<imapproto::ThreadData> Thread(NumKind kind, const imapproto::ThreadAlgorithm& algorithm,
                                       const std::string& charset,
                                       const imapproto::SearchCriteria& criteria) override;
};

// A compact, exact text of a parsed search program ("seq 1:5; flag \\Seen; not(...)").
std::string DescribeSearch(const imapproto::SearchCriteria& c);

// One command line, what the backend was handed (as the test's Seen text) and the tagged
// reply; an empty reply stands for "t OK <command> completed".
struct ParseCase {
  std::string cmd;
  std::string parsed;
  std::string reply;
};
// Sends each line tagged "t" and checks the tagged reply and what the backend saw.
void RunParseCases(Client& c, Seen& seen, const std::vector<ParseCase>& cases);

// A TestServer whose sessions are ScriptSessions (ThreadScriptSessions with THREAD).
class ScriptServer {
 public:
  // `wrap`, when set, wraps every accepted connection; `caps` are the backend's.
  explicit ScriptServer(bool with_thread = true, StreamWrap wrap = nullptr,
                        imapproto::CapSet caps = {"IMAP4rev1", "IMAP4rev2", "BINARY"});
  // Connected, logged in as alice and with INBOX selected.
  std::unique_ptr<Client> Selected();
  // Connected and logged in.
  std::unique_ptr<Client> LoggedIn();
  std::vector<std::string> Log() { return server_->log().lines(); }

  std::shared_ptr<Script> script = std::make_shared<Script>();

 private:
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::unique_ptr<TestServer> server_;
};

}  // namespace tavro::imapserver::testing
