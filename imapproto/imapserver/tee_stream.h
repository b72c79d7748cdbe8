// A stream that copies every byte read and written to a hook (the engine's debug copy of
// the wire, a test hook). The target changes when STARTTLS swaps the connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/net.h"
#include "base/thread_annotations.h"
#include "imapproto/imapserver/server.h"

namespace tavro::imapserver {

// Copies every byte read and written to the debug hook (both directions in one stream) and
// to the connection's wire sink (by direction); either may be absent.
class TeeStream final : public net::Stream {
 public:
  TeeStream(net::Stream* target, std::function<void(std::string_view)> sink,
            std::unique_ptr<WireSink> wire)
      : target_(target), sink_(std::move(sink)), wire_(std::move(wire)) {}
  void SetTarget(net::Stream* target) { target_ = target; }

  Result<size_t> Read(char* buf, size_t len) override {
    auto n = target_->Read(buf, len);
    if (n && *n > 0) copy(std::string_view(buf, *n), true);
    return n;
  }
  Error Write(std::string_view data) override {
    copy(data, false);
    return target_->Write(data);
  }
  void SetReadDeadline(net::Deadline d) override { target_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { target_->SetWriteDeadline(d); }
  void Shutdown() override { target_->Shutdown(); }
  void ShutdownRead() override { target_->ShutdownRead(); }
  Error Close() override { return target_->Close(); }
  std::string RemoteAddr() const override { return target_->RemoteAddr(); }
  std::string LocalAddr() const override { return target_->LocalAddr(); }

 private:
  void copy(std::string_view data, bool from_client) {
    MutexLock g(mu_);
    if (sink_) sink_(data);
    if (wire_) from_client ? wire_->FromClient(data) : wire_->ToClient(data);
  }
  net::Stream* target_;
  Mutex mu_;  // the reading and the writing thread (IDLE) share the hooks
  std::function<void(std::string_view)> sink_ TAVRO_GUARDED_BY(mu_);
  std::unique_ptr<WireSink> wire_ TAVRO_GUARDED_BY(mu_);
};

}  // namespace tavro::imapserver
