// The fixture of the command tests: an in-memory MailStore, filled by the test, and a
// loopback server whose sessions are of a chosen type over that store. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "imapproto/imapserver/testing/mail_session.h"
#include "imapproto/imapserver/testing/test_client.h"

namespace tavro::imapserver::testing {

class MailServerTest : public ::testing::Test {
 protected:
  // Puts the test's mailboxes and messages into a fresh store before the server starts.
  virtual void Fill(MailStore& store) = 0;

  // `wrap`, when set, wraps every accepted connection (see TestServer).
  template <class S = MailSession>
  void Start(imapproto::CapSet caps, StreamWrap wrap = nullptr) {
    server_.reset();
    store_ = std::make_shared<MailStore>();
    Fill(*store_);
    server_ = std::make_unique<TestServer>(
        [store = store_](Conn&) {
          return std::tuple<std::unique_ptr<Session>, std::optional<GreetingData>, Error>(
              std::make_unique<S>(store), std::nullopt, Error());
        },
        std::move(caps), std::move(wrap));
  }
  // A connection logged in as alice, with the store's call record emptied.
  std::unique_ptr<Client> LoggedIn() {
    auto c = server_->Connect();
    EXPECT_TRUE(c->Cmd("l", "LOGIN alice secret").back().starts_with("l OK ["));
    store_->TakeCalls();
    return c;
  }

  std::shared_ptr<MailStore> store_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace tavro::imapserver::testing
