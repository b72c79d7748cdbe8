#include "internal/imap/search_criteria.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavro::imap
