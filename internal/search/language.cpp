/*
 * Splits text into words and guesses whether it is Swedish or English. Both entry points use
 * tokenViews for the splitting: tokenize copies the views into strings, while DetectLanguage
 * lower-cases the text first and then counts how many words fall in each stop word set. The sets
 * are function-local statics, only read once built.
 */
#include "internal/search/language.h"

#include <unicode/uchar.h>

#include <string_view>
#include <unordered_set>

#include "base/quote.h"

namespace tavro::search {
namespace {

using WordSet = std::unordered_set<std::string_view>;

// Entries are lower case, so a lookup matches only words that were lower-cased beforehand. Some
// words, such as "i", stand in both sets and count for both languages.
const WordSet& swedishStopWords() {
  static const WordSet kWords = {
      "och",   "det",   "att",   "i",     "en",    "jag",    "hon",    "som",   "han", "på",
      "den",   "med",   "var",   "sig",   "för",   "så",     "till",   "är",    "men", "ett",
      "om",    "hade",  "de",    "av",    "icke",  "mig",    "du",     "henne", "då",  "sin",
      "nu",    "har",   "inte",  "hans",  "honom", "skulle", "hennes", "där",   "min", "man",
      "ej",    "vid",   "kunde", "något", "från",  "ut",     "när",    "efter", "upp", "vi",
      "dem",   "vara",  "vad",   "över",  "än",    "dig",    "kan",    "sina",  "här", "ha",
      "mot",   "alla",  "under", "någon", "eller", "allt",   "mycket", "sedan", "ju",  "denna",
      "själv", "detta", "åt",    "utan",  "varit", "hur",    "vår",    "bli",   "blir"};
  return kWords;
}

const WordSet& englishStopWords() {
  static const WordSet kWords = {
      "the",    "be",    "to",   "of",      "and",   "a",     "in",    "that",  "have",  "i",
      "it",     "for",   "not",  "on",      "with",  "he",    "as",    "you",   "do",    "at",
      "this",   "but",   "his",  "by",      "from",  "they",  "we",    "say",   "her",   "she",
      "or",     "an",    "will", "my",      "one",   "all",   "would", "there", "their", "what",
      "so",     "up",    "out",  "if",      "about", "who",   "get",   "which", "go",    "me",
      "when",   "make",  "can",  "like",    "time",  "no",    "just",  "him",   "know",  "take",
      "people", "into",  "year", "your",    "good",  "some",  "could", "them",  "see",   "other",
      "than",   "then",  "now",  "look",    "only",  "come",  "its",   "over",  "think", "also",
      "back",   "after", "use",  "two",     "how",   "our",   "work",  "first", "well",  "way",
      "even",   "new",   "want", "because", "any",   "these", "give",  "day",   "most",  "us",
      "is",     "are",   "was",  "were",    "been",  "has",   "had",   "does",  "did",   "being"};
  return kWords;
}

// Both sets are built before any thread can race on the first call.
[[maybe_unused]] const bool kSetsBuilt = (swedishStopWords(), englishStopWords(), true);

// A failed decode becomes U+FFFD, which is neither letter nor digit and so ends a token like
// punctuation does.
int32_t runeAt(std::string_view s, size_t i, size_t& len) {
  int32_t cp = DecodeRune(s, i, len);
  return cp < 0 ? 0xFFFD : cp;
}

bool tokenChar(int32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  // Combining marks and apostrophes are not token characters: "don't" gives "don" and "t".
  return u_isalpha(cp) || u_charType(cp) == U_DECIMAL_DIGIT_NUMBER;
}

// Tokens as views into the text.
std::vector<std::string_view> tokenViews(std::string_view text) {
  std::vector<std::string_view> tokens;
  // npos means that no token is open. In "hej då" the first token covers bytes 0 to 2 and the
  // second bytes 4 to 6, as "å" takes two; the second is closed after the loop because no
  // separator follows it.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    int32_t cp = static_cast<unsigned char>(text[i]) < 0x80 ? text[i] : runeAt(text, i, len);
    if (tokenChar(cp)) {
      if (start == std::string_view::npos) start = i;
    } else if (start != std::string_view::npos) {
      tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += len;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  for (std::string_view t : tokenViews(text)) tokens.emplace_back(t);
  return tokens;
}

// The score of a language is its stop word hits divided by the number of tokens, with a bonus for
// Swedish letters.
std::string_view DetectLanguage(std::string_view text) {
  if (text.empty()) return "simple";
  std::string lower;
  lower.reserve(text.size());
  int special = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      lower.push_back(b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : char(b));
      ++i;
      continue;
    }
    // Lower-casing comes before the test, so capital Å, Ä and Ö count as well.
    int32_t cp = u_tolower(runeAt(text, i, len));
    if (cp == 0xE4 || cp == 0xE5 || cp == 0xF6) ++special;
    AppendRune(lower, cp);
    i += len;
  }
  // The views point into `lower`, which must not change from here on.
  std::vector<std::string_view> tokens = tokenViews(lower);
  // Too few words to judge; this also keeps the divisor below from being zero.
  if (tokens.size() < 3) return "simple";
  int swedish = 0, english = 0;
  for (std::string_view t : tokens) {
    swedish += swedishStopWords().contains(t);
    english += englishStopWords().contains(t);
  }
  // One or two such letters add nothing. Three add 9, so ten tokens without any stop word score
  // 0.9; the score can exceed 1.
  if (special > 2) swedish += 3 * special;
  double n = double(tokens.size());
  double sv = swedish / n, en = english / n;
  // A tie gives "simple", and the share must be above 0.05: one hit in 20 tokens is not enough,
  // one in 19 is.
  if (sv > en && sv > 0.05) return "swedish";
  if (en > sv && en > 0.05) return "english";
  return "simple";
}

}  // namespace tavro::search
