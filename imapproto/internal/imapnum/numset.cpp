/*
 * Keeps a set of 32-bit numbers as a list of ranges, sorted and merged so that no two overlap or
 * touch, and converts it from and to IMAP text such as "1:3,7,9:*". The value 0 stands for "*",
 * which ranks above every number, so only the last range can hold it. The adding methods all end
 * in insert, which finds the place by binary search and joins neighbours through Range::Merge.
 * Queries rely on the order that insert keeps.
 */
#include "imapproto/internal/imapnum/numset.h"

#include <algorithm>
#include <limits>

#include "base/quote.h"

namespace tavro::imapnum {

namespace {

constexpr uint32_t kMaxNum = std::numeric_limits<uint32_t>::max();

// A number of a set's text: decimal digits without a leading zero that fit in 32 bits, or
// "*" for 0.
std::optional<uint32_t> parseNum(std::string_view s) {
  if (s == "*") return 0;
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum below. The empty test
  // must come before s[0].
  if (s.empty() || s.size() > 10 || s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > kMaxNum) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Why a piece of a set's text is no number (for one that parseNum refused).
std::string whyNotNum(std::string_view s) {
  // The order of the tests decides the reason: "00" is reported as below 1, "007" as having a
  // leading zero, and what is left can only be too large.
  if (s.empty()) return "a number is missing";
  if (s.find_first_not_of("0123456789") != std::string_view::npos) return "not a number";
  if (s.find_first_not_of('0') == std::string_view::npos) return "numbers begin at 1";
  if (s[0] == '0') return "a number has no leading zero";
  return "numbers end at 4294967295";
}

// The error for a piece "a" or "a:b" whose numbers do not parse.
Error badPiece(std::string_view piece) {
  size_t colon = piece.find(':');
  std::string_view a = piece.substr(0, colon);
  std::string_view bad = a;
  // The right half is blamed only if the left one parses: "5:x" reports x, while "x:y" reports x
  // as well.
  if (colon != std::string_view::npos && parseNum(a)) bad = piece.substr(colon + 1);
  return Error::Make<BadNumSetError>(std::string(piece), whyNotNum(bad));
}

// Puts the smaller end first, with 0 as the largest: 9:3 becomes 3:9, and *:5 becomes 5:*.
Range ordered(uint32_t a, uint32_t b) {
  if (a == 0 || (b != 0 && b < a)) return {b, a};
  return {a, b};
}

}  // namespace

bool Range::Contains(uint32_t q) const {
  // "*" itself lies only in ranges that end in it, so 5:* contains 0 and 5:9 does not.
  if (q == 0) return Stop == 0;
  return Start != 0 && Start <= q && (q <= Stop || Stop == 0);
}

// True when the whole range lies below q. An open range never does, and for q = 0 every closed
// range does.
bool Range::Less(uint32_t q) const { return Stop != 0 && (q == 0 || Stop < q); }

std::pair<Range, bool> Range::Merge(Range t) const {
  const Range& s = *this;
  if (s == t) return {s, true};
  if (s.Start != 0 && t.Start != 0) {
    const Range& a = t.Start < s.Start ? t : s;
    const Range& b = t.Start < s.Start ? s : t;
    // The range that starts first covers the other if it is open or ends no earlier.
    if (a.Stop == 0 || (b.Stop != 0 && a.Stop >= b.Stop)) return {a, true};
    // Touching ranges join as well as overlapping ones: 1:3 and 4:6 give 1:6. The sum is 64 bits
    // wide because 4294967295 + 1 would wrap to 0.
    if (static_cast<uint64_t>(a.Stop) + 1 >= b.Start || a.Stop == kMaxNum) {
      return {Range{a.Start, b.Stop}, true};
    }
    return {s, false};
  }
  // One of them is "*": it merges only with a range that ends in "*".
  const Range& other = s.Start == 0 ? t : s;
  if (other.Stop == 0) return {other, true};
  return {s, false};
}

std::string Range::String() const {
  if (Start == Stop) return Start == 0 ? "*" : std::to_string(Start);
  return std::to_string(Start) + ":" + (Stop == 0 ? std::string("*") : std::to_string(Stop));
}

std::string BadNumSetError::Text() const { return "imap: bad number set value " + Quote(value_); }

std::string BadNumSetError::Message() const {
  return "bad number set value " + Quote(value_) + ": " + reason_;
}

Set::Set(std::initializer_list<Range> ranges) {
  for (const Range& r : ranges) AddRange(r.Start, r.Stop);
}

void Set::AddNum(std::initializer_list<uint32_t> nums) {
  for (uint32_t n : nums) insert(Range{n, n});
}

void Set::AddNum(uint32_t n) { insert(Range{n, n}); }

void Set::AddRange(uint32_t a, uint32_t b) { insert(ordered(a, b)); }

void Set::AddSet(const Set& other) {
  if (&other == this) return;  // a set added to itself changes nothing
  for (const Range& r : other.ranges_) insert(r);
}

bool Set::Contains(uint32_t q) const {
  // A set such as 5:* matches numbers only, so 0 is refused here although Range::Contains accepts
  // it.
  if (q == 0) return false;
  return search(q).second;
}

bool Set::Dynamic() const { return !ranges_.empty() && ranges_.back().Stop == 0; }

std::optional<std::vector<uint32_t>> Set::Nums() const {
  std::vector<uint32_t> out;
  // Open ranges are looked for first, so that no numbers are listed in vain. The result has one
  // entry per number, so its size follows the width of the ranges.
  for (const Range& r : ranges_) {
    if (r.Start == 0 || r.Stop == 0) return std::nullopt;
  }
  for (const Range& r : ranges_) {
    // 64-bit counter: the enumeration must end at the largest value too.
    for (uint64_t n = r.Start; n <= r.Stop; ++n) out.push_back(static_cast<uint32_t>(n));
  }
  return out;
}

std::string Set::String() const {
  std::string out;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (i > 0) out += ',';
    const Range& r = ranges_[i];
    if (r.Start == 0) {
      out += '*';
      continue;
    }
    out += std::to_string(r.Start);
    if (r.Stop != r.Start) {
      out += ':';
      out += r.Stop == 0 ? std::string("*") : std::to_string(r.Stop);
    }
  }
  return out;
}

std::pair<size_t, bool> Set::search(uint32_t q) const {
  // Finds the first range not wholly below q, which is also where q would be inserted. The binary
  // search needs the ranges sorted and disjoint.
  auto it = std::partition_point(ranges_.begin(), ranges_.end(),
                                 [q](const Range& r) { return r.Less(q); });
  size_t i = static_cast<size_t>(it - ranges_.begin());
  return {i, it != ranges_.end() && it->Contains(q)};
}

void Set::insert(Range v) {
  size_t i = search(v.Start).first;
  bool merged = false;
  // The range before the found place ends below v.Start but may touch it: with 1:3 in the set, 4:6
  // extends it to 1:6.
  if (i > 0) {
    auto [r, ok] = ranges_[i - 1].Merge(v);
    if (ok) {
      ranges_[i - 1] = r;
      merged = true;
    }
  }
  if (i == ranges_.size()) {
    if (!merged) ranges_.push_back(v);
    return;
  }
  // From here on i is the range that took in v; without a merge on either side, v goes in before
  // i.
  if (merged) {
    --i;
  } else {
    auto [r, ok] = ranges_[i].Merge(v);
    if (!ok) {
      ranges_.insert(ranges_.begin() + static_cast<ptrdiff_t>(i), v);
      return;
    }
    ranges_[i] = r;
  }
  // The grown range may now reach later ones. With 1:3,10:12,20:25 in the set, adding 4:21 first
  // gives 1:21, then takes in 10:12 and 20:25, leaving 1:25.
  size_t j = i + 1;
  for (; j < ranges_.size(); ++j) {
    auto [r, ok] = ranges_[i].Merge(ranges_[j]);
    if (!ok) break;
    ranges_[i] = r;
  }
  ranges_.erase(ranges_.begin() + static_cast<ptrdiff_t>(i + 1),
                ranges_.begin() + static_cast<ptrdiff_t>(j));
}

Result<Set> ParseSet(std::string_view text) {
  Set set;
  size_t pos = 0;
  // Empty text and a trailing comma both yield an empty piece and so fail. Pieces may come in any
  // order and overlap: "5,1:3,4" ends as 1:5.
  while (true) {
    size_t comma = text.find(',', pos);
    std::string_view piece =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      auto n = parseNum(piece);
      if (!n) return Fail(badPiece(piece));
      set.AddNum(*n);
    } else {
      auto a = parseNum(piece.substr(0, colon));
      auto b = parseNum(piece.substr(colon + 1));
      if (!a || !b) return Fail(badPiece(piece));
      set.AddRange(*a, *b);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return set;
}

}  // namespace tavro::imapnum
