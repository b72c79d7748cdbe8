#include "internal/imap/metadata.h"

#include <gtest/gtest.h>

namespace tavro::imap {
namespace {

TEST(MetadataNames, Validation) {
  for (std::string_view valid : {"/private", "/shared", "/sharedx", "/private/comment",
                                 "/shared/vendor/x/y", "/privatex"}) {
    EXPECT_FALSE(ValidateMetadataEntry(valid)) << valid;
  }
  for (std::string_view invalid :
       {"", "/private/", "/shared//x", "/other", "shared/x", "/", "//private", "/shared/"}) {
    Error err = ValidateMetadataEntry(invalid);
    ASSERT_TRUE(err) << invalid;
    EXPECT_EQ(err.Message(), "invalid metadata entry name");
  }
}

TEST(MetadataNames, Scope) {
  EXPECT_EQ(GetMetadataScope("/private/comment"), MetadataScope::kPrivate);
  EXPECT_EQ(GetMetadataScope("/privatex"), MetadataScope::kPrivate);
  EXPECT_EQ(GetMetadataScope("/shared/comment"), MetadataScope::kShared);
  EXPECT_EQ(GetMetadataScope("/other"), MetadataScope::kShared);
  EXPECT_EQ(GetMetadataScope(""), MetadataScope::kShared);
}

TEST(MetadataNames, Depth) {
  const std::vector<std::string> req = {"/shared"};
  EXPECT_TRUE(matchesDepth("/shared", req, 0));
  EXPECT_FALSE(matchesDepth("/shared/comment", req, 0));
  EXPECT_TRUE(matchesDepth("/shared/comment", req, 1));
  EXPECT_FALSE(matchesDepth("/shared/a/b", req, 1));
  EXPECT_FALSE(matchesDepth("/sharedx", req, 1));
  EXPECT_TRUE(matchesDepth("/anything", req, -1));
}

TEST(MetadataNames, TooBigErrorReachesClientAsNo) {
  Error err = Error::Make<MetadataError>(std::string(kMetadataTooBig), "entry \"/x\" too big");
  const auto* ie = err.As<imapproto::IMAPError>();
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->type(), imapproto::StatusResponseType::kNO);
  EXPECT_EQ(ie->code(), "METADATA TOOBIG");
  EXPECT_EQ(err.Message(), "METADATA TOOBIG: entry \"/x\" too big");
}

}  // namespace
}  // namespace tavro::imap
