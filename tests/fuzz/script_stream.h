// A scripted peer for the fuzz targets of the network protocols: the server reads the
// input's bytes, then the end of input; the byte 0xFF fails one read with a timeout instead
// (a stall past the read deadline, as in the regression inputs). Reads give at most a few
// bytes more than a chosen chunk size (from the input's length), so that commands split
// across reads at every place. Writes go to a transcript that outlives the stream; another
// thread (IDLE) may write while the server reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/net.h"

namespace tavro::fuzz {

// What the server wrote.
struct Transcript {
  std::mutex mu;
  std::string text;
};

class ScriptStream final : public net::Stream {
 public:
  ScriptStream(std::string_view input, std::shared_ptr<Transcript> out)
      : input_(input), chunk_(kChunks[input.size() % std::size(kChunks)]), out_(std::move(out)) {}

  Result<size_t> Read(char* buf, size_t len) override {
    if (pos_ == input_.size()) return 0;
    if (input_[pos_] == '\xff') {
      ++pos_;
      return Fail(Error::Make<net::TimeoutError>());
    }
    size_t end = input_.find('\xff', pos_);
    if (end == std::string_view::npos) end = input_.size();
    size_t n = std::min({len, end - pos_, chunk_ + pos_ % 3});
    std::memcpy(buf, input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Write(std::string_view data) override {
    std::lock_guard g(out_->mu);
    out_->text.append(data);
    return Error();
  }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  void Shutdown() override {}
  Error Close() override { return Error(); }
  std::string RemoteAddr() const override { return "192.0.2.1:1"; }
  std::string LocalAddr() const override { return "192.0.2.2:143"; }

 private:
  static constexpr size_t kChunks[] = {1, 2, 7, 64, 4095, SIZE_MAX / 2};

  std::string_view input_;
  size_t chunk_;
  size_t pos_ = 0;
  std::shared_ptr<Transcript> out_;
};

}  // namespace tavro::fuzz
