// The header-derived columns shared by delivery and APPEND.
#include "internal/search/message_metadata.h"

#include <gtest/gtest.h>

namespace tavro::search {
namespace {

TEST(MessageMetadata, ColumnsOfAParsedMessage) {
  const std::string raw =
      "Message-ID: <m1@x>\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\n"
      "From: Ann Example <Ann@Example.COM>\r\nTo: A <a@x>, b@y\r\nCc: team: c@z;\r\n"
      "Subject: =?UTF-8?B?SMOpbGxv?= world\r\nIn-Reply-To: <p@x>\r\n"
      "References: <a@x>\r\n\t<b@x>\r\n\r\nbody\r\n";
  auto msg = mail::ParseMessage(raw);
  ASSERT_TRUE(msg);
  MessageMetadata md = ExtractMessageMetadata(&*msg, raw);
  EXPECT_EQ(md.MessageID, "<m1@x>");
  EXPECT_EQ(md.Subject, "H\xc3\xa9llo world");
  EXPECT_EQ(md.From, "Ann@Example.COM");
  EXPECT_EQ(md.To, (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(md.Cc, (std::vector<std::string>{"c@z"}));
  EXPECT_EQ(FormatRFC3339UTC(md.Date), "2003-07-01T08:52:37Z");
  EXPECT_EQ(md.InReplyTo, "<p@x>");
  EXPECT_EQ(md.References, (std::vector<std::string>{"<a@x>", "<b@x>"}));
  EXPECT_EQ(md.BodyPlain, "body\r\n");
  EXPECT_EQ(md.ContentHash.size(), 64u);
}

TEST(MessageMetadata, UnparsedHeaderKeepsOnlyIdentifierDateAndHash) {
  const SysTime before = Now();
  MessageMetadata md = ExtractMessageMetadata(nullptr, "");
  EXPECT_TRUE(md.MessageID.starts_with("<") && md.MessageID.ends_with("@tavro-generated>"))
      << md.MessageID;
  EXPECT_EQ(md.Subject, "");
  EXPECT_TRUE(md.To.empty());
  EXPECT_GE(md.Date, before);
  EXPECT_EQ(md.ContentHash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tavro::search
