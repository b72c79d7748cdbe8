#include "internal/imap/search_criteria.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "internal/imap/text_fold.h"

namespace tavro::imap {
namespace {

TEST(SearchCriteria, HeaderKeysWithUnicodeCase) {
  MessageRow row;
  row.from_address = "Ève Ärger <eve@example.net>";
  row.subject = "ΣΊΣΥΦΟΣ";
  row.headers = {{"X-List", {"Büro"}}, {"x-other", {}}};
  struct Case {
    std::string key, value;
    bool want;
  };
  const Case cases[] = {
      {"From", "ÈVE ÄRGER", true}, {"Subject", "σίσυφ", true}, {"X-LIST", "BÜRO", true},
      {"x-list", "", true},        {"X-Other", "", false},     {"X-Missing", "", false},
      {"To", "", false},           {"Message-ID", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchesHeader(row, {.key = LowerText(c.key), .value = LowerText(c.value)}), c.want)
        << c.key << " " << c.value;
  }
}

// A search column answers SUBJECT and FROM as the whole header does: for each header and
// needle, the text found in the column (search::SearchColumnText) exactly when matchesHeader
// finds it in the header.
TEST(SearchCriteria, SearchColumnsAnswerAsTheWholeHeader) {
  using Headers = std::map<std::string, std::vector<std::string>>;
  const Headers headers[] = {
      {{"Subject", {"Quarterly figures"}}, {"From", {"Ann Bee <ann@example.org>"}}},
      // Encoded words, a second Subject field, a name in another letter case.
      {{"Subject", {"=?UTF-8?B?R3LDvMOfZSBhdXMgQmVybGlu?=", "second one"}},
       {"FROM", {"=?utf-8?q?J=C3=B6rg_M=C3=BCller?= <joerg@example.de>"}}},
      {{"subject", {"=?us-ascii?q?hidden_ascii?= and =?utf-8?q?more?="}},
       {"From", {"\"Some  One\" <a.b (dot) . c@x.example>", "Second <two@y.example>"}}},
      // Letter case beyond ASCII: final sigma, the Kelvin sign, a dotted capital I.
      {{"Subject", {"ΣΊΣΥΦΟΣ \u212Aelvin \u0130stanbul"}},
       {"From", {"team: ann@example.org, \"Cy\" <cy@example.net>;"}}},
      // Comments, folding and quoted pairs in addresses; a From that is no address list.
      {{"From", {"<user-from (comment)@ (comment) domain.org>"}}, {"Subject", {"folded\r\n line"}}},
      {{"From", {"\"a\\\"b\" <q@x>", "not an address"}}},
      {},
  };
  const std::string needles[] = {
      "figures",
      "quarterly figures",
      "ann@example.org",
      "ann bee",
      "grüße aus",
      "second",
      "jörg müller",
      "joerg@",
      "hidden ascii",
      "hidden_ascii",
      "more",
      "some  one",
      "a.b.c@x.example",
      "two@y",
      "σίσυφος",
      "kelvin",
      "i̇stanbul",
      "team",
      "cy",
      "user-from@domain.org",
      "comment",
      "folded\r\n line",
      "a\"b",
      "q@x",
      "not an",
      "zebra",
      "e",
      "@",
  };
  for (const Headers& h : headers) {
    MessageRow row;
    row.headers = h;
    row.envelope = "stored";  // a row kept with its whole header
    for (const auto& [key, addresses] : {std::pair{"subject", false}, std::pair{"from", true}}) {
      const std::optional<std::string> column = search::SearchColumnText(h, key, addresses);
      ASSERT_TRUE(column.has_value()) << key;
      for (const std::string& needle : needles) {
        const std::string lower = LowerText(needle);
        EXPECT_EQ(column->find(lower) != std::string::npos,
                  matchesHeader(row, {.key = key, .value = lower}))
            << key << " " << needle << " in " << ::testing::PrintToString(h);
      }
    }
  }
  // A text holding the separator (or a NUL) leaves the column unset.
  EXPECT_FALSE(search::SearchColumnText({{"Subject",
                                          {"a\x1f"
                                           "b"}}},
                                        "subject", false));
  EXPECT_FALSE(search::SearchColumnText({{"Subject", {"=?utf-8?q?a=00b?="}}}, "subject", false));
  EXPECT_EQ(search::SearchColumnText({{"To", {"x"}}}, "subject", false), "");
}

}  // namespace
}  // namespace tavro::imap
