/*
 * Checks error chains from the caller's side: null as success, the order of joined texts,
 * searching by kind and by identity, and failures carried in a Result. A small test kind with its
 * own data shows that a typed search returns the node itself and not just its text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

class NotFound : public ErrorNode {
 public:
  explicit NotFound(std::string what) : what_(std::move(what)) {}
  std::string Text() const override { return what_ + " not found"; }
  const std::string& what() const { return what_; }

 private:
  std::string what_;
};

// Exists so that a search can be made for a kind more derived than the TextError nodes in the
// chain, which must not match.
class TextErrorSubclassForTest : public TextError {
  using TextError::TextError;
};

TEST(Error, NullIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_TRUE(Wrap(Error(), "ctx").ok());
}

TEST(Error, WrapChainsTextAndFindsKindThroughLayers) {
  Error base = Error::Make<NotFound>("mailbox");
  Error e = Wrapf(Wrap(base, "failed to lock mailbox row"), "select {}", "INBOX");
  EXPECT_EQ(e.Message(), "select INBOX: failed to lock mailbox row: mailbox not found");
  ASSERT_NE(e.As<NotFound>(), nullptr);
  EXPECT_EQ(e.As<NotFound>()->what(), "mailbox");
  EXPECT_FALSE(e.Is<TextErrorSubclassForTest>());
  EXPECT_TRUE(e.Is(base));
  // Equal text is not enough: this is a new node, so it is not a link of the chain.
  EXPECT_FALSE(e.Is(Error::Make<NotFound>("mailbox")));
  // Two steps pass the "select INBOX" and "failed to lock" links.
  EXPECT_EQ(e.Cause().Cause().Text(), "mailbox not found");
}

TEST(Error, KindWrappingCause) {
  Error cause = Error::New("connection refused");
  Error e = Error::MakeWrapping<NotFound>(cause, "user");
  EXPECT_EQ(e.Message(), "user not found: connection refused");
  EXPECT_TRUE(e.Is(cause));
}

TEST(Error, ResultAndFormatting) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Errorf("bad value {}", 7));
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Message(), "bad value 7");
  EXPECT_EQ(fmt::format("{}", Error::New("x")), "x");
  EXPECT_THROW(ValueOrThrow(f(false)), FaultError);
}

}  // namespace
}  // namespace tavro
