#include "internal/imap/acl.h"

#include <gtest/gtest.h>

namespace tavro::imap {
namespace {

using imapproto::RightModification;

TEST(RightsAlgebra, Normalize) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"axl", "lxa"},
           {"LR", ""},
           {"", ""},
           {"rrll", "lr"},
           {"aetxkpiwsrl", "lrswipkxtea"},
           {"lrZ9 ", "lr"},
       }) {
    EXPECT_EQ(normalizeRights(c.in), c.want) << c.in;
  }
}

TEST(RightsAlgebra, Modifications) {
  struct Case {
    const char* name;
    std::string current;
    RightModification mod;
    std::string given, want;
  };
  const std::vector<Case> cases = {
      {"replace keeps order", "lr", RightModification::kReplace, "rl", "rl"},
      {"replace keeps foreign letters", "", RightModification::kReplace, "lrZ", "lrZ"},
      {"replace keeps repeats", "a", RightModification::kReplace, "llr", "llr"},
      {"replace with nothing empties", "lrs", RightModification::kReplace, "", ""},
      {"add normalises", "", RightModification::kAdd, "rl", "lr"},
      {"add to existing", "lr", RightModification::kAdd, "w", "lrw"},
      {"add drops foreign letters", "lr", RightModification::kAdd, "Zw", "lrw"},
      {"add normalises stored replace", "rlZ", RightModification::kAdd, "", "lr"},
      {"remove one", "lrw", RightModification::kRemove, "r", "lw"},
      {"remove keeps own order", "rlZl", RightModification::kRemove, "Z", "rll"},
      {"remove all", "lrswipkxtea", RightModification::kRemove, "lrswipkxtea", ""},
      {"remove absent", "lr", RightModification::kRemove, "a", "lr"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyRightModification(ACLRights(c.current), c.mod, c.given).String(), c.want)
        << c.name;
  }
}

TEST(RightsAlgebra, Predicates) {
  ACLRights r("lr");
  EXPECT_TRUE(r.HasLookup());
  EXPECT_FALSE(r.HasAdmin());
  EXPECT_TRUE(ACLRights("xa").HasAdmin());
  EXPECT_FALSE(ACLRights("A").HasAdmin());
  EXPECT_TRUE(ACLRights().empty());
}

}  // namespace
}  // namespace tavro::imap
