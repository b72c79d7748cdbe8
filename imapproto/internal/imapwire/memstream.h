// MemStream: an in-memory net::Stream for tests and benchmarks of the codec. Reads come from
// a given input, at most `chunk` bytes per Read (to exercise buffer refills), then EOF or a
// chosen failure; writes are collected. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/net.h"

namespace tavro::imapwire {

class MemStream : public net::Stream {
 public:
  explicit MemStream(std::string input = "", size_t chunk = SIZE_MAX)
      : input_(std::move(input)), chunk_(chunk) {}

  Result<size_t> Read(char* buf, size_t len) override {
    if (pos_ == input_.size()) {
      if (!read_err_.ok()) return Fail(read_err_);
      return 0;
    }
    size_t n = std::min({len, chunk_, input_.size() - pos_});
    std::memcpy(buf, input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Write(std::string_view data) override {
    if (!write_err_.ok()) return write_err_;
    output_.append(data);
    ++writes_;
    return Error();
  }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  void Shutdown() override {}
  Error Close() override { return Error(); }
  std::string RemoteAddr() const override { return "mem"; }
  std::string LocalAddr() const override { return "mem"; }

  // Rewinds the input (benchmarks reuse one stream).
  void Rewind() { pos_ = 0; }
  void SetInput(std::string input) {
    input_ = std::move(input);
    pos_ = 0;
  }
  // Reads past the input fail with err instead of reporting EOF.
  void SetReadError(Error err) { read_err_ = std::move(err); }
  void SetWriteError(Error err) { write_err_ = std::move(err); }
  std::string& output() { return output_; }
  size_t writes() const { return writes_; }

 private:
  std::string input_;
  size_t chunk_;
  size_t pos_ = 0;
  Error read_err_, write_err_;
  std::string output_;
  size_t writes_ = 0;
};

}  // namespace tavro::imapwire
