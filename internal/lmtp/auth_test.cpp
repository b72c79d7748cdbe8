/*
 * Drives the AUTH command of a running LMTP server from the client's side and compares its replies
 * word for word. A test fills a Config, hands it to Start, opens clients with Connect and sends
 * lines through RunDialogue or Cmd. The authenticator and the limiter are shared between the test
 * body and the server's sessions, so a test can set limits beforehand and look afterwards at what
 * the sessions told them. The limiter's events and blocked addresses are touched under its mutex
 * for that reason.
 */
#include <gtest/gtest.h>

#include "internal/lmtp/lmtp_testing.h"

namespace tavro::lmtp::testing {
namespace {

constexpr char kPassword[] = "s3cret-pass";

class AuthTest : public LmtpTest {
 protected:
  // Leaves require_tls and auth_required at their default of false, so AUTH is open on a plain
  // connection and the replies depend on the credentials and the limiter alone.
  Config authConfig() {
    Config c;
    c.authenticator = auth_;
    c.login_rate_limiter = limiter_;
    return c;
  }
  // Joins the three parts of a PLAIN response with NUL bytes and encodes the whole: plain("",
  // "alice", "pw") encodes the 9 bytes NUL, alice, NUL, pw. The NULs are added as characters
  // because appending the literal "\0" would add nothing.
  std::string plain(std::string_view authz, std::string_view user, std::string_view pass) {
    std::string s(authz);
    s += '\0';
    s += user;
    s += '\0';
    s += pass;
    return Base64(s);
  }

  // Made anew for each test, as gtest builds one fixture object per TEST_F, so counts and events
  // do not carry over from one test to another.
  std::shared_ptr<FixedAuthenticator> auth_ = std::make_shared<FixedAuthenticator>();
  std::shared_ptr<RecordingLimiter> limiter_ = std::make_shared<RecordingLimiter>();
};

TEST_F(AuthTest, Mechanisms) {
  // Each dialogue's session gives its account's place back only when its connection has
  // ended on the server's side, which may come after the next dialogue's AUTH: the limit of
  // sessions per account is not what this test looks at.
  limiter_->session_limit = 100;
  Start(authConfig());
  const std::string ok = "235 2.7.0 Authentication successful";
  const std::string failed = "535 5.7.8 Authentication failed";
  struct Dialogue {
    const char* name;
    std::vector<Step> steps;
  };
  // The byte counts given to std::string keep the NULs, at which a plain literal would end: 8
  // bytes with one NUL make two parts, 6 bytes with three NULs make four. "abc" fails as base64
  // because its length is not a multiple of four. A "*" is not base64 either, so cancelling gets
  // the same reply as a bad encoding.
  const Dialogue dialogues[] = {
      {"plain with initial response", {{"AUTH PLAIN " + plain("", "alice", kPassword), ok}}},
      {"plain after 334, mechanism in lower case",
       {{"auth plain", "334 "}, {plain("", "alice", kPassword), ok}}},
      {"plain with equal authorisation identity",
       {{"AUTH PLAIN " + plain("alice", "alice", kPassword), ok}}},
      {"plain with other authorisation identity",
       {{"AUTH PLAIN " + plain("bob", "alice", kPassword),
         "535 5.7.8 Authorization identity not supported"}}},
      {"plain with two parts",
       {{"AUTH PLAIN " + Base64(std::string("alice\0pw", 8)),
         "501 5.5.2 Invalid AUTH PLAIN format"}}},
      {"plain with four parts",
       {{"AUTH PLAIN " + Base64(std::string("\0a\0b\0c", 6)),
         "501 5.5.2 Invalid AUTH PLAIN format"}}},
      {"plain with bad base64", {{"AUTH PLAIN abc", "501 5.5.2 Invalid base64 encoding"}}},
      {"plain with wrong password", {{"AUTH PLAIN " + plain("", "alice", "nope"), failed}}},
      {"login",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {Base64("alice"), "334 UGFzc3dvcmQ6"},
        {Base64(kPassword), ok},
        {"AUTH LOGIN", "503 Already authenticated"}}},
      {"login ignores an initial response",
       {{"AUTH LOGIN " + Base64("bob"), "334 VXNlcm5hbWU6"},
        {Base64("alice"), "334 UGFzc3dvcmQ6"},
        {Base64("wrong"), failed}}},
      {"login cancelled",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {"*", "501 5.5.2 Invalid base64 encoding"}}},
      {"login bad password encoding",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {Base64("alice"), "334 UGFzc3dvcmQ6"},
        {"!!", "501 5.5.2 Invalid base64 encoding"}}},
      {"unknown mechanism",
       {{"AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication mechanism"},
        {"AUTH", "504 5.5.4 Unrecognized authentication mechanism"}}},
  };
  // A connection per dialogue, because a session that has authenticated answers any further AUTH
  // with 503, as the "login" case shows.
  for (const auto& d : dialogues) {
    SCOPED_TRACE(d.name);
    auto client = Connect();
    ASSERT_TRUE(client);
    RunDialogue(*client, d.steps);
    // The session goes on after every outcome.
    EXPECT_EQ(client->Cmd("NOOP"), "250 OK");
  }
  // Credentials never reach a log, not even at debug level.
  const std::string secrets[] = {kPassword, Base64(kPassword), plain("", "alice", kPassword)};
  // The password is looked for in three forms because one does not contain another: in the PLAIN
  // response it starts at byte 7, which is no multiple of three, so its base64 there differs from
  // Base64(kPassword).
  for (const auto& line : log_.lines()) {
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
  // Shows that the debug lines were captured at all, without which the loop above would pass on an
  // empty log, and that the logged command stops after the mechanism.
  EXPECT_TRUE(log_.Contains("msg=\"Received command\" cmd=\"AUTH PLAIN\" remote="));
}

// The last case also checks that authentication outlasts both RSET and a second LHLO: MAIL is
// accepted after each without another AUTH.
TEST_F(AuthTest, SettingsGateAuthAndMail) {
  struct Case {
    const char* name;
    bool with_auth, require_tls, auth_required;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no authenticator",
       false,
       false,
       false,
       {{"AUTH PLAIN " + plain("", "alice", kPassword), "502 Authentication not available"}}},
      {"encryption required",
       true,
       true,
       false,
       {{"AUTH PLAIN " + plain("", "alice", kPassword),
         "538 5.7.11 Encryption required for authentication"}}},
      {"authentication required",
       true,
       false,
       true,
       {{"LHLO c",
         "250-mx.test Hello c\n250-PIPELINING\n250-ENHANCEDSTATUSCODES\n250-8BITMIME\n"
         "250-SIZE 52428800\n250 AUTH PLAIN LOGIN"},
        {"MAIL FROM:<a@b>", "530 5.7.0 Authentication required"},
        {"AUTH PLAIN " + plain("", "alice", kPassword), "235 2.7.0 Authentication successful"},
        {"MAIL FROM:<a@b>", "250 2.1.0 OK"},
        {"RSET", "250 OK"},
        {"LHLO again",
         "250-mx.test Hello again\n250-PIPELINING\n250-ENHANCEDSTATUSCODES\n"
         "250-8BITMIME\n250-SIZE 52428800\n250 AUTH PLAIN LOGIN"},
        {"MAIL FROM:<a@b>", "250 2.1.0 OK"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults, so the limiter stays null here and no AUTH is throttled or counted
    // against a session limit.
    Config config;
    if (c.with_auth) config.authenticator = auth_;
    config.require_tls = c.require_tls;
    config.auth_required = c.auth_required;
    Start(config);
    auto client = Connect();
    ASSERT_TRUE(client);
    RunDialogue(*client, c.steps);
    // The client closes and its server is destroyed before the next round starts another with
    // different settings.
    client->Close();
    server_.reset();
  }
}

TEST_F(AuthTest, RateLimiterThrottlesAndIsTold) {
  Start(authConfig());
  auto client = Connect();
  ASSERT_TRUE(client);
  // The client's local address is what the server sees as the remote one, so it is the address
  // expected in the limiter's events.
  const std::string remote = client->stream().LocalAddr();
  RunDialogue(*client,
              {{"AUTH PLAIN " + plain("", "alice", "wrong"), "535 5.7.8 Authentication failed"},
               {"AUTH PLAIN " + plain("", "alice@example.com", kPassword),
                "235 2.7.0 Authentication successful"}});
  {
    std::lock_guard g(limiter_->mu);
    // Told the account, whichever of its names was given.
    EXPECT_EQ(limiter_->events, (std::vector<std::string>{"failure " + remote + " acct:alice",
                                                          "reset " + remote + " acct:alice"}));
  }

  auto blocked = Connect();
  ASSERT_TRUE(blocked);
  {
    std::lock_guard g(limiter_->mu);
    limiter_->blocked.insert(blocked->stream().LocalAddr());
  }
  // Compared before and after, not with a fixed number, because the first client's dialogue has
  // already used the authenticator.
  int calls = auth_->calls;
  EXPECT_EQ(blocked->Cmd("AUTH PLAIN " + plain("", "alice", kPassword)),
            "454 4.7.0 Too many authentication failures, try again later");
  EXPECT_EQ(auth_->calls, calls);  // the password was not checked
  EXPECT_TRUE(log_.Contains("LMTP AUTH throttled (too many failures)"));
}

// An account holds at most its limit of AUTH sessions (whichever of its names they used):
// the AUTH past it is refused, saying why; the place comes back when the session ends.
TEST_F(AuthTest, SessionsPerAccountAreLimited) {
  Start(authConfig());
  auto first = Connect();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Cmd("AUTH PLAIN " + plain("", "alice", kPassword)),
            "235 2.7.0 Authentication successful");
  auto second = Connect();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Cmd("AUTH PLAIN " + plain("", "alice@example.com", kPassword)),
            "454 4.7.0 too many sessions for this user (limit 1)");
  EXPECT_EQ(second->Cmd("NOOP"), "250 OK");  // not authenticated, not ended
  EXPECT_EQ(first->Cmd("QUIT"), "221 Bye");
  // The place may be given back only after the 221 reply has reached the client, so the test
  // polls, for 5000 rounds of 2 ms or about 10 seconds of sleep; the check after the loop decides.
  for (int i = 0; i < 5000 && limiter_->held("acct:alice") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polled, bounded
  }
  EXPECT_EQ(limiter_->held("acct:alice"), 0);
  EXPECT_EQ(second->Cmd("AUTH PLAIN " + plain("", "alice", kPassword)),
            "235 2.7.0 Authentication successful");
}

TEST_F(AuthTest, OverlongResponseLineEndsSession) {
  Start(authConfig());
  auto client = Connect();
  ASSERT_TRUE(client);
  // The 8000 characters sent next are valid base64 in alphabet and length (2000 groups of four),
  // so the refusal is for length alone. Unlike a bad encoding, it ends the session.
  EXPECT_EQ(client->Cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6");
  EXPECT_EQ(client->Cmd(std::string(8000, 'Q')), "500 5.5.2 Line too long");
  EXPECT_EQ(client->Reply(), "<EOF>");
}

}  // namespace
}  // namespace tavro::lmtp::testing
