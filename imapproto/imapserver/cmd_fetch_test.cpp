/*
 * Runs FETCH commands through a real connection between a test client and a server whose backend
 * is a callback set by the test. The parsing tests turn the options the callback receives into a
 * line of text and compare that and the reply with a table. The writing tests let the callback
 * produce items and compare the lines the client reads. The rest cover what happens when a backend
 * announces one literal size and writes another, how output is buffered, and when the connection
 * is closed instead of answered. State such as CONDSTORE sticks to a connection, so the order of
 * cases on one client matters.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/testing/script_session.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {
namespace {

using imapproto::FetchOptions;
using testing::Client;
using testing::ScriptServer;

// {1, 2} gives "1.2", and an empty part gives an empty string.
std::string partText(const std::vector<int>& part) {
  std::string s;
  for (int p : part) s += (s.empty() ? "" : ".") + std::to_string(p);
  return s;
}

// A compact, exact text of what the parser handed to the backend.
std::string describe(const imapproto::NumSet& numbers, const FetchOptions& o) {
  // The items below come out in a fixed order whatever order the client used, so expected texts
  // follow this function and not the command. The prefix shows how the set was parsed; "$" is
  // expected as a UID set even for a plain FETCH.
  std::string s = (numbers.IsUIDSet() ? "uid " : "seq ") + numbers.String();
  auto flag = [&](bool on, const char* name) {
    if (on) s += std::string(" ") + name;
  };
  flag(o.UID, "UID");
  flag(o.Flags, "FLAGS");
  flag(o.InternalDate, "INTERNALDATE");
  flag(o.RFC822Size, "RFC822.SIZE");
  flag(o.Envelope, "ENVELOPE");
  flag(o.ModSeq, "MODSEQ");
  flag(o.EmailID, "EMAILID");
  flag(o.ThreadID, "THREADID");
  // The value is held once for both names, so a request for BODY and BODYSTRUCTURE together shows
  // a single " BS(ext)".
  if (o.BodyStructure) s += o.BodyStructure->Extended ? " BS(ext)" : " BS";
  for (const auto& b : o.BodySection) {
    // The form is part, bar, specifier: BODY.PEEK[1.2.TEXT] becomes "SEC-peek[1.2|TEXT]" and
    // BODY[] becomes "SEC[|]".
    s += fmt::format(" SEC{}[{}|{}", b.Peek ? "-peek" : "", partText(b.Part), b.Specifier);
    if (!b.HeaderFields.empty()) s += "|" + fmt::format("{}", fmt::join(b.HeaderFields, ","));
    if (!b.HeaderFieldsNot.empty()) {
      s += "|not " + fmt::format("{}", fmt::join(b.HeaderFieldsNot, ","));
    }
    s += "]";
    if (b.Partial) s += fmt::format("<{}.{}>", b.Partial->Offset, b.Partial->Size);
  }
  for (const auto& b : o.BinarySection) {
    s += fmt::format(" BIN{}[{}]", b.Peek ? "-peek" : "", partText(b.Part));
    if (b.Partial) s += fmt::format("<{}.{}>", b.Partial->Offset, b.Partial->Size);
  }
  for (const auto& b : o.BinarySectionSize) s += fmt::format(" BINSIZE[{}]", partText(b.Part));
  // Zero stands for no CHANGEDSINCE and is left out.
  if (o.ChangedSince != 0) s += fmt::format(" CHANGEDSINCE {}", o.ChangedSince);
  flag(o.Vanished, "VANISHED");
  return s;
}

// The default backend only records what it was asked and answers nothing. Tests that check the
// output replace script->fetch with their own callback.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.script->fetch = [this](FetchWriter&, const imapproto::NumSet& n, const FetchOptions& o) {
      seen_.Set(describe(n, o));
      return Error();
    };
  }
  // Takes the recorded text; the tests expect "<not called>" when the backend was not reached.
  std::string seen() { return seen_.Take(); }

  ScriptServer srv_;
  testing::Seen seen_;
};

TEST_F(FetchTest, ParsesItemsSectionsAndModifiers) {
  // Each case gives the command, the text the backend should have seen and, for a refused command,
  // the whole tagged reply. "<not called>" proves that the parser stopped the command before the
  // backend.
  std::vector<testing::ParseCase> cases = {
      {"FETCH 1 ALL", "seq 1 FLAGS INTERNALDATE RFC822.SIZE ENVELOPE"},
      {"FETCH 1 (FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)",
       "seq 1 FLAGS INTERNALDATE RFC822.SIZE ENVELOPE"},
      {"FETCH 1:3 FAST", "seq 1:3 FLAGS INTERNALDATE RFC822.SIZE"},
      {"FETCH 1 FULL", "seq 1 FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BS"},
      {"FETCH 1 (BODY BODYSTRUCTURE)", "seq 1 BS(ext)"},
      {"FETCH 1 (BODYSTRUCTURE BODY)", "seq 1 BS(ext)"},
      {"fetch 1 body.peek[header.fields (from To)]", "seq 1 SEC-peek[|HEADER|from,To]"},
      {"FETCH 1 BODY[HEADER.FIELDS.NOT (X-Spam)]", "seq 1 SEC[|HEADER|not X-Spam]"},
      {"FETCH 1 BODY[HEADER.FIELDS ()]", "seq 1 SEC[|HEADER]"},
      {"FETCH 1 (BODY[] BODY[1.2] BODY[1.2.TEXT] BODY[MIME] BODY[3.MIME])",
       "seq 1 SEC[|] SEC[1.2|] SEC[1.2|TEXT] SEC[|MIME] SEC[3|MIME]"},
      {"FETCH 1 BODY[]<0.100>", "seq 1 SEC[|]<0.100>"},
      {"FETCH 1 BODY.PEEK[TEXT]<8589934592.10>", "seq 1 SEC-peek[|TEXT]<8589934592.10>"},
      {"FETCH 1 (BINARY[1.2]<5.10> BINARY.PEEK[] BINARY.SIZE[3])",
       "seq 1 BIN[1.2]<5.10> BIN-peek[] BINSIZE[3]"},
      {"FETCH 1 (RFC822 RFC822.PEEK RFC822.HEADER RFC822.TEXT)",
       "seq 1 SEC[|] SEC-peek[|] SEC-peek[|HEADER] SEC[|TEXT]"},
      {"FETCH 1 ()", "seq 1"},
      {"UID FETCH 1:* ()", "uid 1:* UID"},
      {"UID FETCH 1:4294967295 FLAGS", "uid 1:4294967295 UID FLAGS"},
      {"FETCH $ FLAGS", "uid $ FLAGS"},
      // Errors of the parser.
      {"FETCH 1 (ALL)", "<not called>", "t BAD [CLIENTBUG] FETCH macros are not allowed in a list"},
      {"FETCH 1 (FLAGS FOO)", "<not called>", "t BAD [CLIENTBUG] Unknown FETCH data item"},
      {"FETCH 1 BODY[FOO]", "<not called>", "t BAD [CLIENTBUG] unknown body section specifier"},
      // Part numbers travel as int: anything above 2^31-1 is refused, not wrapped or dropped.
      {"FETCH 1 BODY[2147483647.1]", "seq 1 SEC[2147483647.1|]"},
      {"FETCH 1 BODY[4294967296]", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected part number below 2147483648, got \"]\""},
      {"FETCH 1 BODY[1.3000000000.MIME]", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected part number below 2147483648, got \".\""},
      {"FETCH 1 BINARY[2147483648]", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected part number below 2147483648, got \"]\""},
      {"FETCH 1 BODY[1.]", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected atom, got \"]\""},
      {"FETCH 1 BODY[]<5>", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected '.', got \">\""},
      {"FETCH 1 BODY.PEEK", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected '[', got \"\\r\""},
      {"FETCH 1 BINARY.SIZE[1]<0.10>", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected CRLF, got \"<\""},
      {"FETCH 1 ([)", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: expected msg-att name, got \"[\""},
      // The client's mistakes in modifiers and number sets are syntax errors that say what
      // was wrong, never the server's fault.
      {"FETCH 1 FLAGS (FOO 1)", "<not called>", "t BAD [CLIENTBUG] Unknown FETCH modifier: FOO"},
      {"FETCH 3:x FLAGS", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: bad number set value \"3:x\": not a number"},
      {"FETCH 0 FLAGS", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: bad number set value \"0\": numbers begin at 1"},
      {"UID FETCH 0:5 FLAGS", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: bad number set value \"0:5\": numbers begin at 1"},
      {"UID FETCH 1:4294967296 FLAGS", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: bad number set value \"1:4294967296\": numbers end at "
       "4294967295"},
      {"FETCH 1,01 FLAGS", "<not called>",
       "t BAD [CLIENTBUG] Syntax error: bad number set value \"01\": a number has no leading "
       "zero"},
  };
  auto c = srv_.Selected();
  testing::RunParseCases(*c, seen_, cases);
  // MODSEQ and CHANGEDSINCE, with QRESYNC on: from then on every FETCH asks for MODSEQ.
  auto qr = srv_.Selected();
  // Enabling QRESYNC brings CONDSTORE with it, which is why the first plain FETCH below already
  // shows MODSEQ.
  ASSERT_EQ(qr->Cmd("e", "ENABLE QRESYNC").back(), "e OK ENABLE completed");
  testing::RunParseCases(
      *qr, seen_,
      {
          {"FETCH 1 (FLAGS)", "seq 1 FLAGS MODSEQ"},
          {"fetch 1 (uid modseq emailid threadid)", "seq 1 UID MODSEQ EMAILID THREADID"},
          {"FETCH 1:* (FLAGS) (CHANGEDSINCE 12345)", "seq 1:* FLAGS MODSEQ CHANGEDSINCE 12345"},
          {"UID FETCH 1:* (FLAGS) (CHANGEDSINCE 1 VANISHED)",
           "uid 1:* UID FLAGS MODSEQ CHANGEDSINCE 1 VANISHED"},
          {"UID FETCH 1:* (FLAGS) (VANISHED CHANGEDSINCE 1)",
           "uid 1:* UID FLAGS MODSEQ CHANGEDSINCE 1 VANISHED"},
          {"FETCH 1:* (FLAGS) (CHANGEDSINCE 1 VANISHED)", "<not called>",
           "t BAD [CLIENTBUG] VANISHED modifier only allowed with UID FETCH"},
          {"FETCH 1:* (FLAGS) (CHANGEDSINCE 1 FOO)", "<not called>",
           "t BAD [CLIENTBUG] Unknown FETCH modifier: FOO"},
          {"UID FETCH 1:* FLAGS (VANISHED)", "<not called>",
           "t BAD [CLIENTBUG] VANISHED modifier requires CHANGEDSINCE"},
          {"FETCH 1 FLAGS (CHANGEDSINCE 1 CHANGEDSINCE 2)", "<not called>",
           "t BAD [CLIENTBUG] FETCH modifier CHANGEDSINCE given twice"},
      });
  // A CONDSTORE-enabling FETCH switches CONDSTORE on; a plain one does not.
  auto cs = srv_.Selected();
  // The first and third commands are the same. Only the MODSEQ request between them makes the
  // third ask the backend for MODSEQ, so the cases must run in this order on one connection.
  testing::RunParseCases(*cs, seen_,
                         {{"FETCH 1 (FLAGS)", "seq 1 FLAGS"},
                          {"FETCH 1 (MODSEQ)", "seq 1 MODSEQ"},
                          {"FETCH 1 (FLAGS)", "seq 1 FLAGS MODSEQ"}});
  // VANISHED is for a client that enabled QRESYNC.
  auto plain = srv_.Selected();
  // The same command is accepted above on the connection that enabled QRESYNC; only the session's
  // state differs.
  testing::RunParseCases(*plain, seen_,
                         {{"UID FETCH 1:* (FLAGS) (CHANGEDSINCE 1 VANISHED)", "<not called>",
                           "t BAD [CLIENTBUG] VANISHED modifier requires QRESYNC to be enabled"}});
  // None of them was taken for the server's failure.
  for (const std::string& line : srv_.Log())
    EXPECT_EQ(line.find("handling"), std::string::npos) << line;
}

// A backend that does not offer BINARY: its items are unknown, never answered with nothing.
TEST(FetchWithoutBinaryTest, BinaryItemsAreUnknown) {
  // The capability set leaves out BINARY, which is what handleFetch asks about. The server is
  // built here because the fixture's has the default set, with which the BINARY items above are
  // accepted.
  testing::ScriptServer srv(true, nullptr, imapproto::CapSet{"IMAP4rev1", "IMAP4rev2"});
  testing::Seen seen;
  srv.script->fetch = [&seen](FetchWriter&, const imapproto::NumSet& n, const FetchOptions& o) {
    seen.Set(describe(n, o));
    return Error();
  };
  auto c = srv.Selected();
  // The last case shows that the refusal is limited to the BINARY items and that the connection
  // still serves ordinary sections after three BAD replies.
  testing::RunParseCases(
      *c, seen,
      {{"FETCH 1 BINARY[1]", "<not called>", "t BAD [CLIENTBUG] Unknown FETCH data item"},
       {"FETCH 1 (FLAGS BINARY.PEEK[])", "<not called>",
        "t BAD [CLIENTBUG] Unknown FETCH data item"},
       {"UID FETCH 1 BINARY.SIZE[1]", "<not called>", "t BAD [CLIENTBUG] Unknown FETCH data item"},
       {"FETCH 1 (FLAGS BODY.PEEK[1])", "seq 1 FLAGS SEC-peek[1|]"}});
}

// With no mailbox selected, a well-formed FETCH gets the state error, but a malformed one gets its
// parse error, which shows that the line is read before the command is admitted.
TEST_F(FetchTest, StateCheckComesAfterTheLine) {
  auto c = srv_.LoggedIn();
  EXPECT_EQ(c->Cmd("a", "FETCH 1 FLAGS").back(),
            "a BAD [CLIENTBUG] This command is only valid in the selected state");
  EXPECT_EQ(c->Cmd("b", "FETCH 1 (ALL)").back(),
            "b BAD [CLIENTBUG] FETCH macros are not allowed in a list");
  EXPECT_EQ(seen(), "<not called>");
}

// Writes one literal section whole.
void section(FetchResponseWriter& w, const imapproto::FetchItemBodySection& s,
             std::string_view data) {
  // The size is announced before the data, so it must equal the number of bytes written or Close
  // fails. An Error tests true when something went wrong, hence ASSERT_FALSE for success.
  auto lit = w.WriteBodySection(s, static_cast<int64_t>(data.size()));
  ASSERT_FALSE(lit->Write(data));
  ASSERT_FALSE(lit->Close());
}

// A text part of 120 bytes and 4 lines. The parameters are given with format first and the
// encoding in capitals, while the expected output has charset first and the encoding in lower
// case.
std::shared_ptr<imapproto::BodyStructureSinglePart> textPart(bool extended) {
  auto p = std::make_shared<imapproto::BodyStructureSinglePart>();
  p->Type = "text";
  p->Subtype = "plain";
  p->Params = {{"format", "flowed"}, {"charset", "utf-8"}};
  p->Encoding = "QUOTED-PRINTABLE";
  p->Size = 120;
  p->Text = imapproto::BodyStructureText{4};
  if (extended) {
    // The disposition has no parameters and the last field is empty, so the wire shows (\"inline\"
    // NIL) (\"en\") NIL.
    p->Extended = imapproto::BodyStructureSinglePartExt{
        imapproto::BodyStructureDisposition{"inline", {}}, {"en"}, ""};
  }
  return p;
}

// The zone is in seconds east of UTC: 3600 is written as +0100 and -3600 as -0100.
imapproto::Time at(int y, unsigned mo, unsigned d, int h, int mi, int sec, int32_t zone) {
  return imapproto::Time::FromCivil(y, mo, d, h, mi, sec, 0, zone);
}

// Each case pairs a command with what the backend writes and the exact lines expected. The writer
// puts items out in the order the backend calls it, not the order of the request.
TEST_F(FetchTest, WritesEachItem) {
  using Write = std::function<void(FetchResponseWriter&, const FetchOptions&)>;
  imapproto::Envelope full;
  full.Date = at(2024, 3, 5, 9, 4, 5, 3600);
  // Not ASCII, so the whole subject is sent as an encoded word: the tab becomes =09 and the space
  // an underscore.
  full.Subject = "Grüße\tand more";
  // Only From is set. The expected envelope repeats it in the places of Sender and Reply-To, which
  // is why Ann Bee appears three times.
  full.From = {{"Ann Bee", "ann", "example.org"}};
  full.To = {{"", "bob", "example.org"}, {"Cé", "cy", "example.net"}};
  full.Cc = {};
  // The ids are held without angle brackets; the writer adds them and joins the two with a space.
  full.InReplyTo = {"a@x", "b@y"};
  full.MessageID = "m1@example.org";
  // Dates beyond the nanosecond clock's years, and one just before 1970 west of UTC.
  imapproto::Envelope y1013, y3003, y1969;
  y1013.Date = at(1013, 12, 14, 10, 11, 12, 3600);
  y3003.Date = at(3003, 7, 1, 10, 56, 37, 7200);
  // 23:00 at -0100 is midnight UTC, which is exactly second 0 of the Unix clock. The date must
  // still be written out and not be taken for a missing one.
  y1969.Date = at(1969, 12, 31, 23, 0, 0, -3600);
  imapproto::Envelope plain;
  // A tab alone does not call for encoding: this subject is sent as it is in quotes, unlike the
  // one above.
  plain.Subject = "Plain\tsubject";
  // Sender is set without From, and From then stays NIL: the filling in works from From only. The
  // fourth field of the second address is its route, which goes on the wire between the name and
  // the mailbox.
  plain.Sender = {{"", "list", "example.com", ""}, {"", "via", "example.com", "@relay.example"}};
  auto multi = std::make_shared<imapproto::BodyStructureMultiPart>();
  // Both children are the same extended part; on the wire they follow each other with no space
  // between them.
  multi->Children = {textPart(true), textPart(true)};
  multi->Subtype = "mixed";
  multi->Extended =
      imapproto::BodyStructureMultiPartExt{{{"boundary", "xx"}}, std::nullopt, {}, "http://x"};
  struct Case {
    std::string cmd;
    Write write;
    std::vector<std::string> lines;
  } cases[] = {
      {"FETCH 3 (UID FLAGS)",
       [](auto& w, auto&) {
         // UID 7 is not the sequence number 3 that opens the line, so a mix-up of the two would
         // show.
         w.WriteUID(7);
         w.WriteFlags({"\\Seen", "\\Answered"});
       },
       {"* 3 FETCH (UID 7 FLAGS (\\Seen \\Answered))"}},
      {"FETCH 1 ()", [](auto&, auto&) {}, {"* 1 FETCH ()"}},
      {"FETCH 1 (RFC822.SIZE INTERNALDATE MODSEQ)",
       [](auto& w, auto&) {
         // Larger than 32 bits can hold, as a message size may be.
         w.WriteRFC822Size(5000000000);
         // The offset is -19800 seconds, five and a half hours, and is written -0530. A one-digit
         // day is padded with a space.
         w.WriteInternalDate(at(2024, 3, 5, 9, 4, 5, -5 * 3600 - 1800));
         // The largest unsigned 64-bit value; it would come out negative if it passed through a
         // signed type.
         w.WriteModSeq(18446744073709551615u);
       },
       {"* 1 FETCH (RFC822.SIZE 5000000000 INTERNALDATE \" 5-Mar-2024 09:04:05 -0530\" "
        "MODSEQ (18446744073709551615))"}},
      {"FETCH 1 (EMAILID THREADID)",
       [](auto& w, auto&) {
         w.WriteEmailID("M6d99ac3275bb4e");
         // An empty thread id is written as NIL without parentheses.
         w.WriteThreadID("");
         w.WriteThreadID("T64b478a75b7ea9");
       },
       {"* 1 FETCH (EMAILID (M6d99ac3275bb4e) THREADID NIL THREADID (T64b478a75b7ea9))"}},
      {"FETCH 1 BODY.PEEK[HEADER.FIELDS (From To)]<0.10>",
       [](auto& w, auto& o) { section(w, o.BodySection[0], "From: a\r\n"); },
       {"* 1 FETCH (BODY[HEADER.FIELDS (\"From\" \"To\")]<0> {9}", "From: a", ")"}},
      {"FETCH 1 BODY[HEADER.FIELDS.NOT (X-Spam)]",
       [](auto& w, auto& o) { section(w, o.BodySection[0], ""); },
       {"* 1 FETCH (BODY[HEADER.FIELDS.NOT (\"X-Spam\")] {0}", ")"}},
      {"FETCH 1 (BODY[]<8589934592.10> BODY[1.2.MIME] BODY[] BODY[2])",
       [](auto& w, auto& o) {
         // A partial answer names only its offset: <8589934592.10> comes back as <8589934592>. No
         // line break follows a literal, so the next item starts on the line that holds the "x".
         for (const auto& s : o.BodySection) section(w, s, "x");
       },
       {"* 1 FETCH (BODY[]<8589934592> {1}", "x BODY[1.2.MIME] {1}", "x BODY[] {1}",
        "x BODY[2] {1}", "x)"}},
      {"FETCH 1 (RFC822.HEADER RFC822 RFC822.PEEK RFC822.TEXT BODY[HEADER])",
       [](auto& w, auto& o) {
         // RFC822.HEADER and BODY[HEADER] both ask for the header, yet each has to be answered
         // under the name the client used.
         for (const auto& s : o.BodySection) section(w, s, "y");
       },
       {"* 1 FETCH (RFC822.HEADER {1}", "y RFC822 {1}", "y RFC822.PEEK {1}", "y RFC822.TEXT {1}",
        "y BODY[HEADER] {1}", "y)"}},
      // A backend may hand back copies of the sections: the names follow the values.
      {"FETCH 1 (RFC822.TEXT BODY[TEXT] RFC822)",
       [](auto& w, auto& o) {
         // RFC822.TEXT and BODY[TEXT] parse to sections with the same values, and the copies have
         // new addresses, so here the two names can be told apart only by the order in which they
         // are written.
         for (const auto& s : std::vector<imapproto::FetchItemBodySection>(o.BodySection)) {
           section(w, s, "z");
         }
       },
       {"* 1 FETCH (RFC822.TEXT {1}", "z BODY[TEXT] {1}", "z RFC822 {1}", "z)"}},
      {"FETCH 1 (BINARY[1.2]<0.5> BINARY.PEEK[] BINARY.SIZE[1])",
       [](auto& w, auto& o) {
         for (const auto& s : o.BinarySection) {
           auto lit = w.WriteBinarySection(s, 2);
           // The length is given because the data starts with a NUL, which would end a plain C
           // string. Binary data is announced as "~{2}", the literal form that may hold a NUL.
           ASSERT_FALSE(lit->Write(std::string("\0z", 2)));
           ASSERT_FALSE(lit->Close());
         }
         w.WriteBinarySectionSize(o.BinarySectionSize[0], 42);
       },
       {"* 1 FETCH (BINARY[1.2] ~{2}", std::string("\0z BINARY[] ~{2}", 16),
        std::string("\0z BINARY.SIZE[1] 42)", 21)}},
      {"FETCH 1 ENVELOPE",
       [](auto& w, auto&) { w.WriteEnvelope(nullptr); },
       {"* 1 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))"}},
      {"FETCH 1 ENVELOPE",
       [&](auto& w, auto&) { w.WriteEnvelope(&full); },
       {"* 1 FETCH (ENVELOPE (\"Tue, 05 Mar 2024 09:04:05 +0100\" "
        "\"=?utf-8?q?Gr=C3=BC=C3=9Fe=09and_more?=\" "
        "((\"Ann Bee\" NIL \"ann\" \"example.org\")) ((\"Ann Bee\" NIL \"ann\" \"example.org\")) "
        "((\"Ann Bee\" NIL \"ann\" \"example.org\")) "
        "((NIL NIL \"bob\" \"example.org\")(\"=?utf-8?q?C=C3=A9?=\" NIL \"cy\" \"example.net\")) "
        "NIL NIL \"<a@x> <b@y>\" \"<m1@example.org>\"))"}},
      {"FETCH 1 (INTERNALDATE ENVELOPE)",
       [&](auto& w, auto&) {
         // The same date is written in two styles: the internal date pads the day with a space, as
         // in " 1-Jul-3003", while the envelope pads with a zero and adds the weekday, as in "Fri,
         // 01 Jul 3003".
         w.WriteInternalDate(y1013.Date);
         w.WriteEnvelope(&y1013);
         w.WriteInternalDate(y3003.Date);
         w.WriteEnvelope(&y3003);
         w.WriteEnvelope(&y1969);
       },
       {"* 1 FETCH (INTERNALDATE \"14-Dec-1013 10:11:12 +0100\" ENVELOPE (\"Tue, 14 Dec 1013 "
        "10:11:12 +0100\" NIL NIL NIL NIL NIL NIL NIL NIL NIL) INTERNALDATE \" 1-Jul-3003 "
        "10:56:37 +0200\" ENVELOPE (\"Fri, 01 Jul 3003 10:56:37 +0200\" NIL NIL NIL NIL NIL NIL "
        "NIL NIL NIL) ENVELOPE (\"Wed, 31 Dec 1969 23:00:00 -0100\" NIL NIL NIL NIL NIL NIL NIL "
        "NIL NIL))"}},
      {"FETCH 1 ENVELOPE",
       [&](auto& w, auto&) { w.WriteEnvelope(&plain); },
       {"* 1 FETCH (ENVELOPE (NIL \"Plain\tsubject\" NIL ((NIL NIL \"list\" \"example.com\")"
        "(NIL \"@relay.example\" \"via\" \"example.com\")) NIL NIL NIL NIL NIL NIL))"}},
      {"FETCH 1 BODY",
       [](auto& w, auto&) { w.WriteBodyStructure(*textPart(false)); },
       {"* 1 FETCH (BODY (\"text\" \"plain\" (\"charset\" \"utf-8\" \"format\" \"flowed\") NIL "
        "NIL \"quoted-printable\" 120 4))"}},
      {"FETCH 1 (BODYSTRUCTURE BODY)",
       [](auto& w, auto&) { w.WriteBodyStructure(*textPart(true)); },
       {"* 1 FETCH (BODY (\"text\" \"plain\" (\"charset\" \"utf-8\" \"format\" \"flowed\") NIL "
        "NIL \"quoted-printable\" 120 4) BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" "
        "\"utf-8\" \"format\" \"flowed\") NIL NIL \"quoted-printable\" 120 4 NIL (\"inline\" "
        "NIL) (\"en\") NIL))"}},
      {"FETCH 1 BODYSTRUCTURE",
       [&](auto& w, auto&) { w.WriteBodyStructure(*multi); },
       {"* 1 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\" \"format\" "
        "\"flowed\") NIL NIL \"quoted-printable\" 120 4 NIL (\"inline\" NIL) (\"en\") NIL)"
        "(\"text\" \"plain\" (\"charset\" \"utf-8\" \"format\" \"flowed\") NIL NIL "
        "\"quoted-printable\" 120 4 NIL (\"inline\" NIL) (\"en\") NIL) \"mixed\" (\"boundary\" "
        "\"xx\") NIL NIL \"http://x\"))"}},
      {"FETCH 1 BODY",
       [](auto& w, auto&) {
         // A message inside a message. No encoding is set, so "7bit" is expected, and the missing
         // envelope is written as ten NILs. The inner structure comes next and the line count 12
         // last.
         imapproto::BodyStructureSinglePart msg;
         msg.Type = "message";
         msg.Subtype = "rfc822";
         msg.Size = 300;
         msg.MessageRFC822 = std::make_shared<imapproto::BodyStructureMessageRFC822>();
         msg.MessageRFC822->BodyStructure = textPart(false);
         msg.MessageRFC822->NumLines = 12;
         w.WriteBodyStructure(msg);
       },
       {"* 1 FETCH (BODY (\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 300 (NIL NIL NIL NIL NIL "
        "NIL NIL NIL NIL NIL) (\"text\" \"plain\" (\"charset\" \"utf-8\" \"format\" \"flowed\") "
        "NIL NIL \"quoted-printable\" 120 4) 12))"}},
      {"FETCH 1 (FLAGS)",  // a flag the wire cannot carry: the response is dropped
       [](auto& w, auto&) { w.WriteFlags({"\\Seen", "two words"}); },
       {"t NO [SERVERBUG] Internal server error"}},
  };
  // All cases share this connection. CONDSTORE stays on after the MODSEQ case, but that does not
  // change the expected lines, because the backend writes only what its case tells it to.
  auto c = srv_.Selected();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    srv_.script->fetch = [&](FetchWriter& fw, const imapproto::NumSet& n, const FetchOptions& o) {
      // The message number is taken from the command, so "FETCH 3" is answered with "* 3".
      // AsSeqSet is usable because no command in the table is a UID FETCH.
      auto w = fw.CreateMessage(n.AsSeqSet()->Ranges()[0].Start);
      tc.write(*w, o);
      // The writer keeps an encoding error until Close, and returning it from here is what turns
      // the last case into a tagged NO.
      return w->Close();
    };
    auto r = c->Cmd("t", tc.cmd);
    auto want = tc.lines;
    // A case that expects a failure lists its own tagged reply; the others get the usual OK added.
    if (!want.back().starts_with("t ")) want.push_back("t OK FETCH completed");
    EXPECT_EQ(r, want);
  }
}

// Sends the command and reads to the end of the connection; gives the tagged reply if one
// came (there must be none once a literal was cut short).
std::string untilEOF(Client& c, const std::string& cmd) {
  c.Send(cmd + "\r\n");
  std::string tagged;
  // The client's Line gives a text starting with "<" once the connection has ended, which stops
  // the loop.
  for (std::string l = c.Line(); !l.starts_with("<"); l = c.Line()) {
    // The first two characters are the tag and its space, so the tag in cmd must be a single
    // character.
    if (l.starts_with(cmd.substr(0, 2))) tagged = l;
  }
  return tagged;
}

TEST_F(FetchTest, LiteralByteCounts) {
  auto c = srv_.Selected();
  // Declared outside the callback so that they can be checked after the command has finished.
  Error too_many, twice;
  srv_.script->fetch = [&](FetchWriter& fw, const imapproto::NumSet&, const FetchOptions& o) {
    auto w = fw.CreateMessage(1);
    auto lit = w->WriteBodySection(o.BodySection[0], 12);
    // 13 bytes against an announced 12. The write is refused as a whole and counts for nothing,
    // which the next line proves: a full 12 bytes still fit.
    too_many = lit->Write("0123456789abc");
    EXPECT_FALSE(lit->Write("0123456789ab"));
    EXPECT_FALSE(lit->Close());
    EXPECT_FALSE(w->Close());
    // A second Close must report an error and write nothing; the expected lines hold only one
    // closing parenthesis.
    twice = w->Close();
    return Error();
  };
  EXPECT_EQ(c->Cmd("a", "FETCH 1 BODY[]"),
            (std::vector<std::string>{"* 1 FETCH (BODY[] {12}", "0123456789ab)",
                                      "a OK FETCH completed"}));
  EXPECT_EQ(too_many.Message(), "wrote too many bytes in literal");
  EXPECT_EQ(twice.Message(), "imapserver: FetchResponseWriter already closed");

  // Fewer bytes than announced: the client must not read what follows as message data.
  // The sink's error is handed over once the backend is done: the client sees the end of the
  // connection while the backend is still inside Close.
  auto done = std::make_shared<std::promise<std::string>>();
  // The promise is captured by value through a shared pointer, so the callback keeps it alive by
  // itself and holds no reference to this frame.
  srv_.script->fetch = [done](FetchWriter& fw, const imapproto::NumSet&, const FetchOptions& o) {
    auto w = fw.CreateMessage(1);
    auto lit = w->WriteBodySection(o.BodySection[0], 12);
    // 10 of the 12 announced bytes, which gives the "2 remaining" in the message below.
    EXPECT_FALSE(lit->Write("0123456789"));
    Error e = lit->Close();
    (void)w->Close();
    done->set_value(e.Message());
    return e;
  };
  // An empty result means that no tagged reply arrived. The client still counts on 2 bytes and
  // would take the start of a reply for message data.
  EXPECT_EQ(untilEOF(*c, "b FETCH 1 BODY[]"), "");
  // get() waits until the callback has handed over its error, so the comparison cannot run too
  // early.
  EXPECT_EQ(done->get_future().get(), "wrote too few bytes in literal (2 remaining)");
}

// A section far larger than the connection's buffer is streamed through in chunks.
TEST_F(FetchTest, LargeLiteralIsStreamed) {
  // 3145728 bytes, the number expected in the announcement below.
  constexpr size_t kSize = 3 << 20;
  auto c = srv_.Selected();
  srv_.script->fetch = [&](FetchWriter& fw, const imapproto::NumSet&, const FetchOptions& o) {
    auto w = fw.CreateMessage(1);
    auto lit = w->WriteBodySection(o.BodySection[0], kSize);
    const std::string chunk(64 << 10, 'a');
    // 48 chunks of 65536 bytes make exactly kSize. The size has to stay a multiple of the chunk,
    // or the last write would go past the announced size and be refused.
    for (size_t n = 0; n < kSize; n += chunk.size()) EXPECT_FALSE(lit->Write(chunk));
    EXPECT_FALSE(lit->Close());
    // An item after the literal shows that the response carries on correctly once the streamed
    // data has ended.
    w->WriteUID(9);
    return w->Close();
  };
  EXPECT_EQ(
      c->Cmd("a", "FETCH 1 BODY[]"),
      (std::vector<std::string>{"* 1 FETCH (BODY[] {3145728}", std::string(kSize, 'a') + " UID 9)",
                                "a OK FETCH completed"}));
}

// Counts the sends of the server's side of a connection.
class CountingStream final : public testing::ForwardStream {
 public:
  // The base is built before the members, so it gets the raw pointer while s still owns the
  // stream; own_ then takes ownership and keeps the stream alive as long as the base uses it.
  CountingStream(std::unique_ptr<net::Stream> s, std::shared_ptr<std::atomic<size_t>> writes)
      : ForwardStream(s.get()), own_(std::move(s)), writes_(std::move(writes)) {}
  // Counts calls and not bytes, since the test is about how many sends the output takes.
  Error Write(std::string_view d) override {
    ++*writes_;
    return s_->Write(d);
  }

 private:
  std::unique_ptr<net::Stream> own_;
  // Shared with the test, which reads the count while the server owns this stream, and atomic
  // because the two sides may run on different threads.
  std::shared_ptr<std::atomic<size_t>> writes_;
};

// A command's responses gather in the connection's buffer: a FETCH of many short lines
// leaves in a few buffer-sized sends, every line in order; a response broken off by an
// encoding error takes none of the lines before it with it.
TEST(FetchOutput, ManyLinesLeaveInFewSendsAndInOrder) {
  constexpr uint32_t kMessages = 20000, kBroken = 777;
  auto writes = std::make_shared<std::atomic<size_t>>(0);
  // Wraps the server's end of the connection, so what the client sends is not counted.
  testing::ScriptServer srv(true, [writes](std::unique_ptr<net::Stream> s) {
    return std::unique_ptr<net::Stream>(new CountingStream(std::move(s), writes));
  });
  srv.script->fetch = [&](FetchWriter& fw, const imapproto::NumSet&, const FetchOptions&) {
    for (uint32_t seq = 1; seq <= kMessages; ++seq) {
      auto w = fw.CreateMessage(seq);
      w->WriteUID(seq + 100);
      if (seq == kBroken) {
        w->WriteFlags({"two words"});
        // Close reports the bad flag, but the callback goes on and returns success at the end, so
        // the command still finishes with OK and only this one message is missing.
        EXPECT_TRUE(w->Close());
      } else {
        w->WriteFlags({"\\Seen"});
        EXPECT_FALSE(w->Close());
      }
    }
    return Error();
  };
  auto c = srv.Selected();
  // Taken after login and select, so that only the sends of the FETCH are counted.
  size_t before = *writes;
  auto lines = c->Cmd("t", "FETCH 1:* (UID FLAGS)");
  size_t sends = *writes - before;

  std::vector<std::string> want;
  size_t bytes = 0;
  for (uint32_t seq = 1; seq <= kMessages; ++seq) {
    if (seq == kBroken) continue;
    want.push_back(fmt::format("* {} FETCH (UID {} FLAGS (\\Seen))", seq, seq + 100));
    // The 2 is for the line's CRLF, which the client strips: the first line has 33 characters and
    // takes 35 bytes.
    bytes += want.back().size() + 2;
  }
  want.emplace_back("t OK FETCH completed");
  bytes += want.back().size() + 2;
  ASSERT_EQ(lines, want);
  // The division rounds down, so one extra send covers the last, partly filled buffer and the
  // other is slack. Sending each line by itself would take about 20000.
  EXPECT_LE(sends, bytes / kWriteBufferSize + 2) << bytes << " bytes";
}

// The response writer is closed while a literal is still owed. The client has no way to find the
// end of the data, so the connection has to end without a tagged reply.
TEST_F(FetchTest, DroppedLiteralClosesTheConnection) {
  auto c = srv_.Selected();
  srv_.script->fetch = [&](FetchWriter& fw, const imapproto::NumSet&, const FetchOptions& o) {
    auto w = fw.CreateMessage(1);
    auto lit = w->WriteBodySection(o.BodySection[0], 5);
    return w->Close();  // the sink is still open and owes 5 bytes
  };
  EXPECT_EQ(untilEOF(*c, "a FETCH 1 BODY[TEXT]"), "");
}

TEST_F(FetchTest, ExtendedStructureMissingIsAFault) {
  auto c = srv_.Selected();
  srv_.script->fetch = [&](FetchWriter& fw, const imapproto::NumSet&, const FetchOptions&) {
    auto w = fw.CreateMessage(1);
    // The client asked for the extended form, but this part carries no extended data. The writer
    // is expected to treat that as the backend's fault: the connection ends without a reply and
    // the reason goes to the log.
    w->WriteBodyStructure(*textPart(false));
    return w->Close();
  };
  EXPECT_EQ(untilEOF(*c, "a FETCH 1 BODYSTRUCTURE"), "");
  bool logged = false;
  // Read only after the client has seen the end of the connection, and searched line by line
  // because other messages may be logged as well.
  for (const auto& l : srv_.Log()) {
    logged = logged || l.find(
                           "client requested extended body structure but a non-extended one "
                           "is written back") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tavro::imapserver
