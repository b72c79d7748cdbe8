// A stream that copies every byte read and written to a hook (the engine's debug copy of
// the wire, a test hook). The target changes when STARTTLS swaps the connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/net.h"
#include "base/thread_annotations.h"

namespace tavro::imapserver {

// Copies every byte read and written to the debug hook (test only).
class TeeStream final : public net::Stream {
 public:
  TeeStream(net::Stream* target, std::function<void(std::string_view)> sink)
      : target_(target), sink_(std::move(sink)) {}
  void SetTarget(net::Stream* target) { target_ = target; }

  Result<size_t> Read(char* buf, size_t len) override {
    auto n = target_->Read(buf, len);
    if (n && *n > 0) copy(std::string_view(buf, *n));
    return n;
  }
  Error Write(std::string_view data) override {
    copy(data);
    return target_->Write(data);
  }
  void SetReadDeadline(net::Deadline d) override { target_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { target_->SetWriteDeadline(d); }
  void Shutdown() override { target_->Shutdown(); }
  Error Close() override { return target_->Close(); }
  std::string RemoteAddr() const override { return target_->RemoteAddr(); }
  std::string LocalAddr() const override { return target_->LocalAddr(); }

 private:
  void copy(std::string_view data) {
    MutexLock g(mu_);
    sink_(data);
  }
  net::Stream* target_;
  Mutex mu_;  // the reading and the writing thread (IDLE) share the hook
  std::function<void(std::string_view)> sink_ TAVRO_GUARDED_BY(mu_);
};

}  // namespace tavro::imapserver
