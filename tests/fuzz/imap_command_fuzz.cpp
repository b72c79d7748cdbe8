// The IMAP engine fed a client's whole input after the greeting: the command reader, the
// decoder and every command's parser, over the in-memory mail store of the engine's tests
// (user "alice", password "secret"). The byte 0xFF stands for a stall past the read
// deadline, as in the regression inputs (the read fails with a timeout there).
//
// Properties: nothing crashes, leaks or trips a sanitizer, and the connection ends. (Whether
// data can run as commands is the replay test's question: imapserver/regress_test.cpp; a
// fuzzer soon writes such commands itself.)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "imapproto/imapserver/server.h"
#include "imapproto/imapserver/testing/mail_session.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/script_stream.h"

namespace tavro::fuzz {
namespace {

// Hands out one connection, then reports itself closed.
class OneShotListener final : public imapserver::Listener {
 public:
  explicit OneShotListener(std::unique_ptr<net::Stream> s) : stream_(std::move(s)) {}
  Result<std::unique_ptr<net::Stream>> Accept() override {
    if (!stream_) return Fail(Error::Make<net::ClosedError>());
    return std::move(stream_);
  }
  Error Close() override { return Error(); }
  std::string Addr() const override { return "192.0.2.2:143"; }

 private:
  std::unique_ptr<net::Stream> stream_;
};

class QuietLogger final : public imapserver::Logger {
 public:
  void Printf(std::string_view) override {}
};

}  // namespace
}  // namespace tavro::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto store = std::make_shared<imapserver::testing::MailStore>();
  store->folders["Archive"].subscribed = false;
  store->Add("INBOX", {"\\Seen"}, "Subject: a\r\nFrom: b@c.example\r\n\r\nbody\r\n");
  store->Add("INBOX", {},
             "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n\r\none\r\n--x--\r\n");

  imapserver::Options o;
  o.NewSession = [store](imapserver::Conn&) {
    return std::tuple<std::unique_ptr<imapserver::Session>, std::optional<imapserver::GreetingData>,
                      Error>(std::make_unique<imapserver::testing::MailSession>(store),
                             std::nullopt, Error());
  };
  o.Caps = imapproto::CapSet{"IMAP4rev1",
                             "IMAP4rev2",
                             "LITERAL+",
                             "UIDPLUS",
                             "MOVE",
                             "ESEARCH",
                             "SEARCHRES",
                             "ENABLE",
                             "IDLE",
                             "SASL-IR",
                             "LIST-EXTENDED",
                             "LIST-STATUS",
                             "STATUS=SIZE",
                             "CHILDREN",
                             "UTF8=ACCEPT",
                             "APPENDLIMIT=4096",
                             "UNAUTHENTICATE",
                             "ID",
                             "SORT",
                             "THREAD=REFERENCES",
                             "ACL",
                             "QUOTA",
                             "METADATA",
                             "SPECIAL-USE",
                             "CREATE-SPECIAL-USE",
                             "NAMESPACE",
                             "UNSELECT",
                             "AUTH=PLAIN"};
  o.Logger = std::make_shared<fuzz::QuietLogger>();
  o.InsecureAuth = true;

  auto out = std::make_shared<fuzz::Transcript>();
  {
    imapserver::Server server(std::move(o));
    fuzz::OneShotListener listener(std::make_unique<fuzz::ScriptStream>(input, out));
    (void)server.Serve(listener);
    server.Wait();  // the connection ends at the end of the input
  }
  FUZZ_CHECK(out->text.starts_with("* OK"));
  return 0;
}
