#include "internal/imap/envelope.h"

#include <gtest/gtest.h>

namespace tavro::imap {
namespace {

std::string Show(const std::vector<imapproto::Address>& list) {
  std::string out;
  for (const auto& a : list) {
    out += "(" + a.Name + "|" + a.Mailbox + "|" + a.Host;
    if (!a.Adl.empty()) out += "|" + a.Adl;
    out += ")";
  }
  return out;
}

TEST(Envelope, AddressTexts) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  };
  const Case cases[] = {
      {{"alice@example.com"}, "(|alice|example.com)"},
      {{"\"Smith, Bob\" <bob@example.com>"}, "(Smith, Bob|bob|example.com)"},
      {{"=?utf-8?q?J=C3=B6rg?= <j@example.de>"}, "(Jörg|j|example.de)"},
      {{"team: a@x.org, B <b@y.org>;"}, "(|a|x.org)(B|b|y.org)"},
      {{"undisclosed-recipients:;"}, ""},
      // A source route is the address's adl.
      {{"<@route.example:user@example.com>"}, "(|user|example.com|@route.example)"},
      {{"Relayed <@a.example, @b.example :u@x.org>"}, "(Relayed|u|x.org|@a.example,@b.example)"},
      {{"  ", ""}, ""},
      {{"a@x.org, c@z.org", " d@w.org "}, "(|a|x.org)(|c|z.org)(|d|w.org)"},
      // Texts that are no address list stay whole, cut at their last "@".
      {{"not an address"}, "(|not an address|)"},
      {{"a@@b"}, "(|a@|b)"},
      {{"Broken <x@y"}, "(|Broken <x|y)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(parseEnvelopeAddresses(c.texts)), c.want) << c.texts[0];
  }
}

TEST(Envelope, FromStoredColumns) {
  MessageRow row;
  row.subject = "Hello";
  row.from_address = "alice@example.com";
  row.to_addresses = {"bob@example.com"};
  row.message_id = "<abc@example.com>";
  row.in_reply_to = "  <p1@x>   <p2@x>\tbare@x ";
  imapproto::Envelope env = buildEnvelope(row);
  EXPECT_EQ(env.Subject, "Hello");
  EXPECT_EQ(Show(env.From), "(|alice|example.com)");
  EXPECT_EQ(Show(env.Sender), Show(env.From));
  EXPECT_EQ(Show(env.ReplyTo), Show(env.From));
  EXPECT_EQ(Show(env.To), "(|bob|example.com)");
  EXPECT_TRUE(env.Cc.empty());
  EXPECT_EQ(env.MessageID, "abc@example.com");
  EXPECT_EQ(env.InReplyTo, (std::vector<std::string>{"p1@x", "p2@x", "bare@x"}));

  // A bare UUID message id (APPEND) stays as it is; stored headers give Sender and Reply-To,
  // found without regard to the letter case of the field name.
  row.message_id = "0b1c";
  row.in_reply_to = "";
  row.headers = {{"sender", {"Sec <sec@example.com>"}}, {"Reply-To", {"", "r@example.com"}}};
  env = buildEnvelope(row);
  EXPECT_EQ(env.MessageID, "0b1c");
  EXPECT_TRUE(env.InReplyTo.empty());
  EXPECT_EQ(Show(env.Sender), "(Sec|sec|example.com)");
  EXPECT_EQ(Show(env.ReplyTo), "(|r|example.com)");

  // An empty from address gives NIL for from, sender and reply-to.
  MessageRow empty;
  env = buildEnvelope(empty);
  EXPECT_TRUE(env.From.empty() && env.Sender.empty() && env.ReplyTo.empty());
}

TEST(Envelope, MessageHeaderPrefersTheExactName) {
  MessageRow row;
  row.headers = {{"X-Tag", {"exact"}}, {"x-tag", {"other"}}};
  EXPECT_EQ(messageHeader(row, "x-tag"), std::vector<std::string>{"other"});
  EXPECT_EQ(messageHeader(row, "X-TAG").size(), 1u);
  EXPECT_TRUE(messageHeader(row, "Missing").empty());
}

}  // namespace
}  // namespace tavro::imap
