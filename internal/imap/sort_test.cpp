#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "internal/imap/sort_order.h"

namespace tavro::imap {
namespace {

TEST(SortOrder, BaseSubject) {
  const std::pair<std::string, std::string> cases[] = {
      // (1) blanks
      {"Hello", "Hello"},
      {"  multiple \t  spaces\r\n here ", "multiple spaces here"},
      {"", ""},
      // (2) trailers
      {"x (fwd)", "x"},
      {"x(FWD) (fwd)  ", "x"},
      {"(fwd)", ""},
      {"(fwd) x", "(fwd) x"},
      // (3) leaders: re, fw, fwd, blanks, blobs before and one blob inside
      {"Re: Hello", "Hello"},
      {"RE:Hello", "Hello"},
      {"re :  hello", "hello"},
      {"Fw: x", "x"},
      {"FWD: x", "x"},
      {"Re[3]: x", "x"},
      {"Fwd [2] : x", "x"},
      {"Re: Fwd: RE: x", "x"},
      {"[list] Re: x", "x"},
      {"[a][b] Fw: x", "x"},
      {"Re:", ""},
      {"Reply: x", "Reply: x"},
      {"Re x", "Re x"},
      {"Re [a] [b]: x", "Re [a] [b]: x"},
      // translations are not reply marks
      {"AW: x", "AW: x"},
      {"SV: Re: x", "SV: Re: x"},
      // (4) blobs that leave text after them
      {"[xyz]", "[xyz]"},
      {"Re: [xyz]", "[xyz]"},
      {"[a] [b]", "[b]"},
      {"[a] [b] x", "x"},
      {"Re: [list] x", "x"},
      {"Fwd: Re: [list] [tag]", "[tag]"},
      {"[xyz] (fwd)", "[xyz]"},
      {"[a[b] x", "[a[b] x"},
      // (6) forward wrappers, and again from (2)
      {"[fwd: x]", "x"},
      {"[Fwd: Re: x (fwd)]", "x"},
      {"[fwd: [xyz]]", "[xyz]"},
      {"[fwd: [fwd: [fwd: x]]]", "x"},
      {"Re: [fwd: [list] Re: x] (fwd)", "x"},
      {"[fwd: x] y", "y"},
      {"[fwd:]", ""},
      {"[fwd: x", "[fwd: x"},
      // letters outside ASCII are octets like any other
      {"Re: Ärger", "Ärger"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(baseSubject(in), want) << in;
}

// The order of rows sorted by the keys, as the 1-based places of `rows`.
std::vector<int> order(const std::vector<MessageRow>& rows,
                       const std::vector<imapproto::SortCriterion>& keys) {
  std::vector<SortEntry> entries;
  entries.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    entries.push_back(MakeSortEntry(rows[i], static_cast<uint32_t>(i + 1), keys));
  }
  std::sort(entries.begin(), entries.end(),
            [&](const SortEntry& a, const SortEntry& b) { return SortLess(a, b, keys); });
  std::vector<int> out;
  out.reserve(entries.size());
  for (const SortEntry& e : entries) out.push_back(static_cast<int>(e.number));
  return out;
}

MessageRow subjectRow(imapproto::UID uid, std::string subject) {
  MessageRow r;
  r.uid = uid;
  r.subject = std::move(subject);
  return r;
}

// i;ascii-casemap: the letters compare as upper case, so "[" and "_" (between "Z" and "a")
// come after every letter; other bytes keep their value and UTF-8 comes last.
TEST(SortOrder, SubjectsCompareInTheAsciiCasemapCollation) {
  const std::vector<MessageRow> rows = {
      subjectRow(1, "_under"),    subjectRow(2, "[xyz]"),   subjectRow(3, "Zed"),
      subjectRow(4, "re: BCD"),   subjectRow(5, "abc"),     subjectRow(6, "Äpfel"),
      subjectRow(7, "ABC (fwd)"), subjectRow(8, "1 first"),
  };
  EXPECT_EQ(order(rows, {{.Key = std::string(imapproto::kSortKeySubject)}}),
            (std::vector<int>{8, 5, 7, 4, 3, 2, 1, 6}));
  // REVERSE turns the key around, not the tie between equal subjects (5 and 7).
  EXPECT_EQ(order(rows, {{.Key = std::string(imapproto::kSortKeySubject), .Reverse = true}}),
            (std::vector<int>{6, 1, 2, 3, 4, 5, 7, 8}));
}

}  // namespace
}  // namespace tavro::imap
