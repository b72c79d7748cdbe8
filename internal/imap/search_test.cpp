// SEARCH, SORT and THREAD over loopback against the real server and PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/imap/imap_testing.h"
#include "internal/imap/message_fixture_testing.h"
#include "internal/imap/search_criteria.h"

namespace tavro::imap {
namespace {

using testing::ImapTestEnv;
using testing::StoredMessage;
using testing::TestImapServer;
using testing::TestUser;

SysTime Day(int y, unsigned m, unsigned d, int hour = 0) {
  return SysTime(std::chrono::sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(hour);
}

StoredMessage Msg(int64_t uid) {
  StoredMessage m{.uid = uid};
  m.size = 50;
  return m;
}

class ReadCommandsTest : public testing::ImapSuiteTest {
 protected:
  // A user whose mailbox "Box" holds the messages.
  Uuid Fill(const std::vector<StoredMessage>& msgs) {
    user_ = env()->CreateUser();
    Uuid box = env()->CreateMailbox(user_, "Box")->ID;
    testing::StoreMessages(*env(), user_, box, msgs);
    return box;
  }
  TestUser user_;
};

std::vector<StoredMessage> SearchFixture() {
  StoredMessage a = Msg(1);
  a.subject = "Hello world";
  a.from = "alice@example.com";
  a.to = {"bob@example.com"};
  a.cc = {"carol@example.com"};
  a.body_plain = "The quick brown FOX";
  a.size = 100;
  a.date = Day(2023, 1, 10, 12);
  a.received_at = Day(2023, 2, 1);
  a.flags = {"\\Seen"};
  a.modseq = 5;
  a.headers = {{"X-Tag", {"urgent"}}};
  StoredMessage b = Msg(2);
  b.from = "dave@example.org";
  b.body_html = "<p>Lazy DOG</p>";
  b.size = 200;
  b.date = Day(2023, 1, 11, 12);
  b.received_at = Day(2023, 2, 2, 23);
  b.flags = {"\\Flagged", "$Work", "\\Recent"};
  b.modseq = 3;
  StoredMessage c = Msg(5);
  c.subject = "Re: Hello";
  c.from = "Eve <eve@example.net>";
  c.bcc = {"zed@example.com"};
  c.body_plain = "Nothing to see";
  c.size = 99;
  c.date = Day(2023, 1, 12, 12);
  c.received_at = Day(2023, 2, 3, 12);
  c.flags = {"\\Answered", "\\Seen"};
  c.modseq = 8;
  StoredMessage d = Msg(7);
  d.subject = "Report";
  d.from = "bob@example.com";
  d.to = {"alice@example.com"};
  d.size = 101;
  d.date = Day(2023, 1, 13, 12);
  d.received_at = Day(2023, 2, 4, 12);
  d.flags = {"\\Deleted", "\\Draft"};
  d.modseq = 1;
  d.in_reply_to = "<x@y>";
  d.message_id = "<id7@example.com>";
  return {a, b, c, d};
}

TEST_F(ReadCommandsTest, SearchCriteriaTable) {
  Fill(SearchFixture());
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("e", "ENABLE CONDSTORE");
  c->Cmd("s", "EXAMINE Box");
  const std::pair<std::string, std::string> cases[] = {
      {"ALL", "1 2 3 4"},
      {"SEEN", "1 3"},
      {"UNSEEN", "2 4"},
      {"FLAGGED", "2"},
      {"ANSWERED", "3"},
      {"DELETED", "4"},
      {"UNDRAFT", "1 2 3"},
      {"KEYWORD $Work", "2"},
      {"KEYWORD $work", ""},
      {"UNKEYWORD $Work", "1 3 4"},
      // Flags with each other and with number sets, which the database tests together.
      {"SEEN UNSEEN", ""},
      {"UNSEEN FLAGGED", "2"},
      {"UNSEEN UNKEYWORD $Work", "4"},
      {"2:4 UNSEEN", "2 4"},
      {"UID 2:5 SEEN", "3"},
      {"NEW UNSEEN", ""},
      // EXAMINE claims nothing, and a stored \Recent link is never the session's.
      {"RECENT", ""},
      {"NEW", ""},
      {"OLD", "1 2 3 4"},
      {"LARGER 100", "2 4"},
      {"SMALLER 100", "3"},
      {"LARGER 0", "1 2 3 4"},
      // No message is smaller than 0 bytes.
      {"SMALLER 0", ""},
      {"NOT SMALLER 0", "1 2 3 4"},
      {"OR SMALLER 0 FLAGGED", "2"},
      {"1:2 2:4", "2"},
      {"*", "4"},
      {"UID 6:*", "4"},
      {"UID 500:*", "4"},
      {"$", ""},
      {"SINCE 2-Feb-2023", "2 3 4"},
      {"BEFORE 2-Feb-2023", "1"},
      {"ON 2-Feb-2023", "2"},
      {"SENTSINCE 11-Jan-2023", "2 3 4"},
      {"SENTBEFORE 11-Jan-2023", "1"},
      {"SENTON 12-Jan-2023", "3"},
      {"FROM EXAMPLE.COM", "1 4"},
      {"TO alice", "4"},
      {"CC carol", "1"},
      {"BCC zed", "3"},
      {"SUBJECT hello", "1 3"},
      {"SUBJECT \"\"", "1 2 3 4"},
      {"CC \"\"", "1"},
      {"HEADER X-TAG urgent", "1"},
      {"HEADER X-Tag \"\"", "1"},
      {"HEADER Message-ID id7", "4"},
      {"HEADER In-Reply-To x@y", "4"},
      {"BODY fox", "1"},
      {"BODY dog", "2"},
      {"TEXT alice", "1"},
      {"TEXT report", "4"},
      {"TEXT quick", "1"},
      {"OR SEEN FLAGGED", "1 2 3"},
      {"NOT OR SEEN FLAGGED", "4"},
      {"NOT (SEEN LARGER 99)", "2 3 4"},
      {"OR (UID 1 SEEN) NOT OR DRAFT SMALLER 100", "1 2"},
      {"MODSEQ 5", "1 3 (MODSEQ 8)"},
  };
  for (const auto& [criteria, want] : cases) {
    auto lines = c->Cmd("t", "SEARCH " + criteria);
    ASSERT_EQ(lines.size(), 2u) << criteria << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], want.empty() ? "* SEARCH" : "* SEARCH " + want) << criteria;
    EXPECT_EQ(lines[1], "t OK SEARCH completed") << criteria;
  }
  EXPECT_EQ(c->Cmd("t", "UID SEARCH SEEN").front(), "* SEARCH 1 5");
  EXPECT_EQ(c->Cmd("t", "SEARCH RETURN (MIN MAX COUNT) UNSEEN").front(),
            "* ESEARCH (TAG \"t\") MIN 2 MAX 4 COUNT 2");
}

// A program with a MODSEQ key answers with the highest modseq of the messages it returns:
// every match for the plain SEARCH, ALL and COUNT, the lowest and highest one for MIN and MAX;
// none when nothing matched or the program has no MODSEQ key.
TEST_F(ReadCommandsTest, SearchWithModseqTellsTheHighestModseq) {
  Fill(SearchFixture());  // modseqs 5, 3, 8, 1
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("e", "ENABLE CONDSTORE");
  c->Cmd("s", "EXAMINE Box");
  const std::pair<std::string, std::string> cases[] = {
      {"SEARCH MODSEQ 1", "* SEARCH 1 2 3 4 (MODSEQ 8)"},
      {"UID SEARCH MODSEQ 2", "* SEARCH 1 2 5 (MODSEQ 8)"},
      {"SEARCH NOT MODSEQ 4", "* SEARCH 2 4 (MODSEQ 3)"},
      {"SEARCH OR MODSEQ 6 FLAGGED", "* SEARCH 2 3 (MODSEQ 8)"},
      {"SEARCH MODSEQ 9", "* SEARCH"},
      {"SEARCH SEEN", "* SEARCH 1 3"},
      {"SEARCH RETURN (ALL) MODSEQ 1", "* ESEARCH (TAG \"t\") ALL 1:4 MODSEQ 8"},
      {"SEARCH RETURN (COUNT) MODSEQ 4", "* ESEARCH (TAG \"t\") COUNT 2 MODSEQ 8"},
      {"SEARCH RETURN (MAX) MODSEQ 1", "* ESEARCH (TAG \"t\") MAX 4 MODSEQ 1"},
      {"SEARCH RETURN (MIN) MODSEQ 2", "* ESEARCH (TAG \"t\") MIN 1 MODSEQ 5"},
      {"SEARCH RETURN (MIN MAX) MODSEQ 2", "* ESEARCH (TAG \"t\") MIN 1 MAX 3 MODSEQ 8"},
      {"UID SEARCH RETURN (ALL) NOT MODSEQ 4", "* ESEARCH (TAG \"t\") UID ALL 2,7 MODSEQ 3"},
      {"SEARCH RETURN (MIN) MODSEQ 9", "* ESEARCH (TAG \"t\")"},
  };
  for (const auto& [cmd, want] : cases) {
    SCOPED_TRACE(cmd);
    auto lines = c->Cmd("t", cmd);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], want);
  }
}

// \Recent in SEARCH is the session's own set, as FETCH shows it.
TEST_F(ReadCommandsTest, SearchRecentFollowsTheSession) {
  Fill(SearchFixture());
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "SELECT Box");
  EXPECT_EQ(c->Cmd("t", "SEARCH RECENT").front(), "* SEARCH 1 2 3 4");
  EXPECT_EQ(c->Cmd("t", "SEARCH NEW").front(), "* SEARCH 2 4");
  EXPECT_EQ(c->Cmd("t", "SEARCH OLD").front(), "* SEARCH");
  auto other = srv.LoginTLS(user_);
  other->Cmd("s", "SELECT Box");
  EXPECT_EQ(other->Cmd("t", "SEARCH RECENT").front(), "* SEARCH");
}

TEST_F(ReadCommandsTest, EmptyMailbox) {
  Fill({});
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE Box");
  EXPECT_EQ(c->Cmd("t", "SEARCH ALL").front(), "* SEARCH");
  EXPECT_EQ(c->Cmd("t", "SEARCH RETURN (MIN MAX COUNT) ALL").front(),
            "* ESEARCH (TAG \"t\") COUNT 0");
  EXPECT_EQ(c->Cmd("t", "SORT (DATE) UTF-8 ALL").front(), "* SORT");
  EXPECT_EQ(c->Cmd("t", "THREAD REFERENCES UTF-8 ALL").front(), "* THREAD");
}

TEST_F(ReadCommandsTest, SortKeys) {
  std::vector<StoredMessage> msgs;
  const struct {
    int64_t uid;
    const char* subject;
    const char* from;
    std::vector<std::string> cc;
    int day;
    int64_t size;
    int arrival;
  } rows[] = {
      {3, "Re: hello", "Zed@x", {}, 12, 300, 3},
      {4, "hello", "amy@x", {"b@x"}, 10, 100, 4},
      {6, "Fwd: [list] Re: Topic", "bob@x", {"a@x"}, 12, 100, 1},
      {8, "apple", "AMY@x", {}, 11, 200, 2},
  };
  for (const auto& r : rows) {
    StoredMessage m = Msg(r.uid);
    m.subject = r.subject;
    m.from = r.from;
    m.cc = r.cc;
    m.date = Day(2023, 3, r.day);
    m.received_at = Day(2023, 4, r.arrival);
    m.size = r.size;
    msgs.push_back(m);
  }
  Fill(msgs);
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE Box");
  const std::pair<std::string, std::string> cases[] = {
      {"SORT (SUBJECT) UTF-8 ALL", "4 1 2 3"},
      {"SORT (DATE) UTF-8 ALL", "2 4 1 3"},
      {"SORT (REVERSE DATE) UTF-8 ALL", "1 3 4 2"},
      {"SORT (CC) UTF-8 ALL", "1 4 3 2"},
      {"SORT (SIZE ARRIVAL) UTF-8 ALL", "3 2 4 1"},
      {"SORT (FROM) UTF-8 ALL", "2 4 3 1"},
      {"SORT (DISPLAYFROM) UTF-8 ALL", "2 4 3 1"},
      {"SORT (REVERSE SIZE) UTF-8 SMALLER 300", "4 2 3"},
      {"UID SORT (ARRIVAL) UTF-8 ALL", "6 8 3 4"},
  };
  for (const auto& [cmd, want] : cases) {
    EXPECT_EQ(c->Cmd("t", cmd).front(), "* SORT " + want) << cmd;
  }
  EXPECT_EQ(c->Cmd("t", "SORT RETURN (MIN MAX COUNT) (SIZE) UTF-8 ALL").front(),
            "* ESORT (TAG t) MIN 1 MAX 4 COUNT 4");
}

// A program that reads no column (flags, number sets) picks the matches before their keys
// are read: only the matches are sorted, by keys read for them, a scattered set by its list.
TEST_F(ReadCommandsTest, SortKeysOfTheMatchesOnly) {
  const struct {
    int64_t uid;
    const char* subject;
    int day;
    bool seen;
  } rows[] = {
      {3, "Re: hello", 12, true},
      {4, "hello", 10, false},
      {6, "Fwd: [list] Re: Topic", 12, false},
      {8, "apple", 11, true},
  };
  std::vector<StoredMessage> msgs;
  for (const auto& r : rows) {
    StoredMessage m = Msg(r.uid);
    m.subject = r.subject;
    m.date = Day(2023, 3, r.day);
    if (r.seen) m.flags = {"\\Seen"};
    msgs.push_back(m);
  }
  Fill(msgs);
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE Box");
  const std::pair<std::string, std::string> cases[] = {
      {"SORT (DATE) UTF-8 UNSEEN", "2 3"},
      {"SORT (REVERSE DATE) UTF-8 SEEN", "1 4"},
      {"UID SORT (SUBJECT) UTF-8 UID 3,8", "8 3"},
      {"UID SORT (REVERSE DATE SUBJECT) UTF-8 NOT UID 4", "3 6 8"},
      {"SORT (SUBJECT) UTF-8 UID 5", ""},
  };
  for (const auto& [cmd, want] : cases) {
    EXPECT_EQ(c->Cmd("t", cmd).front(), want.empty() ? "* SORT" : "* SORT " + want) << cmd;
  }
}

TEST_F(ReadCommandsTest, Threads) {
  auto m = [](int64_t uid, const char* id, const char* subject, const char* irt,
              std::vector<std::string> refs, int day) {
    StoredMessage s = Msg(uid);
    s.message_id = id;
    s.subject = subject;
    s.in_reply_to = irt;
    s.references = std::move(refs);
    s.date = Day(2023, 5, day);
    return s;
  };
  Fill({m(10, "<a>", "Plan", "", {}, 1), m(11, "<b>", "Re: Plan", "<a>", {}, 2),
        m(12, "<c>", "Re: Plan", "", {"<a>", "<b>"}, 3), m(13, "<d>", "Other", "<gone>", {}, 4),
        m(14, "<e>", "Third", "<gone>", {}, 5), m(15, "<a>", "Plan again", "", {}, 6)});
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE Box");
  // 13 and 14 answer one missing message, which stays as their common parent.
  EXPECT_EQ(c->Cmd("t", "UID THREAD REFERENCES UTF-8 ALL").front(),
            "* THREAD (10 11 12)((13)(14))(15)");
  EXPECT_EQ(c->Cmd("t", "THREAD REFERENCES UTF-8 ALL").front(), "* THREAD (1 2 3)((4)(5))(6)");
  // Numbers are places in the whole mailbox, not among the matches.
  EXPECT_EQ(c->Cmd("t", "THREAD REFERENCES UTF-8 UID 12:14").front(), "* THREAD (3)((4)(5))");
  // ORDEREDSUBJECT puts every later message of a subject directly below the first.
  EXPECT_EQ(c->Cmd("t", "THREAD ORDEREDSUBJECT UTF-8 ALL").front(), "* THREAD (1 (2)(3))(4)(5)(6)");
}

// Only the matches are threaded, whatever links the others would have made.
TEST_F(ReadCommandsTest, ThreadsOfTheMatchesOnly) {
  auto m = [](int64_t uid, const char* id, const char* irt, const char* subject, bool seen) {
    StoredMessage s = Msg(uid);
    s.message_id = id;
    s.in_reply_to = irt;
    s.subject = subject;
    s.date = Day(2023, 5, static_cast<unsigned>(uid));
    if (seen) s.flags = {"\\Seen"};
    return s;
  };
  Fill({m(1, "<a>", "", "Plan", true), m(2, "<b>", "<a>", "Re: Plan", false),
        m(3, "<c>", "<b>", "Other", true), m(4, "<d>", "<c>", "Re: Other", false),
        m(5, "", "", "Plan", false)});
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE Box");
  const std::pair<std::string, std::string> cases[] = {
      {"UID THREAD REFERENCES UTF-8 ALL", "((1 2 3 4)(5))"},
      // 2 and 4 lose the messages they answer; the reply 2 joins 5, the original of its
      // subject.
      {"UID THREAD REFERENCES UTF-8 UNSEEN", "(4)(5 2)"},
      {"UID THREAD REFERENCES UTF-8 UID 1,4", "(1)(4)"},
      {"THREAD ORDEREDSUBJECT UTF-8 UNSEEN", "(2 5)(4)"},
  };
  for (const auto& [cmd, want] : cases) {
    EXPECT_EQ(c->Cmd("t", cmd).front(), "* THREAD " + want) << cmd;
  }
}

// THREAD groups by the base subject SORT orders by: a tag that is all the subject is left
// there, a "[fwd: ...]" around it goes, a translated prefix stays.
TEST_F(ReadCommandsTest, ThreadsGroupByTheSortBaseSubject) {
  const std::pair<const char*, const char*> subjects[] = {
      {"[x]", "Tag"},    {"[x] (fwd)", "Tag"}, {"[fwd: [x]]", "Tag"},
      {"AW: Tag", "AW"}, {"Re: [x]", "Tag"},   {"(fwd)", "none"},
  };
  std::vector<StoredMessage> msgs;
  int64_t uid = 1;
  for (const auto& [subject, group] : subjects) {
    StoredMessage s = Msg(uid);
    s.message_id = "<m" + std::to_string(uid) + ">";
    s.subject = subject;
    s.date = Day(2023, 5, static_cast<unsigned>(uid));
    msgs.push_back(std::move(s));
    ++uid;
  }
  Fill(msgs);
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE Box");
  EXPECT_EQ(c->Cmd("t", "THREAD ORDEREDSUBJECT UTF-8 ALL").front(), "* THREAD (1 (2)(3)(5))(4)(6)");
  // REFERENCES gathers the replies and forwards of a subject under its first message.
  EXPECT_EQ(c->Cmd("t", "THREAD REFERENCES UTF-8 ALL").front(), "* THREAD (1 (2)(3)(5))(4)(6)");
  EXPECT_EQ(c->Cmd("t", "SORT (SUBJECT) UTF-8 ALL").front(), "* SORT 6 4 1 2 3 5");
}

// Messages stored through APPEND keep their whole header: the header criteria read it as
// written, and the sent dates are the Date field's own days.
TEST_F(ReadCommandsTest, HeaderCriteriaReadTheWholeHeader) {
  user_ = env()->CreateUser();
  env()->CreateMailbox(user_, "Box");
  TestImapServer srv(*env());
  auto c = srv.LoginTLS(user_);
  const std::string mails[] = {
      "From: \"Alice Example\" <alice@example.com>\r\n"
      "To: team: bob@example.com;\r\n"
      "Bcc: eve@example.com\r\n"
      "Subject: =?utf-8?q?Caf=C3=A9?= plans\r\n"
      "Date: Wed, 1 May 2024 23:30:00 -0500\r\n"
      "X-Spam-Flag: YES\r\n"
      "\r\n"
      "hello\r\n",
      "From: bob@example.com\r\n"
      "To: alice@example.com\r\n"
      "Date: Thu, 2 May 2024 10:00:00 +0000\r\n"
      "\r\n"
      "other\r\n",
  };
  for (const std::string& m : mails) {
    c->Send("a APPEND Box {" + std::to_string(m.size()) + "+}\r\n" + m + "\r\n");
    ASSERT_TRUE(c->Until("a").back().starts_with("a OK"));
  }
  c->Cmd("s", "EXAMINE Box");
  const std::pair<std::string, std::string> cases[] = {
      {"FROM \"alice example\"", "1"},
      {"FROM alice@example", "1"},
      {"TO alice", "2"},
      {"TO bob", "1"},
      {"BCC eve", "1"},
      {"HEADER X-Spam-Flag YES", "1"},
      {"HEADER SUBJECT \"\"", "1"},
      {"SUBJECT caf\xc3\xa9", "1"},
      {"TEXT eve@", "1"},
      {"TEXT other", "2"},
      {"SENTON 1-May-2024", "1"},
      {"SENTON 2-May-2024", "2"},
      {"SENTBEFORE 2-May-2024", "1"},
      {"SENTSINCE 2-May-2024", "2"},
      // Field names in any letter case; the fields a search reads through NOT and OR, and
      // the whole header when one of its keys is TEXT.
      {"HEADER x-spam-flag yes", "1"},
      {"NOT HEADER X-SPAM-FLAG YES", "2"},
      {"OR HEADER X-Spam-Flag YES TEXT other", "1 2"},
      {"OR SENTON 2-May-2024 HEADER X-Spam-Flag YES", "1 2"},
      {"HEADER Date 2024 FROM bob", "2"},
  };
  for (const auto& [criteria, want] : cases) {
    EXPECT_EQ(c->Cmd("t", "SEARCH CHARSET UTF-8 " + criteria).front(), "* SEARCH " + want)
        << criteria;
  }
}

// Messages stored through APPEND, in order, into a new mailbox "Box" of a new user.
void AppendAll(ImapTestEnv& env, TestImapServer& srv, TestUser& user,
               const std::vector<std::string>& mails) {
  user = env.CreateUser();
  env.CreateMailbox(user, "Box");
  auto c = srv.LoginTLS(user);
  for (const std::string& m : mails) {
    c->Send("a APPEND Box {" + std::to_string(m.size()) + "+}\r\n" + m + "\r\n");
    ASSERT_TRUE(c->Until("a").back().starts_with("a OK"));
  }
}

// SORT by the first address's mailbox (a group's name when the field starts with a group),
// the display name for DISPLAYFROM and DISPLAYTO, and the base subject, all compared in the
// i;ascii-casemap collation, where "_" and "[" come after the letters.
TEST_F(ReadCommandsTest, SortKeysOfWholeHeaders) {
  TestImapServer srv(*env());
  AppendAll(*env(), srv, user_,
            {
                "From: a_b@x\r\nTo: zgroup: aaa@x;\r\nCc: \"Nobody\" <c@x>\r\n"
                "Subject: [xyz]\r\n\r\none\r\n",
                "From: \"Zed\" <ab@x>\r\nTo: mmm@x, aaa@x\r\nCc: alpha: zz@x;\r\n"
                "Subject: abc\r\n\r\ntwo\r\n",
                "From: <x (comment)@ (comment) example.org>\r\nTo: undisclosed-recipients:;\r\n"
                "Subject: Re: [fwd: Abd]\r\n\r\nthree\r\n",
                "From: ab@y\r\nSubject: ABC (fwd)\r\n\r\nfour\r\n",
            });
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE Box");
  const std::pair<std::string, std::string> cases[] = {
      {"SORT (SUBJECT) UTF-8 ALL", "2 4 3 1"},     {"SORT (REVERSE SUBJECT) UTF-8 ALL", "1 3 2 4"},
      {"SORT (FROM) UTF-8 ALL", "2 4 1 3"},        {"SORT (REVERSE FROM) UTF-8 ALL", "3 1 2 4"},
      {"SORT (DISPLAYFROM) UTF-8 ALL", "4 1 3 2"}, {"SORT (TO) UTF-8 ALL", "4 2 3 1"},
      {"SORT (DISPLAYTO) UTF-8 ALL", "4 2 3 1"},   {"SORT (CC) UTF-8 ALL", "3 4 2 1"},
      {"SORT (CC SUBJECT) UTF-8 ALL", "4 3 2 1"},  {"SORT (FROM) UTF-8 FROM example.org", "3"},
  };
  for (const auto& [cmd, want] : cases) {
    EXPECT_EQ(c->Cmd("t", cmd).front(), "* SORT " + want) << cmd;
  }
}

// FROM, TO, CC and BCC find an address as the envelope shows it, however the field writes
// it; BODY and TEXT find the text of an attached message; an empty SUBJECT or FROM matches
// every message, an empty HEADER only those with the field.
TEST_F(ReadCommandsTest, SearchFindsWhatTheMessageShows) {
  TestImapServer srv(*env());
  AppendAll(*env(), srv, user_,
            {
                "From: <user-from (comment)@ (comment) domain.org>\r\n"
                "To: \"Some One\" <one (x)@ (y) example.com>\r\n"
                "Cc: crew: mate@example.com;\r\n"
                "Subject: forwarded\r\n"
                "Content-Type: multipart/mixed; boundary=\"BB\"\r\n"
                "\r\n"
                "--BB\r\nContent-Type: text/plain\r\n\r\nsee below\r\n"
                "--BB\r\nContent-Type: message/rfc822\r\n"
                "Content-Disposition: attachment; filename=\"old.eml\"\r\n\r\n"
                "From: inner@example.net\r\nSubject: inner topic\r\n\r\nembedded words\r\n"
                "--BB--\r\n",
                "To: two@example.com\r\n\r\nplain\r\n",
            });
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "EXAMINE Box");
  const std::pair<std::string, std::string> cases[] = {
      {"FROM user-from@domain.org", "1"},
      {"FROM USER-FROM@DOMAIN", "1"},
      {"FROM comment", "1"},
      {"TO one@example.com", "1"},
      {"TO \"some one\"", "1"},
      {"CC crew", "1"},
      {"CC mate@example.com", "1"},
      {"HEADER From user-from@domain.org", ""},
      {"BODY \"embedded words\"", "1"},
      {"BODY \"inner topic\"", "1"},
      {"BODY inner@example.net", "1"},
      {"TEXT embedded", "1"},
      {"BODY below", "1"},
      {"SUBJECT \"\"", "1 2"},
      {"FROM \"\"", "1 2"},
      {"NOT SUBJECT \"\"", ""},
      {"HEADER Subject \"\"", "1"},
      {"HEADER FROM \"\"", "1"},
      {"TO \"\"", "1 2"},
      {"CC \"\"", "1"},
  };
  for (const auto& [criteria, want] : cases) {
    EXPECT_EQ(c->Cmd("t", "SEARCH " + criteria).front(),
              want.empty() ? "* SEARCH" : "* SEARCH " + want)
        << criteria;
  }
}

// SUBJECT and FROM answer alike from the search columns written with each row and, for rows
// stored before the columns (unset), from the whole header; a message another session
// expunged is not found.
TEST_F(ReadCommandsTest, SubjectAndFromFromTheSearchColumns) {
  TestImapServer srv(*env());
  // Encoded words in both fields, and a comment inside the address.
  constexpr const char* kEncodedWords =
      "From: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <joerg (home) @ example.de>\r\n"
      "Subject: =?utf-8?b?R3LDvMOfZSBhdXMgQmVybGlu?=\r\n\r\nb\r\n";
  // A group in From, and two Subject fields in other letter cases, one with a final sigma
  // and the Kelvin sign.
  constexpr const char* kGroupAndTwoSubjects =
      "FROM: team: ann@example.org, Cy <cy@example.net>;\r\n"
      "Subject: first\r\nSUBJECT: ΣΊΣΥΦΟΣ and \xe2\x84\xaa"
      "elvin\r\n\r\nc\r\n";
  // Texts that show only once their encoded words are decoded.
  constexpr const char* kEncodedASCII =
      "From: =?us-ascii?q?hidden_name?= <h@example.com>\r\n"
      "Subject: =?us-ascii?q?hidden_subject?=\r\n\r\nd\r\n";
  AppendAll(*env(), srv, user_,
            {
                "From: \"Ann Bee\" <ann@example.org>\r\nSubject: Quarterly figures\r\n\r\na\r\n",
                kEncodedWords,
                kGroupAndTwoSubjects,
                kEncodedASCII,
                "To: nobody@example.com\r\n\r\ne\r\n",
                "From: gone@example.com\r\nSubject: expunged figures\r\n\r\nf\r\n",
            });
  auto c = srv.LoginTLS(user_);
  c->Cmd("s", "SELECT Box");
  auto other = srv.LoginTLS(user_);
  other->Cmd("s", "SELECT Box");
  other->Cmd("x", "STORE 6 +FLAGS.SILENT (\\Deleted)");
  ASSERT_EQ(other->Cmd("x", "EXPUNGE").back(), "x OK EXPUNGE completed");
  const std::pair<std::string, std::string> cases[] = {
      {"SUBJECT figures", "1"},
      {"SUBJECT \"quarterly FIGURES\"", "1"},
      {"SUBJECT \"gr\xc3\xbc\xc3\x9f"
       "e aus\"",
       "2"},
      {"SUBJECT first", "3"},
      {"SUBJECT \"\xcf\x83\xce\xaf\xcf\x83\xcf\x85\xcf\x86\xce\xbf\xcf\x82\"", "3"},
      {"SUBJECT kelvin", "3"},
      {"SUBJECT \"hidden subject\"", "4"},
      {"SUBJECT hidden_subject", ""},
      {"SUBJECT zebra", ""},
      {"SUBJECT \"\"", "1 2 3 4 5"},
      {"HEADER Subject first", "3"},
      {"FROM ann", "1 3"},
      {"FROM \"ann bee\"", "1"},
      {"FROM joerg@example.de", "2"},
      {"FROM home", "2"},
      {"FROM \"j\xc3\x96rg\"", "2"},
      {"FROM team", "3"},
      {"FROM \"hidden name\"", "4"},
      {"FROM zebra", ""},
      {"FROM \"\"", "1 2 3 4 5"},
      {"HEADER From joerg@example.de", ""},
      {"NOT SUBJECT figures", "2 3 4 5"},
      {"OR SUBJECT first FROM joerg", "2 3"},
      {"SUBJECT figures FROM ann", "1"},
      {"SUBJECT figures FROM cy", ""},
      {"UID 1:3 FROM ann", "1 3"},
      {"SUBJECT gone", ""},
      {"FROM gone", ""},
  };
  auto check = [&](const std::string& rows) {
    for (const auto& [criteria, want] : cases) {
      // The answer, among the other session's changes that come with it.
      std::string found;
      for (const std::string& line : c->Cmd("t", "SEARCH CHARSET UTF-8 " + criteria)) {
        if (line == "* SEARCH" || line.starts_with("* SEARCH ")) found = line;
      }
      EXPECT_EQ(found, want.empty() ? "* SEARCH" : "* SEARCH " + want)
          << criteria << " (" << rows << ")";
    }
  };
  check("columns set");
  EXPECT_EQ(env()->database().QueryValue(
                "SELECT count(*) FROM messages WHERE search_subject IS NOT NULL AND "
                "search_from IS NOT NULL AND mailbox_messages = (SELECT id FROM mailboxes "
                "WHERE name = 'Box' AND user_mailboxes = '" +
                user_.user_id.String() + "')"),
            "5");
  env()->database().Exec(
      "UPDATE messages SET search_subject = NULL, search_from = NULL WHERE mailbox_messages = "
      "(SELECT id FROM mailboxes WHERE name = 'Box' AND user_mailboxes = '" +
      user_.user_id.String() + "')");
  check("columns unset");
}

}  // namespace
}  // namespace tavro::imap
