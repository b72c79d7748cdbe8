// Response blocks and the writers built on them.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/server.h"

namespace tavro::imapserver {

using imapproto::StatusResponseType;

namespace {

// Passes a literal's bytes through and restores the block's write deadline on Close.
class DeadlineLiteralWriter final : public imapwire::LiteralWriter {
 public:
  // The restore callback runs at the end of Close, so whatever it refers to must live at least
  // that long.
  DeadlineLiteralWriter(std::unique_ptr<imapwire::LiteralWriter> w, std::function<void()> restore)
      : w_(std::move(w)), restore_(std::move(restore)) {}
  Error Write(std::string_view data) override { return w_->Write(data); }
  // The block's deadline comes back even when the inner Close fails, because whatever is written
  // after the literal must not run under the literal's deadline.
  Error Close() override {
    Error e = w_->Close();
    restore_();
    return e;
  }

 private:
  std::unique_ptr<imapwire::LiteralWriter> w_;
  std::function<void()> restore_;
};

// Writes a status line without its line end. An empty tag gives the untagged form, "* BYE Logging
// out"; with tag "a1" and code "CLIENTBUG" the line reads "a1 BAD [CLIENTBUG] text". An empty code
// drops the brackets too.
void encodeStatus(imapwire::Encoder& enc, std::string_view tag, const Status& st) {
  enc.Atom(tag.empty() ? "*" : tag).SP().Atom(ToString(st.type)).SP();
  if (!st.code.empty()) enc.Special('[').Atom(st.code).Special(']').SP();
  enc.Text(st.text);
}

}  // namespace

// Holds the response lock from here until End or the destructor, so that lines from different
// threads cannot mix within a block.
ResponseEncoder::ResponseEncoder(Conn& conn)
    : conn_(conn), enc_(&conn.bw_, imapwire::ConnSide::kServer) {
  bool utf8 = conn.utf8Mode();  // under the state lock, released before the response lock
  lock_ = std::unique_lock(conn.enc_mu_);
  enc_.QuotedUTF8 = utf8;
  // Read under the response lock, as holdOutput writes it there. A change therefore applies from
  // the next block on, never in the middle of one.
  enc_.DeferFlush = conn.hold_output_;
  // These two marks show where the block begins, which DropUnsent needs to cut it off again.
  start_buffered_ = conn.bw_.Buffered();
  start_sent_ = conn.bw_.Sent();
  conn_.setWriteTimeout(kResponseWriteTimeout);
}

// Covers the paths that return without calling End: the lock and the write deadline are given up
// either way.
ResponseEncoder::~ResponseEncoder() {
  if (!ended_) release();
}

// The literal's own deadline is set before enc_.Literal runs, and stays until the returned writer
// is closed. That writer captures this encoder, so it must be closed while the encoder still
// exists.
std::unique_ptr<imapwire::LiteralWriter> ResponseEncoder::Literal(int64_t size) {
  conn_.setWriteTimeout(kLiteralWriteTimeout);
  return std::make_unique<DeadlineLiteralWriter>(
      enc_.Literal(size), [this] { conn_.setWriteTimeout(kResponseWriteTimeout); });
}

// Cuts the buffer back to where the block began. With 30 bytes buffered at the start and 50 added
// since, 30 remain if nothing has been sent; if some has, all that is left belongs to this block
// and goes. After a write error the buffer is left alone.
void ResponseEncoder::DropUnsent() {
  if (conn_.bw_.err()) return;
  // Once part of the block has been sent, everything before it has gone out too.
  conn_.bw_.Discard(conn_.bw_.Sent() == start_sent_ ? start_buffered_ : 0);
}

// May be called once at most; afterwards the destructor does nothing more.
void ResponseEncoder::End() {
  if (ended_) throw FaultError(Error::New("imapserver: responseEncoder.end called twice"));
  release();
}

void ResponseEncoder::release() {
  ended_ = true;
  // Must come before the unlock: in the other order it could wipe out the deadline that the next
  // block has just set.
  conn_.setWriteTimeout(std::chrono::nanoseconds::zero());
  lock_.unlock();
}

// Gives, for instance, "l OK [CAPABILITY IMAP4rev1 LITERAL+] Logged in", again without the line
// end. Each capability brings its own leading space.
void encodeCapabilityStatus(imapwire::Encoder& enc, std::string_view tag, StatusResponseType type,
                            std::string_view text, const std::vector<std::string>& caps) {
  enc.Atom(tag.empty() ? "*" : tag).SP().Atom(ToString(type)).SP().Special('[').Atom("CAPABILITY");
  for (const auto& c : caps) enc.SP().Atom(c);
  enc.Special(']').SP().Text(text);
}

Error Conn::writeStatusResp(std::string_view tag, const Status& status) {
  ResponseEncoder re(*this);
  encodeStatus(re.enc(), tag, status);
  return re->CRLF();
}

Error Conn::writeCapabilityStatus(std::string_view tag, StatusResponseType type,
                                  std::string_view text) {
  // Collected before the encoder exists, so that this call does not run with the response lock
  // held.
  auto caps = availableCaps();
  ResponseEncoder re(*this);
  encodeCapabilityStatus(re.enc(), tag, type, text, caps);
  return re->CRLF();
}

// Waits for a block in progress to end. Switching the hold off sends nothing by itself;
// flushOutput does that.
void Conn::holdOutput(bool hold) {
  MutexLock g(enc_mu_);
  hold_output_ = hold;
}

Error Conn::flushOutput() {
  MutexLock g(enc_mu_);
  // With nothing to send, an earlier write failure is still reported, so the caller does not take
  // a broken connection for success.
  if (bw_.Buffered() == 0) return bw_.err();
  setWriteTimeout(kResponseWriteTimeout);
  Error e = bw_.Flush();
  setWriteTimeout(std::chrono::nanoseconds::zero());
  return e;
}

Error Conn::writeContReq(std::string_view text) {
  ResponseEncoder re(*this);
  // The client waits for the "+" before it sends more, so this line must not sit in the buffer
  // while output is held.
  re.FlushLines();
  re->Atom("+").SP().Text(text);
  return re->CRLF();
}

// ---- UpdateWriter ----

namespace {

Error writeNumber(Conn& conn, uint32_t n, std::string_view what) {
  ResponseEncoder re(conn);
  re->Atom("*").SP().Number(n).SP().Atom(what);
  return re->CRLF();
}

void encodeFlags(imapwire::Encoder& enc, const std::vector<imapproto::Flag>& flags) {
  enc.List(flags.size(), [&](size_t i) { enc.Flag(flags[i]); });
}

}  // namespace

// An expunge renumbers the messages behind it, so where the client still relies on its numbers the
// update is refused before anything is written.
Error UpdateWriter::WriteExpunge(uint32_t seq_num) {
  if (!allow_expunge_) {
    return Error::New("imapserver: EXPUNGE updates are not allowed in this context");
  }
  return writeNumber(*conn_, seq_num, "EXPUNGE");
}

Error UpdateWriter::WriteNumMessages(uint32_t n) { return writeNumber(*conn_, n, "EXISTS"); }

// IMAP4rev2 dropped RECENT. Once the client has enabled it, or if the server does not offer
// IMAP4rev1, the update is skipped and counts as success.
Error UpdateWriter::WriteNumRecent(uint32_t n) {
  if (conn_->EnabledCaps().Has(imapproto::kCapIMAP4rev2) ||
      !conn_->server().caps().Has(imapproto::kCapIMAP4rev1)) {
    return Error();
  }
  return writeNumber(*conn_, n, "RECENT");
}

Error UpdateWriter::WriteMailboxFlags(const std::vector<imapproto::Flag>& flags) {
  ResponseEncoder re(*conn_);
  re->Atom("*").SP().Atom("FLAGS").SP();
  encodeFlags(re.enc(), flags);
  return re->CRLF();
}

// A uid or mod_seq of 0 means "not given" and leaves its item out. With both, a line reads "* 4
// FETCH (UID 17 FLAGS (\Seen) MODSEQ (99))".
Error UpdateWriter::WriteMessageFlags(uint32_t seq_num, imapproto::UID uid,
                                      const std::vector<imapproto::Flag>& flags, uint64_t mod_seq) {
  ResponseEncoder re(*conn_);
  re->Atom("*").SP().Number(seq_num).SP().Atom("FETCH").SP().Special('(');
  if (uid != 0) re->Atom("UID").SP().UID(uid).SP();
  re->Atom("FLAGS").SP();
  encodeFlags(re.enc(), flags);
  if (mod_seq != 0) re->SP().Atom("MODSEQ").SP().Special('(').ModSeq(mod_seq).Special(')');
  re->Special(')');
  return re->CRLF();
}

}  // namespace tavro::imapserver
