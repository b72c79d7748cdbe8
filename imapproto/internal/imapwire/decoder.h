// Decoder: reads the IMAP command grammar (bytes, spaces, line ends, atoms, quoted strings,
// literals, numbers, lists, number sets, mailbox names) from a BufReader. It knows no
// commands. A decoder serves one command; the connection makes a fresh one per command over
// its one BufReader, so only the reader's buffered bytes pass from one command to the next.
//
// Every reading operation returns a success flag. A plain operation returns false when the
// input does not begin with its token (consuming nothing where the token is known by its
// first byte); its Expect form also records the syntax error "expected <name>" as a
// DecoderExpectError. Failures below the token level (the size limit, an open literal, the
// end of input, a read failure) are recorded by every form. The first error recorded is
// kept; later ones are dropped. Callers stop at the first false and return Err().
//
// Limits: at most MaxSize + 1 bytes outside literals (the connection sets 51200); lists
// nest at most 999 deep; a literal is read whole only after CheckBufferedLiteralFunc
// accepted its size (the connection's check allows 4096 bytes).
//
// While a literal is open (announced and not yet read to its end or cancelled), every other
// read fails with "imapwire: cannot decode while a literal is open". The decoder writes
// nothing to the peer: the continuation request of a synchronising literal is sent by
// whoever accepts the literal (CheckBufferedLiteralFunc for literals read whole; the APPEND
// handler for its message literal). A LiteralReader must not outlive its decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "imapproto/internal/imapwire/bufio.h"
#include "imapproto/literal.h"
#include "imapproto/numset.h"

namespace tavro::imapwire {

// 1: the client side of a connection, 2: the server side (where literals may carry the
// non-synchronising mark "+").
enum class ConnSide : int { kClient = 1, kServer = 2 };

// 1: sequence numbers, 2: UIDs.
enum class NumKind : int { kSeq = 1, kUID = 2 };

// A syntax error of the client, "imapwire: <message>". The only error kind that the
// connection answers as BAD [CLIENTBUG] "Syntax error: <message>".
class DecoderExpectError : public ErrorNode {
 public:
  explicit DecoderExpectError(std::string message) : message_(std::move(message)) {}
  std::string Text() const override { return "imapwire: " + message_; }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// "imapwire: max size exceeded": the command ran past MaxSize bytes outside literals, the
// client's fault (answered TOOBIG). One fixed error value (test with err.Is(...)).
const Error& ErrMaxSize();
// "imapwire: mailbox name holds a NUL byte": no mailbox can have such a name (one fixed
// value). A NUL comes in as "&AAA-" in modified UTF-7 or as a byte of a UTF-8 literal.
const Error& ErrNULInMailbox();

// Byte classes.
// Not a control byte (0x00-0x1F, 0x7F-0x9F) and not one of ( ) { SP % * " \ ].
bool IsAtomChar(char c);
// An atom character or "]".
bool isAStringChar(char c);
// An atom character or "*".
bool isNumSetChar(char c);
// The atom NIL, in any letter case (atoms are case-insensitive).
bool IsNIL(std::string_view atom);

class Decoder;

// An open literal of the input: reads at most Size() bytes through the decoder's reader.
// Reaching the literal's end (or Cancel) closes it, so the decoder can read on. When the
// connection ends early, Read fails with "unexpected EOF" (and closes the literal).
class LiteralReader final : public imapproto::LiteralReader {
 public:
  LiteralReader(Decoder* dec, int64_t size);
  ~LiteralReader() override;
  LiteralReader(const LiteralReader&) = delete;
  LiteralReader& operator=(const LiteralReader&) = delete;

  Result<size_t> Read(char* buf, size_t len) override;
  int64_t Size() const override { return size_; }
  // Closes the literal without reading the rest of it (the unread bytes stay in the stream).
  void Cancel();
  // Bytes not yet read.
  int64_t Remaining() const { return remaining_; }

 private:
  void close();

  Decoder* dec_;
  int64_t size_;
  int64_t remaining_;
};

class Decoder {
 public:
  // Called with (size, nonSync) before a literal is read whole into memory; an error refuses
  // the literal (which is then closed unread) and becomes the decoder's error. Empty: no
  // check.
  std::function<Error(int64_t size, bool non_sync)> CheckBufferedLiteralFunc;
  // The most bytes outside literals this decoder may read; 0 or less: no limit.
  int64_t MaxSize = 0;
  // Mailbox names travel as UTF-8 (with "&" escaped) instead of modified UTF-7.
  bool QuotedUTF8 = false;

  Decoder(BufReader* r, ConnSide side) : r_(r), side_(side) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The first recorded error (null when none).
  Error Err() const { return err_; }
  // Records "expected <name>[, got <next buffered byte>]" unless ok; gives ok.
  bool Expect(bool ok, std::string_view name);

  // True when the stream ends cleanly before the next byte. Otherwise the byte stays unread
  // and false is given; a read failure other than the end (a timeout) is recorded.
  // (This is the EOF test of the grammar; EOF itself is a C macro.)
  bool AtEOF();

  bool Special(char b);
  bool ExpectSpecial(char b);
  // One space not followed by CR or LF; also true, consuming nothing, before "(". A space
  // followed by a line end is consumed and false is given.
  bool SP();
  bool ExpectSP();
  // An optional space, an optional CR, then LF. A line that ends in a literal header (or a
  // malformed one) is not ended here: the literal was announced and nobody read it, so the
  // line end stays unread and "literal not allowed here" is recorded.
  bool CRLF();
  bool ExpectCRLF();
  // The longest non-empty run of bytes that pass valid.
  bool Func(std::string* out, bool (*valid)(char));
  bool Atom(std::string* out);
  bool ExpectAtom(std::string* out);
  // The atom "NIL", in any letter case.
  bool ExpectNIL();
  // Every byte up to the next CR or LF (at least one).
  bool Text(std::string* out);
  bool ExpectText(std::string* out);

  bool Number(uint32_t* out);
  bool ExpectNumber(uint32_t* out);
  bool ExpectUID(imapproto::UID* out) { return ExpectNumber(out); }
  bool Number64(int64_t* out);
  bool ExpectNumber64(int64_t* out);
  bool ModSeq(uint64_t* out);
  bool ExpectModSeq(uint64_t* out);
  // "-1" (gives 0) or a number.
  bool ExpectBodyFldOctets(uint32_t* out);

  bool Quoted(std::string* out);
  // A literal's header; gives its reader and whether it was non-synchronising. The literal
  // stays open until the reader reaches its end or is cancelled.
  bool LiteralReader(std::unique_ptr<imapwire::LiteralReader>* out, bool* non_sync);
  bool ExpectLiteralReader(std::unique_ptr<imapwire::LiteralReader>* out, bool* non_sync);
  // A literal read whole into memory (after CheckBufferedLiteralFunc accepted it).
  bool Literal(std::string* out);
  // A quoted string or a literal.
  bool String(std::string* out);
  bool ExpectString(std::string* out);
  // A quoted string, a literal or a run of ASTRING characters.
  bool ExpectAString(std::string* out);
  // NIL (gives "") or a string.
  bool ExpectNString(std::string* out);
  // NIL (no reader), a quoted string (a reader over its bytes) or a literal (its open
  // LiteralReader); non_sync is true for NIL and quoted strings.
  bool ExpectNStringReader(std::unique_ptr<imapproto::LiteralReader>* out, bool* non_sync);

  using ItemFunc = std::function<Error()>;
  // A parenthesised list whose items item reads; gives (is_list, error). No "(" gives
  // (false, null) and consumes nothing. Nesting 1000 deep gives (false, "imapwire: exceeded
  // max depth", a DecoderExpectError that is returned, not recorded).
  std::pair<bool, Error> List(const ItemFunc& item);
  // A list that must be there; gives its error (recording "expected (" when absent).
  Error ExpectList(const ItemFunc& item);
  // NIL or a list.
  Error ExpectNList(const ItemFunc& item);

  // "$" (the saved-search-result marker, for either kind) or a number set.
  bool ExpectNumSet(NumKind kind, imapproto::NumSet* out);
  bool ExpectUIDSet(imapproto::UIDSet* out);
  // A mailbox name as UTF-8; INBOX in any letter case gives "INBOX".
  bool ExpectMailbox(std::string* out);

  // Every byte up to the given byte, which stays unread.
  bool DiscardUntilByte(char b);
  // The rest of the line and its line end, unless the last thing read was a line end.
  bool DiscardLine();
  // The rest of a command that failed part-way: like DiscardLine, but a line that ends in a
  // non-synchronising literal's header ("{N+}", any number of digits) is followed by N bytes
  // of literal data and then more of the command, and all of it is skipped so that no
  // literal byte is ever read as a command. The line is judged whole, with what the command
  // had read of it, so a header taken as text or half-read by a failed literal counts too.
  // The literal bytes do not count toward MaxSize; a CR not followed by LF is a byte of the
  // line, except after a header's closing brace, where it makes the header malformed. A
  // synchronising header ends the command (nothing is sent before "+"). False when the rest cannot
  // be skipped (the size limit, a failed read, a literal size out of range, a line that ends in a
  // malformed header, Desynchronized); a literal above `max_literal` bytes is not read and sets
  // `*too_big`. After false the connection must end.
  bool DiscardCommand(int64_t max_literal, bool* too_big);
  // A literal header whose size does not fit 64 bits was read, or the command's line ended in
  // a brace-closed text that is not a literal header ("{-1+}", "{ 5}", "{0x5+}"): the client
  // may be sending a literal whose end nobody can tell, so the connection must end after the
  // answer.
  bool Desynchronized() const { return desync_; }
  // The client's answer to a continuation request (a SASL response, IDLE's DONE): one line,
  // given without its line end; it does not count toward MaxSize. A line that, with its line
  // end, does not fit the reader's buffer gives ErrBufferFull, and its rest belongs to the
  // command (DiscardCommand skips it). A line that ends in a literal header is given all the
  // same, but the literal is the command's too: DiscardCommand skips it (or refuses it, as for
  // any line of the command), and until then no further line is given ("literal not allowed
  // here").
  Result<std::string> ResponseLine();
  // One value of any kind: a string, a list of values, or an atom.
  bool DiscardValue();

  // Bytes read outside literals so far (less the bytes given back).
  int64_t ReadBytes() const { return read_bytes_; }
  bool LiteralOpen() const { return literal_; }
  ConnSide side() const { return side_; }
  BufReader* reader() const { return r_; }

 private:
  friend class imapwire::LiteralReader;

  // How the line read so far stands toward a literal header. What follows its last "{" is
  // "<digits>}" or "<digits>+}", then only spaces (kClose: a header), or other text closed by
  // "}", then only spaces (kBadClose: a malformed header), or anything else. Fed every byte
  // read outside literals; a line end (LF) gives the verdict and starts a new line.
  struct HeaderScan {
    enum class At : uint8_t { kText, kSize, kPlus, kClose, kBad, kBadClose };
    At at = At::kText;
    bool digits = false;
    bool overflow = false;
    bool non_sync = false;
    bool cr = false;  // a CR came last: a line end if an LF follows, else a byte of the line
    // A brace-closed header was followed by a CR that ends no line ("{5+}\r\r\n"): nobody can
    // tell whether the client sends the literal, so the line is a malformed header to its end.
    bool broken = false;
    int64_t size = 0;
  };
  struct LineEnd {
    enum class Kind : uint8_t { kNone, kSync, kNonSync, kMalformed };
    Kind kind = Kind::kNone;
    int64_t size = 0;
    bool overflow = false;
  };
  void track(char c);
  static void trackByte(HeaderScan& t, char c);
  // CRLF; `header` when it ends a literal's header, which LiteralReader takes.
  bool lineEnd(bool header);

  bool readByte(char* c);
  // Appends the longest run of buffered bytes that pass valid and that the size limit
  // allows, consuming them as readByte would; true when it stopped at a byte that fails.
  template <class Pred>
  bool scanBuffered(std::string* out, Pred valid);
  void mustUnreadByte();
  bool acceptByte(char want);
  bool returnErr(Error err);
  bool digits(std::string* out);
  // A literal read whole; *header tells whether its header was consumed.
  bool literal(std::string* out, bool* header);
  // Quoted, else a literal; *header as above.
  bool string(std::string* out, bool* header);
  bool discardValue();
  // Reads and drops size bytes of literal data, outside the MaxSize count.
  bool skipLiteral(int64_t size);

  BufReader* r_;
  ConnSide side_;
  Error err_;
  bool literal_ = false;
  bool crlf_ = false;
  bool desync_ = false;
  HeaderScan tail_;
  HeaderScan tail_before_;  // before the last byte read, for giving it back
  LineEnd line_end_;        // the verdict of the last line end read
  // A line end after a literal header that ResponseLine consumed: DiscardCommand's first.
  std::optional<LineEnd> held_;
  int list_depth_ = 0;
  int64_t read_bytes_ = 0;
};

// ParseSet given as a SeqSet, for parsers that read the text of a set themselves.
Result<imapproto::SeqSet> ParseSeqSet(std::string_view text);

}  // namespace tavro::imapwire
