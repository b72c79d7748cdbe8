/*
 * Runs the test's own functions in place of a mail backend, and turns parsed search criteria into
 * text a table of cases can compare. ScriptServer shares one Script with the sessions its factory
 * makes. RunParseCases checks each command twice: the reply comes back over the client's
 * connection, while what the backend was handed comes through Seen, which the test's own function
 * has to fill. The reply is read first, because only then has the command been run.
 */
#include "imapproto/imapserver/testing/script_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imapproto/status_error.h"

namespace tavro::imapserver::testing {

namespace {

// Calling an empty std::function would throw std::bad_function_call; a command whose function the
// test left unset gets this error instead.
Error unscripted() {
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, "", "Not scripted");
}

}  // namespace

Result<imapproto::SelectData> ScriptSession::Select(const std::string&,
                                                    const imapproto::SelectOptions&) {
  // Any mailbox name is accepted, and the count stays 0 even when the store holds messages.
  imapproto::SelectData d;
  d.NumMessages = 0;
  d.UIDNext = 1;
  d.UIDValidity = 1;
  return d;
}

Error ScriptSession::Fetch(FetchWriter& w, const imapproto::NumSet& numbers,
                           const imapproto::FetchOptions& options) {
  return script_->fetch ? script_->fetch(w, numbers, options) : unscripted();
}

Result<imapproto::SearchData> ScriptSession::Search(NumKind kind,
                                                    const imapproto::SearchCriteria& criteria,
                                                    const imapproto::SearchOptions& options) {
  if (!script_->search) return Fail(unscripted());
  return script_->search(kind, criteria, options);
}

Result<imapproto::SortData> ScriptSession::Sort(
    NumKind kind, const std::vector<imapproto::SortCriterion>& criteria, const std::string& charset,
    const imapproto::SearchCriteria& search, const imapproto::SortOptions& options) {
  if (!script_->sort) return Fail(unscripted());
  return script_->sort(kind, criteria, charset, search, options);
}

Result<imapproto::ThreadData> ThreadScriptSession::Thread(
    NumKind kind, const imapproto::ThreadAlgorithm& algorithm, const std::string& charset,
    const imapproto::SearchCriteria& criteria) {
  if (!script_->thread) return Fail(unscripted());
  return script_->thread(kind, algorithm, charset, criteria);
}

namespace {

// Cut to the hour: 2024-02-01 05:30 gives "2024-02-01T05", so times within the same hour look
// alike.
std::string dateText(const imapproto::Time& t) {
  auto c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}", c.year, c.month, c.day, c.hour);
}

}  // namespace

// Parts come in the fixed order below, not in the order of the client's command, and expected
// texts must follow it. Criteria with nothing set give an empty string. Nested criteria recurse,
// so an Or of two flags a and b reads "or(flag a|flag b)".
std::string DescribeSearch(const imapproto::SearchCriteria& c) {
  std::vector<std::string> p;
  // A dozen lists and fields feed p, so its size is known only at the end.
  // NOLINTNEXTLINE(performance-inefficient-vector-operation)
  for (const auto& s : c.SeqNum) p.push_back("seq " + s.String());
  for (const auto& s : c.UID) p.push_back("uid " + s.String());
  if (!c.Since.IsZero()) p.push_back("since " + dateText(c.Since));
  if (!c.Before.IsZero()) p.push_back("before " + dateText(c.Before));
  if (!c.SentSince.IsZero()) p.push_back("sentsince " + dateText(c.SentSince));
  if (!c.SentBefore.IsZero()) p.push_back("sentbefore " + dateText(c.SentBefore));
  for (const auto& h : c.Header) p.push_back("hdr " + h.Key + "=" + h.Value);
  for (const auto& s : c.Body) p.push_back("body " + s);
  for (const auto& s : c.Text) p.push_back("text " + s);
  for (const auto& s : c.Flag) p.push_back("flag " + s);
  for (const auto& s : c.NotFlag) p.push_back("notflag " + s);
  // Zero counts as unset here and for Smaller, so such a limit leaves no trace in the text.
  if (c.Larger != 0) p.push_back(fmt::format("larger {}", c.Larger));
  if (c.Smaller != 0) p.push_back(fmt::format("smaller {}", c.Smaller));
  for (const auto& n : c.Not) p.push_back("not(" + DescribeSearch(n) + ")");
  for (const auto& [a, b] : c.Or)
    p.push_back("or(" + DescribeSearch(a) + "|" + DescribeSearch(b) + ")");
  if (c.ModSeq) {
    p.push_back(fmt::format("modseq {} '{}' '{}'", c.ModSeq->ModSeq, c.ModSeq->MetadataName,
                            c.ModSeq->MetadataType));
  }
  return fmt::format("{}", fmt::join(p, "; "));
}

void RunParseCases(Client& c, Seen& seen, const std::vector<ParseCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    std::string reply = tc.reply;
    if (reply.empty()) {
      // For "UID FETCH 1 FLAGS" two words are wanted: the finds stop at 3 and then 9, giving "t OK
      // UID FETCH completed". Without a further space the find gives npos and substr keeps the
      // whole command.
      size_t words = tc.cmd.substr(0, 4) == "UID " ? 2 : 1;
      size_t end = 0;
      for (size_t i = 0; i < words; ++i) end = tc.cmd.find(' ', end + (i > 0 ? 1 : 0));
      std::string name = tc.cmd.substr(0, end);
      for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      reply = "t OK " + name + " completed";
    }
    EXPECT_EQ(c.Cmd("t", tc.cmd).back(), reply);
    // Take also resets the text, so a case whose command never reaches the backend must expect
    // "<not called>".
    EXPECT_EQ(seen.Take(), tc.parsed);
  }
}

ScriptServer::ScriptServer(bool with_thread, StreamWrap wrap, imapproto::CapSet caps) {
  store_->AddUser("alice", "secret");
  // The factory copies the pointers: functions put into *script later reach the sessions, but a
  // new Script assigned to the member would not.
  auto factory = [store = store_, script = script, with_thread](Conn&) {
    std::unique_ptr<Session> s;
    if (with_thread) {
      s = std::make_unique<ThreadScriptSession>(store, script);
    } else {
      s = std::make_unique<ScriptSession>(store, script);
    }
    return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
        std::move(s), std::nullopt, Error());
  };
  server_ = std::make_unique<TestServer>(factory, std::move(caps), std::move(wrap));
}

std::unique_ptr<Client> ScriptServer::LoggedIn() {
  auto client = server_->Connect();
  auto r = client->Cmd("l", "LOGIN alice secret");
  // A failed login is recorded, yet the client is still returned: gtest's ASSERT_ macros work only
  // in functions returning void.
  EXPECT_TRUE(r.back().starts_with("l OK ")) << r.back();
  return client;
}

std::unique_ptr<Client> ScriptServer::Selected() {
  auto client = LoggedIn();
  auto r = client->Cmd("s", "SELECT INBOX");
  EXPECT_TRUE(r.back().starts_with("s OK ")) << r.back();
  return client;
}

}  // namespace tavro::imapserver::testing
