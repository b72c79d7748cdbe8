// The header-derived columns shared by delivery and APPEND.
#include "internal/search/message_metadata.h"

#include <gtest/gtest.h>

#include "internal/search/message_structure.h"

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

TEST(MessageMetadata, IndexedTextIsCutAtACharacterBoundary) {
  const size_t max = kIndexedTextMaxBytes;
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", emoji = "\xf0\x9f\x98\x80";
  struct Case {
    std::string name, in;
    size_t kept;
  };
  const Case cases[] = {
      {"short", "subject", 7},
      {"exactly the bound", std::string(max, 'a'), max},
      {"one byte over", std::string(max + 1, 'a'), max},
      {"two-byte character across the bound", std::string(max - 1, 'a') + e_acute, max - 1},
      {"two-byte character ending on the bound", std::string(max - 2, 'a') + e_acute + "b", max},
      {"three-byte character across the bound", std::string(max - 1, 'a') + euro, max - 1},
      {"four-byte character across the bound", std::string(max - 3, 'a') + emoji, max - 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitIndexedText(c.in), c.in.substr(0, c.kept));
  }
}

// Subject, Message-ID and a From that is not one address, each of 3,000 characters: the
// columns are cut, the other header texts are not.
TEST(MessageMetadata, LongIndexedHeadersFitTheirIndexes) {
  const std::string long_text(1500, 'x');
  const std::string wide = std::string(3000, 'y');
  const std::string raw = "Message-ID: <" + wide + "@x>\r\nSubject: " + long_text + "\xc3\xa9" +
                          long_text + "\r\nFrom: " + wide + "\r\nIn-Reply-To: <" + wide +
                          "@x>\r\n\r\nbody\r\n";
  auto msg = mail::ParseMessage(raw);
  ASSERT_TRUE(msg);
  MessageMetadata md = ExtractMessageMetadata(&*msg, raw);
  EXPECT_EQ(md.MessageID, ("<" + wide).substr(0, kIndexedTextMaxBytes));
  EXPECT_EQ(md.Subject, (long_text + "\xc3\xa9" + long_text).substr(0, kIndexedTextMaxBytes));
  EXPECT_EQ(md.From, wide.substr(0, kIndexedTextMaxBytes));
  EXPECT_EQ(md.InReplyTo, "<" + wide + "@x>");
}

// The envelope kept with a message carries an address's source route (its adl) through
// the stored text; an address without one is stored as before.
TEST(MessageMetadata, StoredEnvelopeKeepsSourceRoutes) {
  auto msg = mail::ParseMessage(
      "From: <@relay.example:user@example.com>\r\nTo: Bob <bob@example.com>\r\n\r\nbody\r\n");
  ASSERT_TRUE(msg);
  const std::string stored = EncodeEnvelope(EnvelopeOf(msg->header));
  EXPECT_NE(stored.find(R"(["Bob","bob","example.com"])"), std::string::npos) << stored;
  auto env = DecodeEnvelope(stored);
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_EQ(env->From.size(), 1u);
  EXPECT_EQ(env->From[0].Adl, "@relay.example");
  EXPECT_EQ(env->From[0].Mailbox, "user");
  ASSERT_EQ(env->To.size(), 1u);
  EXPECT_EQ(env->To[0].Adl, "");
}

}  // namespace
}  // namespace tavro::search
