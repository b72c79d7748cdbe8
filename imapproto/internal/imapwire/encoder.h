// Encoder: writes the IMAP response grammar (atoms, numbers, quoted strings or literals
// chosen by content, mailbox names, flags, attributes, number sets, NIL, lists) to a
// BufWriter. It knows no responses. The connection makes one encoder per block of response
// lines under its response lock; nothing is sent until CRLF flushes the writer (unless
// DeferFlush leaves the flushing to the owner of the writer) or the writer's buffer fills.
//
// Every writing operation but CRLF, Literal and BeginList gives the encoder back so calls
// chain. The first failure is recorded and every later write is skipped; CRLF then reports
// it instead of flushing. While a literal is open (from Literal until its writer is closed)
// every other write fails with "imapwire: cannot encode while a literal is open".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "imapproto/internal/imapwire/bufio.h"
#include "imapproto/internal/imapwire/decoder.h"
#include "imapproto/numset.h"

namespace tavro::imapwire {

// A request for the peer's continuation line (client side only). Settled once, by Done or
// Cancel, from any thread; Wait blocks until then.
class ContinuationRequest {
 public:
  // (text of the continuation line, null) or ("", the cancellation error).
  std::pair<std::string, Error> Wait();
  void Done(std::string text);
  // Settles with err, or "imapwire: continuation request cancelled" when err is null.
  void Cancel(Error err = Error());

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  std::string text_;
};

// The writer of an open literal (or of one that could not be opened).
class LiteralWriter {
 public:
  virtual ~LiteralWriter() = default;
  // More bytes than announced: nothing is written, "wrote too many bytes in literal".
  virtual Error Write(std::string_view data) = 0;
  // Closes the literal (the response can go on); fewer bytes than announced give "wrote too
  // few bytes in literal (<n> remaining)".
  virtual Error Close() = 0;
};

class Encoder;

// A list being written: Item writes a space before every item but the first.
class ListEncoder {
 public:
  explicit ListEncoder(Encoder* enc) : enc_(enc) {}
  Encoder& Item();
  void End();

 private:
  Encoder* enc_;
  int n_ = 0;
};

class Encoder {
 public:
  // Quoted strings may hold bytes above 0x7F; mailbox names are written as UTF-8.
  bool QuotedUTF8 = false;
  // Client side only: the peer takes non-synchronising literals up to 4096 bytes / of any
  // size.
  bool LiteralMinus = false;
  bool LiteralPlus = false;
  // CRLF ends the line without flushing: the owner of the writer sends the buffered lines
  // when it chooses (the server gathers a whole command's responses).
  bool DeferFlush = false;
  // Client side only: gives a new continuation request; empty means none can be had.
  std::function<std::shared_ptr<ContinuationRequest>()> NewContinuationRequest;

  Encoder(BufWriter* w, ConnSide side) : w_(w), side_(side) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  Encoder& Atom(std::string_view s) { return writeString(s); }
  Encoder& SP() { return writeByte(' '); }
  Encoder& Special(char c) { return writeByte(c); }
  Encoder& Text(std::string_view s) { return writeString(s); }
  Encoder& NIL() { return writeString("NIL"); }
  Encoder& Number(uint32_t v);
  Encoder& UID(imapproto::UID v) { return Number(v); }
  Encoder& Number64(int64_t v);
  Encoder& ModSeq(uint64_t v);
  // The text in double quotes, a backslash before every '"' and '\'.
  Encoder& Quoted(std::string_view s);
  // Quoted when at most 4096 bytes, without NUL, CR or LF, and (QuotedUTF8 or 7-bit);
  // otherwise a literal.
  Encoder& String(std::string_view s);
  // INBOX (any case) as the atom INBOX; otherwise escaped (UTF-8 mode) or modified UTF-7,
  // written with String.
  Encoder& Mailbox(std::string_view name);
  // The set's text; an empty set records "imapwire: cannot encode empty sequence set".
  Encoder& NumSet(const imapproto::NumSet& set);
  Encoder& NumSet(const imapproto::SeqSet& set);
  Encoder& NumSet(const imapproto::UIDSet& set);
  // "\*", or atom characters with an optional leading backslash; else "imapwire: invalid
  // flag %q".
  Encoder& Flag(std::string_view flag);
  // A backslash, then atom characters; else "imapwire: invalid mailbox attribute %q".
  Encoder& MailboxAttr(std::string_view attr);
  // "(", f(0) .. f(n-1) separated by spaces, ")".
  Encoder& List(size_t n, const std::function<void(size_t)>& f);
  ListEncoder BeginList();
  // A literal header "{size}" CRLF (client side without a request: "{size+}"); gives the
  // literal's writer, which must be closed before the encoder goes. After a recorded failure
  // the writer only gives that failure. A request on a server-side encoder is a programming
  // error and throws FaultError.
  std::unique_ptr<LiteralWriter> Literal(int64_t size,
                                         const std::shared_ptr<ContinuationRequest>& req = nullptr);
  // CR LF; then the recorded error if any, else the result of flushing the writer (no
  // flush with DeferFlush set).
  Error CRLF();

  // The recorded error (null when none).
  Error Err() const { return err_; }
  ConnSide side() const { return side_; }

 private:
  friend class EncoderLiteralWriter;

  Encoder& writeString(std::string_view s);
  Encoder& writeByte(char c);
  void setErr(Error err);
  void stringLiteral(std::string_view s);
  Encoder& numSetText(const std::string& text);

  BufWriter* w_;
  ConnSide side_;
  Error err_;
  bool literal_ = false;
};

}  // namespace tavro::imapwire
