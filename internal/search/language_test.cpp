/*
 * Checks DetectLanguage against a table of texts and tokenize against exact token lists.
 */
#include "internal/search/language.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::search {
namespace {

// Puts `first` in front of n - 1 filler words, so a stop word passed as `first` has a share of
// 1/n: 1/20 is 0.05, which is still "simple", and 1/19 is about 0.053, which is enough for
// "english".
std::string words(int n, const std::string& first) {
  std::string s = first;
  for (int i = 1; i < n; ++i) s += " zork";
  return s;
}

TEST(LanguageTest, DetectLanguage) {
  struct Case {
    std::string text;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"", "simple"},
      {"Hello world", "simple"},
      {"The cat and the dog", "english"},
      {"THE CAT AND THE DOG", "english"},
      {"i i i", "simple"},           // "i" is a stop word of both: equal scores
      {words(20, "the"), "simple"},  // exactly 0.05
      {words(19, "the"), "english"},
      {"blåbär och äpple", "swedish"},
      {"BLÅBÄR OCH ÄPPLE", "swedish"},
      {"blåbär äpple", "simple"},
      {"på en båt", "swedish"},
      {"båt häst hus", "simple"},
      {"\xff\xfe the cat and", "english"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectLanguage(c.text), c.want) << c.text;
}

TEST(LanguageTest, Tokenize) {
  EXPECT_EQ(tokenize("e-mail"), (std::vector<std::string>{"e", "mail"}));
  // The byte 0xff counts as U+FFFD, which is no letter, so it parts "x" from "y".
  EXPECT_EQ(tokenize("  Räksmörgås, 42!x\xff"
                     "y"),
            (std::vector<std::string>{"Räksmörgås", "42", "x", "y"}));
  EXPECT_EQ(tokenize("٣٤ 日本語"), (std::vector<std::string>{"٣٤", "日本語"}));
  EXPECT_TRUE(tokenize("--- !!").empty());
}

}  // namespace
}  // namespace tavro::search
