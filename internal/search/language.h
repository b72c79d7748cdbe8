// Choice of the text-search configuration for a message's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::search {

// "swedish", "english" or "simple", from the share of each language's stop words among
// the text's tokens (Swedish also counts its letters å, ä and ö when there are more than
// two of them). Texts of fewer than three tokens are "simple".
std::string_view DetectLanguage(std::string_view text);

// Runs of Unicode letters and decimal digits, in order; every other character separates
// tokens, and a byte that is not valid UTF-8 counts as U+FFFD.
std::vector<std::string> tokenize(std::string_view text);

}  // namespace tavro::search
