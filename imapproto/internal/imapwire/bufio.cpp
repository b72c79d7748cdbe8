/*
 * Buffers input and output over a byte stream. On the reading side, the bytes between r_ and w_
 * are unread, fill appends after w_, and each stream read goes through readSource so that the
 * first failure is kept. On the writing side, n_ counts pending bytes, and a failed send is
 * remembered and returned by later writes and flushes until Reset.
 */
#include "imapproto/internal/imapwire/bufio.h"

#include <algorithm>
#include <cstring>

namespace tavro::imapwire {

const Error& ErrEOF() {
  static const Error err = Error::New("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err = Error::New("unexpected EOF");
  return err;
}

const Error& ErrBufferFull() {
  static const Error err = Error::New("bufio: buffer full");
  return err;
}

BufReader::BufReader(net::Stream* src, size_t size) : src_(src), buf_(std::max<size_t>(size, 16)) {}

Result<size_t> BufReader::readSource(char* buf, size_t len) {
  auto n = src_->Read(buf, len);
  if (!n && read_err_.ok()) read_err_ = n.error();
  return n;
}

// Needs free space after w_, so callers make room first; a read of 0 bytes is taken as the end of
// the stream.
Error BufReader::fill() {
  auto n = readSource(buf_.data() + w_, buf_.size() - w_);
  if (!n) return n.error();
  if (*n == 0) return ErrEOF();
  w_ += *n;
  return Error();
}

Result<char> BufReader::readByteSlow() {
  can_unread_ = false;
  // Keep the byte before r_ available for UnreadByte.
  if (r_ == w_ && r_ > 0) {
    buf_[0] = buf_[r_ - 1];
    // Restarting at index 1 also frees the rest of the buffer: with all 16 bytes used up, fill
    // gets room for 15.
    r_ = w_ = 1;
  }
  if (Error err = fill(); !err.ok()) return Fail(err);
  can_unread_ = true;
  return buf_[r_++];
}

Error BufReader::UnreadByte() {
  if (!can_unread_ || r_ == 0) return Error::New("bufio: invalid use of UnreadByte");
  --r_;
  can_unread_ = false;
  return Error();
}

Result<size_t> BufReader::Read(char* buf, size_t len) {
  can_unread_ = false;
  if (len == 0) return 0;
  if (r_ == w_) {
    r_ = w_ = 0;
    if (len >= buf_.size()) {
      // A large read goes straight to the stream.
      auto n = readSource(buf, len);
      if (!n) return n;
      return *n;
    }
    if (Error err = fill(); !err.ok()) {
      // fill reports the end as an error, while this method reports it as 0 bytes.
      if (err.Is(ErrEOF())) return 0;
      return Fail(err);
    }
  }
  size_t n = std::min(len, w_ - r_);
  std::memcpy(buf, buf_.data() + r_, n);
  r_ += n;
  return n;
}

Result<std::string_view> BufReader::ReadSlice(char delim) {
  can_unread_ = false;
  size_t scanned = 0;
  while (true) {
    std::string_view avail = Buffered();
    size_t pos = avail.find(delim, scanned);
    if (pos != std::string_view::npos) {
      r_ += pos + 1;
      return avail.substr(0, pos + 1);
    }
    if (w_ - r_ == buf_.size()) {
      r_ = w_;
      return Fail(ErrBufferFull());
    }
    // Bytes already searched are not searched again after the next fill. The offset counts from
    // r_, so moving the data to the front leaves it right.
    scanned = avail.size();
    // Move the partial line to the front so the buffer can fill up.
    if (r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    if (Error err = fill(); !err.ok()) return Fail(err);
  }
}

std::string BufReader::TakeBuffered() {
  std::string out(Buffered());
  r_ = w_ = 0;
  can_unread_ = false;
  return out;
}

void BufReader::Reset(net::Stream* src) {
  src_ = src;
  r_ = w_ = 0;
  can_unread_ = false;
}

BufWriter::BufWriter(net::Stream* dst, size_t size) : dst_(dst), buf_(std::max<size_t>(size, 16)) {}

Error BufWriter::Write(std::string_view data) {
  if (!err_.ok()) return err_;
  while (!data.empty()) {
    if (n_ == 0 && data.size() >= buf_.size()) {
      // Nothing buffered and a large block: send it without copying.
      err_ = dst_->Write(data);
      if (err_.ok()) sent_ += data.size();
      return err_;
    }
    size_t room = buf_.size() - n_;
    // When WriteByte has just filled the buffer, room and k are 0 here; nothing is copied, and the
    // flush below makes space for the next pass.
    size_t k = std::min(room, data.size());
    std::memcpy(buf_.data() + n_, data.data(), k);
    n_ += k;
    data.remove_prefix(k);
    if (n_ == buf_.size()) {
      if (Error err = Flush(); !err.ok()) return err;
    }
  }
  return Error();
}

Error BufWriter::Flush() {
  if (!err_.ok()) return err_;
  if (n_ == 0) return Error();
  err_ = dst_->Write(std::string_view(buf_.data(), n_));
  // On failure n_ keeps its value, so the unsent bytes still count in Buffered.
  if (err_.ok()) {
    sent_ += n_;
    n_ = 0;
  }
  return err_;
}

void BufWriter::Reset(net::Stream* dst) {
  dst_ = dst;
  n_ = 0;
  err_ = Error();
}

}  // namespace tavro::imapwire
