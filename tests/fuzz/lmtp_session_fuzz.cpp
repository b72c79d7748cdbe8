// One LMTP dialogue fed a client's whole input: command lines, MAIL and RCPT arguments,
// AUTH PLAIN and LOGIN, DATA bodies with dot-stuffing and the size limit. Recipients
// "alice@example.test" and "bob@example.test" exist; AUTH accepts alice / "s3cret". The
// byte 0xFF stands for a stall past the read deadline.
//
// Properties: nothing crashes, leaks or trips a sanitizer; the dialogue ends; no body a
// delivery receives is over the size limit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/lmtp/server.h"
#include "internal/lmtp/session.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/script_stream.h"

namespace tavro::fuzz {
namespace {

constexpr int64_t kMaxMessage = 2048;

class CheckingDelivery final : public lmtp::DeliveryService {
 public:
  Error ValidateRecipient(const Context&, std::string_view address) override {
    if (address == "alice@example.test" || address == "bob@example.test") return Error();
    if (address.starts_with("dberror@")) {
      return Error::MakeWrapping<lmtp::DatabaseError>(Error::New("connection refused"));
    }
    return Error::New("recipient not found");
  }
  lmtp::DeliveryResult Deliver(const Context&, const lmtp::DeliveryRequest& req) override {
    FUZZ_CHECK(static_cast<int64_t>(req.data.size()) <= kMaxMessage);
    if (req.to.starts_with("bob")) return {"", 451, "4.3.0 Temporary failure", Error::New("x")};
    return {"00000000-0000-4000-8000-000000000001", 250, "2.0.0 OK", Error()};
  }
};

class FixedAuth final : public lmtp::Authenticator {
 public:
  Error Authenticate(const Context&, std::string_view user, std::string_view pass) override {
    if (user == "alice" && pass == "s3cret") return Error();
    return Error::New("invalid credentials");
  }
};

}  // namespace
}  // namespace tavro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro;
  static auto* logger = [] {
    auto* l = new std::shared_ptr<utils::Logger>(std::make_shared<utils::Logger>(
        utils::Format::kJson, utils::TimeLayout::kRFC3339Millis, stderr, utils::Level::kDebug));
    (*l)->SetSink([](std::string_view) {});
    return l;
  }();
  static auto* server = [] {
    lmtp::Config config;
    config.network = "tcp";
    config.address = "127.0.0.1:0";
    config.hostname = "lmtp.test";
    config.max_message_size = fuzz::kMaxMessage;
    config.max_recipients = 4;
    config.authenticator = std::make_shared<fuzz::FixedAuth>();
    return new lmtp::Server(config, std::make_shared<fuzz::CheckingDelivery>(), *logger);
  }();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto out = std::make_shared<fuzz::Transcript>();
  lmtp::Session session(*server, std::make_unique<fuzz::ScriptStream>(input, out));
  (void)session.handle();
  session.close();
  FUZZ_CHECK(out->text.starts_with("220 "));
  return 0;
}
