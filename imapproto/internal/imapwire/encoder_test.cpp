/*
 * Drives an Encoder through a BufWriter into a MemStream and compares the exact bytes, or the
 * error message, that come out. The calls chain, so a case strings several together and looks at
 * the Error that CRLF() returns, which is also where buffered bytes reach the stream. Server-side
 * cases share the Out fixture; the client-side ones build the same three objects themselves,
 * because their literals depend on LiteralMinus or on a ContinuationRequest.
 */
#include "imapproto/internal/imapwire/encoder.h"

#include <gtest/gtest.h>

#include "imapproto/internal/imapwire/memstream.h"

namespace tavro::imapwire {
namespace {

// Members are constructed in declaration order, so stream must stay above writer and writer above
// enc: each is handed the address of the one before it.
struct Out {
  Out() : writer(&stream), enc(&writer, ConnSide::kServer) {}
  MemStream stream;
  BufWriter writer;
  Encoder enc;
};

TEST(EncoderTest, Strings) {
  struct Case {
    std::string text;
    bool utf8;
    std::string want;
  };
  // Text goes out quoted unless it holds CR, LF or NUL, holds non-ASCII while QuotedUTF8 is off,
  // or is longer than 4096 bytes; then it becomes a literal whose count is in bytes, so one
  // two-byte character gives {2}. The NUL case passes explicit lengths because a char pointer
  // alone would end at the NUL; 8 is five bytes of "{3}\r\n" plus three of text.
  const Case cases[] = {
      {"", false, "\"\""},
      {"abc", false, "\"abc\""},
      {"a\"b\\c", false, "\"a\\\"b\\\\c\""},
      {"tab\there", false, "\"tab\there\""},
      {"a\rb", false, "{3}\r\na\rb"},
      {"a\nb", false, "{3}\r\na\nb"},
      {std::string("a\0b", 3), false, std::string("{3}\r\na\0b", 8)},
      {"\xc3\xa9", true, "\"\xc3\xa9\""},
      {"\xc3\xa9", false, "{2}\r\n\xc3\xa9"},
      {std::string(4096, 'a'), false, "\"" + std::string(4096, 'a') + "\""},
      {std::string(4097, 'a'), false, "{4097}\r\n" + std::string(4097, 'a')},
  };
  for (const Case& c : cases) {
    Out o;
    o.enc.QuotedUTF8 = c.utf8;
    EXPECT_TRUE(o.enc.String(c.text).CRLF().ok());
    EXPECT_EQ(o.stream.output(), c.want + "\r\n") << c.text.substr(0, 20);
  }
}

TEST(EncoderTest, Mailboxes) {
  struct Case {
    std::string name;
    bool utf8;
    std::string want;
  };
  // INBOX is written as a bare atom in upper case whatever the mode, while the other names are
  // quoted. With QuotedUTF8 off they pass through modified UTF-7, so "&" grows to "&-"; with it
  // on, "&" stays single.
  const Case cases[] = {
      {"inbox", false, "INBOX"},
      {"INBOX", true, "INBOX"},
      {"Sent", false, "\"Sent\""},
      {"A&B", false, "\"A&-B\""},
      {"A&B", true, "\"A&B\""},
      {"Caf\xc3\xa9", true, "\"Caf\xc3\xa9\""},
      {"Caf\xc3\xa9", false, "\"Caf&AOk-\""},
  };
  for (const Case& c : cases) {
    Out o;
    o.enc.QuotedUTF8 = c.utf8;
    EXPECT_TRUE(o.enc.Mailbox(c.name).CRLF().ok());
    EXPECT_EQ(o.stream.output(), c.want + "\r\n") << c.name;
  }
}

TEST(EncoderTest, FlagsAndAttributes) {
  struct Case {
    std::string text;
    bool attr;
    std::string err;  // "" when written
  };
  // A flag may be a plain atom, a backslash with an atom after it, or \*; a mailbox attribute must
  // have the backslash and something valid behind it. Messages quote the refused name with
  // backslashes doubled, hence the four in a row in these strings.
  const Case cases[] = {
      {"\\Seen", false, ""},
      {"$Junk", false, ""},
      {"\\*", false, ""},
      {"Work", false, ""},
      {"", false, "imapwire: invalid flag \"\""},
      {"a b", false, "imapwire: invalid flag \"a b\""},
      {"\\a\\b", false, "imapwire: invalid flag \"\\\\a\\\\b\""},
      {"\\HasChildren", true, ""},
      {"HasChildren", true, "imapwire: invalid mailbox attribute \"HasChildren\""},
      {"\\", true, "imapwire: invalid mailbox attribute \"\\\\\""},
      {"\\a(", true, "imapwire: invalid mailbox attribute \"\\\\a(\""},
  };
  for (const Case& c : cases) {
    Out o;
    if (c.attr) {
      o.enc.MailboxAttr(c.text);
    } else {
      o.enc.Flag(c.text);
    }
    // A refusal is remembered: the calls chained here then add nothing and CRLF() returns that
    // first error.
    Error err = o.enc.SP().Atom("next").CRLF();
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << c.text;
      EXPECT_EQ(o.stream.output(), c.text + " next\r\n");
    } else {
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_EQ(o.stream.output(), "") << "a refused name stops the response";
    }
  }
}

TEST(EncoderTest, NumbersSetsAndLists) {
  Out o;
  // A range end of 0 stands for "*", so {7, 0} is written 7:*.
  imapproto::UIDSet uids{{1, 3}, {7, 0}};
  o.enc.Atom("*").SP().Number(4294967295u).SP().Number64(-5).SP().ModSeq(18446744073709551615u);
  o.enc.SP().NumSet(uids).SP().NumSet(imapproto::UIDSet::SearchRes()).SP();
  o.enc.List(3, [&](size_t i) { o.enc.Number(static_cast<uint32_t>(i)); }).SP();
  // Item() comes before each element and sees to the space between them; End() writes the closing
  // parenthesis and must precede further output.
  auto list = o.enc.BeginList();
  list.Item().Atom("a");
  list.Item().NIL();
  list.End();
  o.enc.SP().List(0, [](size_t) {});
  ASSERT_TRUE(o.enc.CRLF().ok());
  EXPECT_EQ(o.stream.output(),
            "* 4294967295 -5 18446744073709551615 1:3,7:* $ (0 1 2) (a NIL) ()\r\n");

  Out empty;
  // An empty set has no written form. The "x" encoded before it is still buffered at that point
  // and is never sent.
  Error err = empty.enc.Atom("x").SP().NumSet(imapproto::UIDSet()).CRLF();
  EXPECT_EQ(err.Message(), "imapwire: cannot encode empty sequence set");
  EXPECT_EQ(empty.stream.output(), "");
}

TEST(EncoderTest, LiteralWriter) {
  {
    Out o;
    o.enc.Atom("A").SP();
    // While w is open the encoder refuses other output, and the error left by Atom("blocked") is
    // still there for CRLF() after the close. The literal itself goes on: five of 8 bytes are
    // taken, four more would make nine and are refused whole, so Close() counts 8 - 5 = 3
    // remaining.
    auto w = o.enc.Literal(8);
    o.enc.Atom("blocked");
    EXPECT_TRUE(w->Write("12345").ok());
    EXPECT_EQ(w->Write("6789").Message(), "wrote too many bytes in literal");
    EXPECT_EQ(w->Close().Message(), "wrote too few bytes in literal (3 remaining)");
    EXPECT_EQ(o.enc.CRLF().Message(), "imapwire: cannot encode while a literal is open");
  }
  {
    // After a short literal the response goes on.
    Out o;
    auto w = o.enc.Literal(8);
    EXPECT_TRUE(w->Write("12345").ok());
    // The short count is reported by Close() alone and not recorded in the encoder, which is why
    // the next chain succeeds.
    EXPECT_FALSE(w->Close().ok());
    EXPECT_TRUE(o.enc.SP().Atom("B").CRLF().ok());
    EXPECT_EQ(o.stream.output(), "{8}\r\n12345 B\r\n");
  }
  {
    // After a failure no literal bytes reach the writer.
    Out o;
    o.enc.Flag("bad flag");
    // Literal() still returns a writer after a failure, so callers need no null check here; its
    // Write() repeats the encoder's earlier error.
    auto w = o.enc.Literal(3);
    EXPECT_EQ(w->Write("abc").Message(), "imapwire: invalid flag \"bad flag\"");
    EXPECT_FALSE(o.enc.CRLF().ok());
    EXPECT_EQ(o.stream.output(), "");
  }
  {
    Out o;
    auto req = std::make_shared<ContinuationRequest>();
    // Out is a server-side encoder, and giving it a ContinuationRequest throws instead of leaving
    // an Error to be read later.
    EXPECT_THROW(o.enc.Literal(3, req), FaultError);
  }
}

TEST(EncoderTest, WritesWaitForLineEnd) {
  Out o;
  o.enc.Atom("* OK").SP().Text("ready");
  // writes() counts calls to the stream, so this shows that the text waits in the buffer and the
  // whole line leaves in one write.
  EXPECT_EQ(o.stream.writes(), 0u);
  ASSERT_TRUE(o.enc.CRLF().ok());
  EXPECT_EQ(o.stream.writes(), 1u);
  EXPECT_EQ(o.stream.output(), "* OK ready\r\n");
}

TEST(EncoderTest, WriterFailureIsSticky) {
  Out o;
  o.stream.SetWriteError(Error::New("broken pipe"));
  Error err = o.enc.Atom(std::string(5000, 'x')).SP().Atom("more").CRLF();
  EXPECT_EQ(err.Message(), "broken pipe");
  Out flush;
  flush.enc.Atom("x");
  // Set only after the atom was accepted, so the flush inside CRLF() is the first to meet the
  // error.
  flush.stream.SetWriteError(Error::New("reset"));
  EXPECT_EQ(flush.enc.CRLF().Message(), "reset");
  EXPECT_TRUE(flush.enc.Err().ok());  // a failed flush is returned, not recorded
}

TEST(EncoderTest, ClientSideLiterals) {
  {
    MemStream s;
    BufWriter w(&s);
    Encoder enc(&w, ConnSide::kClient);
    // CR and LF force a literal, and this client has neither LiteralMinus nor a way to wait for
    // the server's go-ahead.
    EXPECT_EQ(enc.String("a\r\n").CRLF().Message(), "imapwire: cannot send synchronizing literal");
  }
  {
    MemStream s;
    BufWriter w(&s);
    Encoder enc(&w, ConnSide::kClient);
    enc.LiteralMinus = true;
    EXPECT_TRUE(enc.String("a\r\n").CRLF().ok());
    // The "+" form is sent without waiting. The first "\r\n" after the "a" belongs to the three
    // literal bytes, the second ends the line.
    EXPECT_EQ(s.output(), "{3+}\r\na\r\n\r\n");
  }
  {
    MemStream s;
    BufWriter w(&s);
    Encoder enc(&w, ConnSide::kClient);
    // The request is settled before it is returned because nothing else in this test could settle
    // it while the encoder waits.
    enc.NewContinuationRequest = [] {
      auto req = std::make_shared<ContinuationRequest>();
      req->Done("go ahead");  // settled at once, as the reading task would
      return req;
    };
    EXPECT_TRUE(enc.String("a\r\n").CRLF().ok());
    EXPECT_EQ(s.output(), "{3}\r\na\r\n\r\n");
  }
  {
    MemStream s;
    BufWriter w(&s);
    Encoder enc(&w, ConnSide::kClient);
    enc.NewContinuationRequest = [] {
      auto req = std::make_shared<ContinuationRequest>();
      // Cancelling also ends the wait; the encoder then reports an error through CRLF().
      req->Cancel();
      return req;
    };
    EXPECT_EQ(enc.String("a\r\n").CRLF().Message(), "imapwire: continuation request cancelled");
  }
}

}  // namespace
}  // namespace tavro::imapwire
