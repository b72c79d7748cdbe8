#include "imapproto/internal/imapwire/decoder.h"

#include <gtest/gtest.h>

#include <functional>

#include "imapproto/internal/imapwire/memstream.h"

namespace tavro::imapwire {
namespace {

// A decoder over a fixed input, read in small chunks so that buffer refills happen inside
// tokens.
struct Fixture {
  explicit Fixture(std::string input, ConnSide side = ConnSide::kServer, size_t chunk = 3,
                   size_t buffer = 16)
      : stream(std::move(input), chunk), reader(&stream, buffer), dec(&reader, side) {}
  std::string rest() {
    std::string out(reader.Buffered());
    char buf[256];
    while (true) {
      auto n = stream.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  MemStream stream;
  BufReader reader;
  Decoder dec;
};

std::string readAll(imapproto::LiteralReader& r) {
  std::string out;
  char buf[7];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string errText(const Decoder& dec) { return dec.Err().ok() ? "" : dec.Err().Message(); }

TEST(DecoderTest, StringForms) {
  struct Case {
    const char* name;
    std::string input;
    bool (Decoder::*op)(std::string*);
    bool ok;
    std::string want;  // the value, or the recorded error
    std::string rest;
  };
  const Case cases[] = {
      {"atom", "NOOP rest", &Decoder::ExpectAtom, true, "NOOP", " rest"},
      {"atom takes open bracket", "BODY[TEXT]", &Decoder::ExpectAtom, true, "BODY[TEXT", "]"},
      {"no atom", "(x", &Decoder::ExpectAtom, false, "imapwire: expected atom, got \"(\"", "(x"},
      {"quoted escapes", "\"a\\b\" x", &Decoder::ExpectString, true, "ab", " x"},
      {"quoted keeps quote", "\"a\\\"b\"", &Decoder::ExpectString, true, "a\"b", ""},
      {"quoted 8-bit and line ends", "\"\r\n\xc3\xa9\"", &Decoder::ExpectString, true,
       "\r\n\xc3\xa9", ""},
      {"quoted unterminated", "\"abc", &Decoder::ExpectString, false, "unexpected EOF", ""},
      {"literal", "{3}\r\nabcX", &Decoder::ExpectString, true, "abc", "X"},
      {"literal LF only", "{3}\nabc", &Decoder::ExpectString, true, "abc", ""},
      {"empty literal", "{0}\r\nX", &Decoder::ExpectString, true, "", "X"},
      {"non-sync literal", "{2+}\r\nab", &Decoder::ExpectString, true, "ab", ""},
      {"string refuses atom", "abc", &Decoder::ExpectString, false,
       "imapwire: expected string, got \"a\"", "abc"},
      {"astring atom", "a]b c", &Decoder::ExpectAString, true, "a]b", " c"},
      {"astring quoted", "\"a b\"", &Decoder::ExpectAString, true, "a b", ""},
      {"astring none", ")", &Decoder::ExpectAString, false,
       "imapwire: expected ASTRING-CHAR, got \")\"", ")"},
      {"astring bad literal header", "{x}\r\n", &Decoder::ExpectAString, false,
       "imapwire: expected number64, got \"x\"", "x}\r\n"},
      {"nstring NIL", "NIL x", &Decoder::ExpectNString, true, "", " x"},
      {"nstring nil is NIL", "nil x", &Decoder::ExpectNString, true, "", " x"},
      {"nstring Nil is NIL", "Nil x", &Decoder::ExpectNString, true, "", " x"},
      {"nstring other atom", "nilx ", &Decoder::ExpectNString, false,
       "imapwire: expected nstring, got \" \"", " "},
      {"nstring quoted", "\"v\"", &Decoder::ExpectNString, true, "v", ""},
      {"nstring none", "(", &Decoder::ExpectNString, false, "imapwire: expected string, got \"(\"",
       "("},
      {"text", "hello world\r\n", &Decoder::ExpectText, true, "hello world", "\r\n"},
      {"empty text", "\r\n", &Decoder::ExpectText, false, "imapwire: expected text, got \"\\r\"",
       "\r\n"},
  };
  for (const Case& c : cases) {
    Fixture f(c.input);
    std::string got;
    bool ok = (f.dec.*c.op)(&got);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(ok ? got : errText(f.dec), c.want) << c.name;
    EXPECT_EQ(f.rest(), c.rest) << c.name;
  }
}

TEST(DecoderTest, Numbers) {
  {
    Fixture f("4294967295 4294967296 ");
    uint32_t n = 0;
    ASSERT_TRUE(f.dec.ExpectNumber(&n));
    EXPECT_EQ(n, 4294967295u);
    ASSERT_TRUE(f.dec.ExpectSP());
    EXPECT_FALSE(f.dec.ExpectNumber(&n));
    EXPECT_EQ(errText(f.dec), "imapwire: expected number, got \" \"");  // digits consumed
    EXPECT_EQ(f.rest(), " ");
  }
  {
    Fixture f("4294967296 0009 18446744073709551615 -1 7 ");
    int64_t n64 = 0;
    uint64_t m = 0;
    uint32_t n = 0;
    ASSERT_TRUE(f.dec.ExpectNumber64(&n64));
    EXPECT_EQ(n64, 4294967296);
    ASSERT_TRUE(f.dec.ExpectSP());
    ASSERT_TRUE(f.dec.ExpectNumber(&n));
    EXPECT_EQ(n, 9u);  // leading zeros are allowed
    ASSERT_TRUE(f.dec.ExpectSP());
    ASSERT_TRUE(f.dec.ExpectModSeq(&m));
    EXPECT_EQ(m, 18446744073709551615u);
    ASSERT_TRUE(f.dec.ExpectSP());
    ASSERT_TRUE(f.dec.ExpectBodyFldOctets(&n));
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(f.dec.ExpectSP());
    ASSERT_TRUE(f.dec.ExpectBodyFldOctets(&n));
    EXPECT_EQ(n, 7u);
  }
  struct Bad {
    const char* input;
    bool (*op)(Decoder&);
    const char* err;
  };
  const Bad bad[] = {
      {"-5",
       [](Decoder& d) {
         uint32_t n;
         return d.ExpectBodyFldOctets(&n);
       },
       "imapwire: expected -1 (body-fld-octets workaround), got \"5\""},
      {"+5",
       [](Decoder& d) {
         int64_t n;
         return d.ExpectNumber64(&n);
       },
       "imapwire: expected number64, got \"+\""},
      {"x",
       [](Decoder& d) {
         uint64_t n;
         return d.ExpectModSeq(&n);
       },
       "imapwire: expected mod-sequence-value, got \"x\""},
      {"9223372036854775808 ",
       [](Decoder& d) {
         int64_t n;
         return d.ExpectNumber64(&n);
       },
       "imapwire: expected number64, got \" \""},
      {"12",
       [](Decoder& d) {
         uint32_t n;
         return d.ExpectNumber(&n);
       },
       "unexpected EOF"},
  };
  for (const Bad& b : bad) {
    Fixture f(b.input);
    EXPECT_FALSE(b.op(f.dec)) << b.input;
    EXPECT_EQ(errText(f.dec), b.err) << b.input;
  }
}

TEST(DecoderTest, SpacesAndLineEnds) {
  {
    // NOOP, one space, CR LF: SP takes the space and fails, CRLF takes the line end.
    Fixture f("NOOP \r\nX");
    std::string atom;
    ASSERT_TRUE(f.dec.ExpectAtom(&atom));
    EXPECT_FALSE(f.dec.SP());
    EXPECT_TRUE(f.dec.ExpectCRLF());
    EXPECT_TRUE(f.dec.Err().ok());
    EXPECT_TRUE(f.dec.DiscardLine());  // the line was read to its end: nothing more
    EXPECT_EQ(f.rest(), "X");
  }
  {
    Fixture f("A\nB");
    std::string atom;
    ASSERT_TRUE(f.dec.ExpectAtom(&atom));
    EXPECT_TRUE(f.dec.ExpectCRLF());
  }
  {
    Fixture f("A(B)");
    std::string atom;
    ASSERT_TRUE(f.dec.ExpectAtom(&atom));
    EXPECT_TRUE(f.dec.ExpectSP());  // a list may follow without a space
    EXPECT_EQ(f.rest(), "(B)");
  }
  {
    Fixture f("A x\r\n");
    std::string atom;
    ASSERT_TRUE(f.dec.ExpectAtom(&atom));
    EXPECT_FALSE(f.dec.ExpectCRLF());
    EXPECT_EQ(errText(f.dec), "imapwire: expected CRLF, got \"x\"");
    EXPECT_TRUE(f.dec.DiscardLine());
  }
  {
    Fixture f("BAD line here\r\nNEXT");
    std::string atom;
    ASSERT_TRUE(f.dec.ExpectAtom(&atom));
    EXPECT_TRUE(f.dec.DiscardLine());
    EXPECT_EQ(f.rest(), "NEXT");
  }
  {
    Fixture f("x");
    EXPECT_FALSE(f.dec.ExpectSpecial(')'));
    EXPECT_EQ(errText(f.dec), "imapwire: expected ')', got \"x\"");
  }
}

TEST(DecoderTest, EOFAndFailures) {
  {
    Fixture f("");
    EXPECT_TRUE(f.dec.AtEOF());
    EXPECT_TRUE(f.dec.Err().ok());
  }
  {
    Fixture f("A");
    EXPECT_FALSE(f.dec.AtEOF());
    EXPECT_EQ(f.dec.ReadBytes(), 0);
    EXPECT_EQ(f.rest(), "A");
  }
  {
    Fixture f("");
    f.stream.SetReadError(Error::Make<net::TimeoutError>());
    EXPECT_FALSE(f.dec.AtEOF());
    EXPECT_EQ(errText(f.dec), "i/o timeout");
  }
  {
    Fixture f("AB");
    std::string atom;
    EXPECT_FALSE(f.dec.ExpectAtom(&atom));
    EXPECT_EQ(errText(f.dec), "unexpected EOF");
    EXPECT_TRUE(f.dec.Err().Is(ErrUnexpectedEOF()));
  }
}

TEST(DecoderTest, NilAndNList) {
  {
    Fixture f("NIL ");
    EXPECT_TRUE(f.dec.ExpectNIL());
  }
  // Atoms are case-insensitive: nil and Nil are NIL too.
  for (const char* nil : {"nil ", "Nil ", "nIL "}) {
    Fixture f(nil);
    EXPECT_TRUE(f.dec.ExpectNIL()) << nil;
  }
  {
    Fixture f("NILS ");
    EXPECT_FALSE(f.dec.ExpectNIL());
    EXPECT_EQ(errText(f.dec), "imapwire: expected NIL, got \" \"");
  }
  {
    Fixture f("(");
    EXPECT_FALSE(f.dec.ExpectNIL());
    EXPECT_EQ(errText(f.dec), "imapwire: expected atom, got \"(\"");
  }
  {
    Fixture f("nix ");
    Error err = f.dec.ExpectNList([] { return Error(); });
    EXPECT_EQ(err.Message(), "imapwire: expected NIL, got \" \"");
  }
  {
    Fixture f("nil ");
    EXPECT_TRUE(f.dec.ExpectNList([] { return Error::New("not called"); }).ok());
  }
  {
    Fixture f("NIL ");
    EXPECT_TRUE(f.dec.ExpectNList([] { return Error::New("not called"); }).ok());
  }
}

TEST(DecoderTest, Lists) {
  {
    Fixture f("() ");
    int calls = 0;
    auto [is_list, err] = f.dec.List([&] {
      ++calls;
      return Error();
    });
    EXPECT_TRUE(is_list);
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(calls, 0);
  }
  {
    Fixture f("(a b c)x");
    std::vector<std::string> items;
    Error err = f.dec.ExpectList([&] {
      std::string s;
      if (!f.dec.ExpectAtom(&s)) return f.dec.Err();
      items.push_back(s);
      return Error();
    });
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(f.rest(), "x");
  }
  {
    Fixture f("x");
    EXPECT_EQ(f.dec.ExpectList([] { return Error(); }).Message(),
              "imapwire: expected (, got \"x\"");
  }
  {
    Fixture f("(a\"b\")");
    Error err = f.dec.ExpectList([&] {
      std::string s;
      return f.dec.ExpectAtom(&s) ? Error() : f.dec.Err();
    });
    EXPECT_EQ(err.Message(), "imapwire: expected SP, got \"\\\"\"");
  }
}

std::string nested(int depth) { return std::string(depth, '(') + std::string(depth, ')'); }

// Reads nested empty-or-list values: each item is again a list.
Error readNested(Decoder& dec) {
  auto [is_list, err] = dec.List([&dec] { return readNested(dec); });
  if (!err.ok()) return err;
  if (!is_list) return Error::New("no list");
  return Error();
}

TEST(DecoderTest, ListDepthIsBounded) {
  {
    // 999 lists open at once are read (the innermost is the empty one).
    Fixture f(nested(1000), ConnSide::kServer, 4096);
    EXPECT_TRUE(readNested(f.dec).ok());
    EXPECT_TRUE(f.dec.Err().ok());
  }
  {
    Fixture f(nested(1001), ConnSide::kServer, 4096);
    Error err = readNested(f.dec);
    EXPECT_EQ(err.Message(), "imapwire: exceeded max depth");
    EXPECT_TRUE(err.Is<DecoderExpectError>());  // answered as a syntax error
    EXPECT_TRUE(f.dec.Err().ok());              // returned, not recorded
  }
  {
    // Discarding a value is bounded the same way, however deep the input.
    Fixture f(std::string(40000, '(') + "\r\n", ConnSide::kServer, 4096);
    EXPECT_FALSE(f.dec.DiscardValue());
    EXPECT_EQ(errText(f.dec), "imapwire: exceeded max depth");
  }
}

TEST(DecoderTest, DiscardValue) {
  struct Case {
    std::string input;
    bool ok;
    std::string rest;
  };
  const Case cases[] = {
      {"atom rest", true, " rest"},       {"\"q s\" rest", true, " rest"},
      {"{3}\r\nabc rest", true, " rest"}, {"(a (b \"c\") {1}\r\nx) rest", true, " rest"},
      {") rest", false, ") rest"},
  };
  for (const Case& c : cases) {
    Fixture f(c.input);
    EXPECT_EQ(f.dec.DiscardValue(), c.ok) << c.input;
    EXPECT_EQ(f.rest(), c.rest) << c.input;
  }
  Fixture f(")");
  f.dec.DiscardValue();
  EXPECT_EQ(errText(f.dec), "imapwire: expected value, got \")\"");
}

TEST(DecoderTest, DiscardCommandSkipsLiteralsOrFails) {
  struct Case {
    std::string input;  // what is left of a failed command, and the next command
    bool ok;
    std::string rest;  // when ok: what stays for the next command
    bool too_big = false;
  };
  const std::string lits = [] {
    std::string s;
    for (int i = 0; i < 13; ++i) s += " {4096+}\r\n" + std::string(4096, 'a');
    return s;
  }();
  const Case cases[] = {
      {" x {3+}\r\nabc y\r\nNEXT", true, "NEXT"},
      {" {3+} \r\nabc\r\nNEXT", true, "NEXT"},  // a space before the line end
      {" {3+}\nabc\nNEXT", true, "NEXT"},
      {" {3}\r\nNEXT", true, "NEXT"},  // synchronising: nothing is sent before "+"
      {" {3+}x\r\nNEXT", true, "NEXT"},
      // Any number of digits, leading zeros and all.
      {" {0000000000000000016+}\r\nz CREATE pwned\r\n\r\nNEXT", true, "NEXT"},
      // A CR without LF is a byte of the line, not its end.
      {" a\rb\r\nNEXT", true, "NEXT"},
      // Literal bytes do not count toward the command budget.
      {lits + "\r\nNEXT", true, "NEXT"},
      // Sizes that do not fit, literals too large to skip, a line past the budget.
      {" {99999999999999999999+}\r\nz\r\n", false, ""},
      {" {+}\r\nz\r\n", false, ""},        // braces that hold no size: a literal of unknown end
      {" {1+}\rRE 1\r\nNEXT", false, ""},  // a header whose line end a lone CR breaks
      {" {4097+}\r\nz\r\n", false, "", true},
      {std::string(60000, 'a') + "\r\nNEXT", false, ""},
      {" {5+}\r\nab", false, ""},  // the input ends inside the literal
  };
  for (const Case& c : cases) {
    Fixture f(c.input, ConnSide::kServer, 4096, 4096);
    f.dec.MaxSize = 51200;
    bool too_big = false;
    EXPECT_EQ(f.dec.DiscardCommand(4096, &too_big), c.ok) << c.input.substr(0, 40);
    EXPECT_EQ(too_big, c.too_big) << c.input.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(f.rest(), c.rest) << c.input.substr(0, 40);
    }
  }
}

// An argument given as a literal, whether it decodes or fails after its bytes were read (a
// name that is not modified UTF-7, a NUL, a non-number), leaves the rest of its line to the
// command: skipping the failed command consumes it, and only the next line is a command.
TEST(DecoderTest, RestOfLineAfterLiteralArgumentIsNeverTheNextCommand) {
  using Arg = std::function<bool(Decoder&)>;
  std::string s;
  imapproto::NumSet set;
  const std::pair<const char*, Arg> args[] = {
      {"mailbox", [&](Decoder& d) { return d.ExpectMailbox(&s); }},
      {"astring", [&](Decoder& d) { return d.ExpectAString(&s); }},
      {"string", [&](Decoder& d) { return d.ExpectString(&s); }},
      {"nstring", [&](Decoder& d) { return d.ExpectNString(&s); }},
      {"value", [&](Decoder& d) { return d.DiscardValue(); }},
      {"list",
       [&](Decoder& d) {
         return d.ExpectList([&] { return d.ExpectAString(&s) ? Error() : d.Err(); }).ok();
       }},
  };
  const std::string contents[] = {std::string("Secret\0", 7), "&Jj", "INBOX", "", "abc\r\n"};
  for (const auto& [name, arg] : args) {
    for (const std::string& content : contents) {
      for (const char* mark : {"", "+"}) {
        std::string header = "{" + std::to_string(content.size()) + mark + "}\r\n";
        bool in_list = std::string_view(name) == "list";
        std::string input = in_list ? "(" : "";
        input += header;
        input += content;
        input += " zz DELETE Victim\r\nNEXT\r\n";
        SCOPED_TRACE(std::string(name) + " " + input.substr(0, 24));
        Fixture f(input, ConnSide::kServer, 5, 16);
        f.dec.CheckBufferedLiteralFunc = [](int64_t, bool) { return Error(); };
        (void)arg(f.dec);  // fails on the content or on what follows it
        bool too_big = false;
        ASSERT_TRUE(f.dec.DiscardCommand(4096, &too_big));
        EXPECT_EQ(f.rest(), "NEXT\r\n");
      }
    }
  }
  // A synchronising literal refused before its bytes came: the client sends none, and the
  // next line is the next command.
  Fixture f("{5000}\r\nNEXT\r\n");
  f.dec.CheckBufferedLiteralFunc = [](int64_t, bool) { return Error::New("too big"); };
  EXPECT_FALSE(f.dec.ExpectMailbox(&s));
  bool too_big = false;
  ASSERT_TRUE(f.dec.DiscardCommand(4096, &too_big));
  EXPECT_EQ(f.rest(), "NEXT\r\n");
}

TEST(DecoderTest, LiteralSizeThatDoesNotFitDesynchronizes) {
  Fixture f("{99999999999999999999+}\r\nCMD\r\n");
  std::string s;
  EXPECT_FALSE(f.dec.ExpectAString(&s));
  EXPECT_EQ(errText(f.dec), "imapwire: expected number64, got \"+\"");
  EXPECT_TRUE(f.dec.Desynchronized());
  bool too_big = false;
  EXPECT_FALSE(f.dec.DiscardCommand(4096, &too_big));
  // A brace without digits announces nothing.
  Fixture g("{x}\r\n");
  EXPECT_FALSE(g.dec.ExpectAString(&s));
  EXPECT_FALSE(g.dec.Desynchronized());
}

// A line that ends in a literal header announces a literal, whoever read the header: a failed
// literal argument, a text argument (a SASL response), or a continuation line. Its bytes are
// skipped with the command; braces that do not hold a literal's size end the connection
// (Desynchronized), since where that literal ends cannot be told.
TEST(DecoderTest, LineThatEndsInALiteralHeaderIsNeverRunAsCommands) {
  using Read = std::function<void(Decoder&)>;
  std::string s;
  const Read astring = [&](Decoder& d) { (void)d.ExpectAString(&s); };
  const Read text_then_crlf = [&](Decoder& d) { (void)(d.ExpectText(&s) && d.ExpectCRLF()); };
  const Read response_line = [&](Decoder& d) { (void)d.ResponseLine(); };
  struct Case {
    const char* name;
    Read read;  // what the failed command read of its line
    std::string input;
    bool ok;  // DiscardCommand: true with "NEXT\r\n" left, or false and Desynchronized
  };
  const std::string pwn = "zz CREATE pwned\r\n";
  const Case cases[] = {
      // Malformed headers where a literal may stand.
      {"negative", astring, "{-1+}\r\n" + pwn, false},
      {"negative sync", astring, "{-5}\r\n" + pwn, false},
      {"signed", astring, "{+5+}\r\n" + pwn, false},
      {"space", astring, "{ 5+}\r\n" + pwn, false},
      {"hex", astring, "{0x5+}\r\n" + pwn, false},
      {"empty", astring, "{}\r\n" + pwn, false},
      {"two marks", astring, "{5++}\r\n" + pwn, false},
      {"two braces", astring, "{5}} \r\n" + pwn, false},
      {"CR inside", astring, "{5\r+}\r\n" + pwn, false},
      // A whole header whose line end a CR breaks: the literal may come all the same.
      {"CR CR LF", astring, "{17+}\r\r\n" + pwn, false},
      {"space CR CR LF", astring, "{17} \r\r\n" + pwn, false},
      {"CR then text", astring, "{17+}\rx\r\n" + pwn, false},
      {"CR, then another header", astring, "{5+}\r {17+}\r\n" + pwn, false},
      {"text, CR CR LF", text_then_crlf, "x {17+}\r\r\n" + pwn, false},
      {"response, CR CR LF", response_line, "{17+}\r\r\n" + pwn, false},
      // Not at the end of the line: no literal was announced.
      {"malformed, more text", astring, "{-1+} x\r\nNEXT\r\n", true},
      {"header, more text", astring, "{5+} x\r\nNEXT\r\n", true},
      // A header taken as text: its literal is skipped; a synchronising one got no "+".
      {"text", text_then_crlf, "x {17+}\r\n" + pwn + "\r\nNEXT\r\n", true},
      {"text, sync", text_then_crlf, "x {17}\r\nNEXT\r\n", true},
      {"text, malformed", text_then_crlf, "x {-17+}\r\n" + pwn, false},
      // A brace inside a quoted string opens no header.
      {"quoted", astring, "\"{\" x}\r\nNEXT\r\n", true},
      // The answer to a continuation request.
      {"response", response_line, "{17+}\r\n" + pwn + "\r\nNEXT\r\n", true},
      {"response, sync", response_line, "{17}\r\nNEXT\r\n", true},
      {"response, malformed", response_line, "{-1}\r\n" + pwn, false},
      {"response too long", response_line,
       std::string(20, 'a') + " {17+}\r\n" + pwn + "\r\nNEXT\r\n", true},
      {"response", response_line, "DONE\r\nNEXT\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.input, ConnSide::kServer, 5, 16);
    f.dec.MaxSize = 51200;
    f.dec.CheckBufferedLiteralFunc = [](int64_t, bool) { return Error(); };
    c.read(f.dec);
    bool too_big = false;
    EXPECT_EQ(f.dec.DiscardCommand(4096, &too_big), c.ok);
    EXPECT_EQ(f.dec.Desynchronized(), !c.ok);
    if (c.ok) {
      EXPECT_EQ(f.rest(), "NEXT\r\n");
    }
  }

  // A line end after a header that nobody read ends no command, and a continuation line
  // after one is not given.
  Fixture f("x {3+}\r\nabc\r\n");
  EXPECT_TRUE(f.dec.ExpectText(&s));
  EXPECT_FALSE(f.dec.ExpectCRLF());
  EXPECT_EQ(errText(f.dec), "imapwire: literal not allowed here");
  Fixture g("{3+}\r\nabc\r\n");
  EXPECT_EQ(*g.dec.ResponseLine(), "{3+}");
  auto next = g.dec.ResponseLine();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "imapwire: literal not allowed here");
  // A quoted string that holds braces and a literal argument read whole leave the line end
  // to the command.
  Fixture h("\"{3+}\" {4}\r\n{1+}\r\n");
  h.dec.CheckBufferedLiteralFunc = [](int64_t, bool) { return Error(); };
  EXPECT_TRUE(h.dec.ExpectAString(&s) && h.dec.ExpectSP() && h.dec.ExpectAString(&s));
  EXPECT_EQ(s, "{1+}");
  EXPECT_TRUE(h.dec.ExpectCRLF());
  EXPECT_EQ(h.rest(), "");
}

TEST(DecoderTest, DiscardUntilByte) {
  Fixture f("abc]def");
  EXPECT_TRUE(f.dec.DiscardUntilByte(']'));
  EXPECT_EQ(f.rest(), "]def");
}

TEST(DecoderTest, Literals) {
  {
    Fixture f("{12+}\r\nhello world!X");
    std::unique_ptr<LiteralReader> lr;
    bool non_sync = false;
    ASSERT_TRUE(f.dec.ExpectLiteralReader(&lr, &non_sync));
    EXPECT_TRUE(non_sync);
    EXPECT_EQ(lr->Size(), 12);
    EXPECT_TRUE(f.dec.LiteralOpen());
    std::string atom;
    EXPECT_FALSE(f.dec.Atom(&atom));  // blocked while the literal is open
    EXPECT_EQ(errText(f.dec), "imapwire: cannot decode while a literal is open");
    EXPECT_EQ(readAll(*lr), "hello world!");
    EXPECT_FALSE(f.dec.LiteralOpen());
    EXPECT_EQ(f.dec.ReadBytes(), 7);  // literal bytes do not count
    EXPECT_EQ(f.rest(), "X");
  }
  {
    // The client side knows no "+" mark.
    Fixture f("{12+}\r\n", ConnSide::kClient);
    std::unique_ptr<LiteralReader> lr;
    bool non_sync = false;
    EXPECT_FALSE(f.dec.ExpectLiteralReader(&lr, &non_sync));
    EXPECT_EQ(errText(f.dec), "imapwire: expected '}', got \"+\"");
  }
  {
    // The connection closes after 10 bytes of a literal announced as 20.
    Fixture f("{20}\r\n0123456789");
    std::unique_ptr<LiteralReader> lr;
    bool non_sync = false;
    ASSERT_TRUE(f.dec.LiteralReader(&lr, &non_sync));
    std::string got;
    char buf[64];
    Error err;
    while (true) {
      auto n = lr->Read(buf, sizeof buf);
      if (!n) {
        err = n.error();
        break;
      }
      ASSERT_NE(*n, 0u) << "a cut-short literal must not end normally";
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(err.Message(), "unexpected EOF");
    EXPECT_FALSE(f.dec.LiteralOpen());
  }
  {
    Fixture f("{20}\r\n0123456789");
    std::string s;
    EXPECT_FALSE(f.dec.ExpectString(&s));
    EXPECT_EQ(errText(f.dec), "unexpected EOF");
  }
  {
    Fixture f("{abc");
    std::unique_ptr<LiteralReader> lr;
    bool non_sync;
    EXPECT_FALSE(f.dec.ExpectLiteralReader(&lr, &non_sync));
    EXPECT_EQ(errText(f.dec), "imapwire: expected number64, got \"a\"");
  }
  {
    Fixture f("x");
    std::unique_ptr<LiteralReader> lr;
    bool non_sync;
    EXPECT_FALSE(f.dec.ExpectLiteralReader(&lr, &non_sync));
    EXPECT_EQ(errText(f.dec), "imapwire: expected literal, got \"x\"");
  }
}

TEST(DecoderTest, BufferedLiteralCheck) {
  struct Call {
    int64_t size;
    bool non_sync;
  };
  {
    // A refused literal fails the string at once; its bytes are not read.
    Fixture f("{5000}\r\nbytes");
    std::vector<Call> calls;
    f.dec.CheckBufferedLiteralFunc = [&](int64_t size, bool non_sync) {
      calls.push_back({size, non_sync});
      return Error::New("too big");
    };
    std::string s;
    EXPECT_FALSE(f.dec.ExpectAString(&s));
    EXPECT_EQ(errText(f.dec), "too big");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].size, 5000);
    EXPECT_FALSE(calls[0].non_sync);
    EXPECT_FALSE(f.dec.LiteralOpen());
    EXPECT_EQ(f.rest(), "bytes");
  }
  {
    Fixture f("{4+}\r\nabcd");
    std::vector<Call> calls;
    f.dec.CheckBufferedLiteralFunc = [&](int64_t size, bool non_sync) {
      calls.push_back({size, non_sync});
      return Error();
    };
    std::string s;
    EXPECT_TRUE(f.dec.ExpectAString(&s));
    EXPECT_EQ(s, "abcd");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].non_sync);
  }
}

TEST(DecoderTest, NStringReader) {
  struct Case {
    std::string input;
    bool has_reader;
    bool non_sync;
    std::string content;
  };
  const Case cases[] = {
      {"NIL ", false, true, ""},
      {"\"abc\"", true, true, "abc"},
      {"{3}\r\nxyz", true, false, "xyz"},
      {"{3+}\r\nxyz", true, true, "xyz"},
  };
  for (const Case& c : cases) {
    Fixture f(c.input);
    std::unique_ptr<imapproto::LiteralReader> r;
    bool non_sync = false;
    ASSERT_TRUE(f.dec.ExpectNStringReader(&r, &non_sync)) << c.input;
    EXPECT_EQ(r != nullptr, c.has_reader) << c.input;
    EXPECT_EQ(non_sync, c.non_sync) << c.input;
    if (r) {
      EXPECT_EQ(r->Size(), static_cast<int64_t>(c.content.size()));
      EXPECT_EQ(readAll(*r), c.content);
    }
  }
  std::unique_ptr<imapproto::LiteralReader> r;
  bool non_sync;
  {
    Fixture f("nil ");  // atoms are case-insensitive
    EXPECT_TRUE(f.dec.ExpectNStringReader(&r, &non_sync));
    EXPECT_EQ(r, nullptr);
  }
  Fixture f("nilx ");
  EXPECT_FALSE(f.dec.ExpectNStringReader(&r, &non_sync));
  EXPECT_EQ(errText(f.dec), "imapwire: expected nstring, got \" \"");
}

TEST(DecoderTest, NumberSets) {
  struct Case {
    std::string input;
    imapwire::NumKind kind;
    bool ok;
    std::string want;  // text form, or error
  };
  const Case cases[] = {
      {"1:3,5 ", NumKind::kSeq, true, "1:3,5"},
      {"1:* ", NumKind::kUID, true, "1:*"},
      {"$ ", NumKind::kSeq, true, "$"},
      {"$ ", NumKind::kUID, true, "$"},
      {"3,1:2)", NumKind::kSeq, true, "1:3"},
      {"1:0 ", NumKind::kSeq, false, "imap: bad number set value \"1:0\""},
      {"(", NumKind::kSeq, false, "imapwire: expected sequence-set, got \"(\""},
  };
  for (const Case& c : cases) {
    Fixture f(c.input);
    imapproto::NumSet set;
    bool ok = f.dec.ExpectNumSet(c.kind, &set);
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(ok ? set.String() : errText(f.dec), c.want) << c.input;
    if (ok && c.want != "$") {
      EXPECT_EQ(set.IsUIDSet(), c.kind == NumKind::kUID) << c.input;
      EXPECT_FALSE(imapproto::IsSearchRes(set));
    }
    if (ok && c.want == "$") {
      EXPECT_TRUE(imapproto::IsSearchRes(set));
    }
  }
  Fixture f("1:* ");
  imapproto::UIDSet uids;
  ASSERT_TRUE(f.dec.ExpectUIDSet(&uids));
  EXPECT_TRUE(uids.Dynamic());
  auto seq = ParseSeqSet("2,1");
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(seq->String(), "1:2");
  EXPECT_FALSE(ParseSeqSet("x").has_value());
}

TEST(DecoderTest, Mailboxes) {
  struct Case {
    std::string input;
    bool utf8;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"inbox", false, true, "INBOX"},
      {"\"InBoX\"", false, true, "INBOX"},
      {"{5}\r\niNbOx", true, true, "INBOX"},
      {"Inbox/Sub", false, true, "Inbox/Sub"},
      {"Caf&AOk-", false, true, "Caf\xc3\xa9"},
      {"\"Caf\xc3\xa9\"", false, true, "Caf\xc3\xa9"},
      {"A&-B", false, true, "A&B"},
      {"A&-B", true, true, "A&-B"},  // in UTF-8 "&" is a plain character
      {"Caf&AOk-", true, true, "Caf&AOk-"},
      {"&Jjo", false, false, "utf7: invalid UTF-7"},
      {"\"a\xff\"", true, false, "invalid UTF-8"},
      {"\"a\xff\"", false, false, "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    Fixture f(c.input + "\r\n");
    f.dec.QuotedUTF8 = c.utf8;
    std::string name;
    bool ok = f.dec.ExpectMailbox(&name);
    EXPECT_EQ(ok, c.ok) << c.input;
    EXPECT_EQ(ok ? name : errText(f.dec), c.want) << c.input;
  }
}

TEST(DecoderTest, CommandBudget) {
  // A command of 51201 bytes outside literals is read; the 51202nd byte fails. Tokens are
  // read from the buffer in runs, so the boundary is checked for several buffer sizes.
  for (size_t buffer : {16u, 4096u, 70000u}) {
    {
      Fixture f(std::string(51199, 'a') + "\r\n", ConnSide::kServer, 4096, buffer);
      f.dec.MaxSize = 51200;
      std::string text;
      EXPECT_TRUE(f.dec.Text(&text)) << buffer;
      EXPECT_TRUE(f.dec.ExpectCRLF()) << buffer;
      EXPECT_TRUE(f.dec.Err().ok()) << buffer;
      EXPECT_EQ(f.dec.ReadBytes(), 51201);
    }
    {
      Fixture f("\"" + std::string(51199, 'a') + "\"\r\n", ConnSide::kServer, 4096, buffer);
      f.dec.MaxSize = 51200;
      std::string s;
      EXPECT_TRUE(f.dec.ExpectString(&s)) << buffer;  // 51201 bytes with both quotes
      EXPECT_FALSE(f.dec.CRLF()) << buffer;
      EXPECT_EQ(errText(f.dec), "imapwire: max size exceeded") << buffer;
    }
    {
      Fixture f(std::string(51201, 'a') + "\r\n", ConnSide::kServer, 4096, buffer);
      f.dec.MaxSize = 51200;
      std::string text;
      EXPECT_FALSE(f.dec.Text(&text)) << buffer;  // the line end would be byte 51202
      EXPECT_EQ(errText(f.dec), "imapwire: max size exceeded") << buffer;
      EXPECT_EQ(f.dec.ReadBytes(), 51201);
    }
  }
  {
    // Literal bytes do not count toward the budget.
    std::string input = "{60000}\r\n" + std::string(60000, 'x') + " " + std::string(100, 'y');
    Fixture f(input, ConnSide::kServer, 4096);
    f.dec.MaxSize = 51200;
    std::string s, atom;
    EXPECT_TRUE(f.dec.ExpectString(&s));
    EXPECT_EQ(s.size(), 60000u);
    EXPECT_TRUE(f.dec.ExpectSP());
    EXPECT_FALSE(f.dec.Atom(&atom));  // ends in EOF, but not in the budget
    EXPECT_EQ(errText(f.dec), "unexpected EOF");
  }
}

}  // namespace
}  // namespace tavro::imapwire
