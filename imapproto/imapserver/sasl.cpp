/*
 * Runs the server side of a PLAIN login: asked without a response it requests one, and given one
 * it splits it, checks its form and passes the credentials to the callback it was built with. It
 * keeps no state between calls, so the outcome rests on the response and the callback alone.
 */
#include "imapproto/imapserver/sasl.h"

#include "imapproto/status_error.h"

namespace tavro::imapserver {

namespace {

class PlainServer final : public SASLServer {
 public:
  explicit PlainServer(std::function<Error(const std::string&, const std::string&)> check)
      : check_(std::move(check)) {}

  Result<SASLStep> Next(const std::optional<std::string>& response) override {
    if (!response) return SASLStep{std::string(), false};
    const std::string& r = *response;
    // Exactly two NULs are needed. "\0alice\0secret" has them at 0 and 6, which gives an empty
    // identity, "alice" and "secret". A missing first NUL makes b npos as well, so one test covers
    // both.
    size_t a = r.find('\0');
    size_t b = a == std::string::npos ? a : r.find('\0', a + 1);
    if (b == std::string::npos || r.find('\0', b + 1) != std::string::npos) {
      // Anything but authorisation identity, user name and password is the client's error.
      return Fail(imapproto::NewIMAPError(imapproto::StatusResponseType::kBAD, "",
                                          "Malformed SASL response"));
    }
    std::string identity = r.substr(0, a);
    std::string user = r.substr(a + 1, b - a - 1);
    std::string password = r.substr(b + 1);
    if (!identity.empty() && identity != user) {
      return Fail(imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                          imapproto::kResponseCodeAuthorizationFailed,
                                          "SASL identity not supported"));
    }
    if (Error e = check_(user, password)) return Fail(e);
    return SASLStep{std::nullopt, true};
  }

 private:
  std::function<Error(const std::string&, const std::string&)> check_;
};

}  // namespace

std::unique_ptr<SASLServer> NewPlainServer(
    std::function<Error(const std::string&, const std::string&)> check) {
  return std::make_unique<PlainServer>(std::move(check));
}

}  // namespace tavro::imapserver
