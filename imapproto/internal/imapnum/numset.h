// Range sets of message numbers (sequence numbers or UIDs), as commands name messages
// ("1:3,5,7:*") and responses carry them.
//
// A Range is {Start, Stop}; the value 0 stands for "*", the largest number in use. A single
// number n is {n, n}, n:m is {n, m} with n < m, n:* is {n, 0} and "*" alone is {0, 0}.
//
// A Set owns its ranges and keeps these invariants after every adding operation:
//   - ranges are sorted by Start, with "*" ({0, 0}) after every range that has a number;
//   - no two ranges overlap or touch (n:m and m+1:k are one range);
//   - only the last range may end in "*".
// Sets are plain values; nothing here is shared between threads while it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavro::imapnum {

struct Range {
  uint32_t Start = 0;
  uint32_t Stop = 0;

  // For q = 0: whether the range ends in "*"; otherwise whether q lies inside it.
  bool Contains(uint32_t q) const;
  // The range lies wholly before q (q = 0 stands for "*").
  bool Less(uint32_t q) const;
  // (union, true) when the ranges overlap, touch or contain one another; otherwise
  // (*this, false).
  std::pair<Range, bool> Merge(Range t) const;
  // "n", "n:m", "n:*" or "*".
  std::string String() const;

  friend bool operator==(const Range&, const Range&) = default;
};

// The parse error of a set: "imap: bad number set value %q" with the offending text, and
// what is wrong with it ("numbers begin at 1") for the client's answer.
class BadNumSetError : public ErrorNode {
 public:
  explicit BadNumSetError(std::string value, std::string reason = "not a number")
      : value_(std::move(value)), reason_(std::move(reason)) {}
  std::string Text() const override;
  const std::string& value() const { return value_; }
  const std::string& reason() const { return reason_; }
  // "bad number set value %q: <reason>".
  std::string Message() const;

 private:
  std::string value_;
  std::string reason_;
};

class Set {
 public:
  Set() = default;
  // A set holding the given ranges, each added with AddRange.
  Set(std::initializer_list<Range> ranges);

  // Inserts each n as {n, n} (0 inserts "*").
  void AddNum(std::initializer_list<uint32_t> nums);
  void AddNum(uint32_t n);
  // Inserts one range after putting its ends in order: (10, 1) gives 1:10, (0, 5) gives 5:*.
  void AddRange(uint32_t a, uint32_t b);
  // Inserts each range of other in turn.
  void AddSet(const Set& other);

  // False for q = 0 ("*" is never a member); otherwise whether some range holds q.
  bool Contains(uint32_t q) const;
  // The set is not empty and its last range ends in "*".
  bool Dynamic() const;
  // Every number in ascending order; nullopt when a range starts or ends in "*".
  std::optional<std::vector<uint32_t>> Nums() const;
  // The ranges' texts joined by ","; "" for an empty set.
  std::string String() const;

  const std::vector<Range>& Ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  size_t size() const { return ranges_.size(); }

  friend bool operator==(const Set&, const Set&) = default;

 private:
  // The first range that does not lie wholly before q, and whether it contains q.
  std::pair<size_t, bool> search(uint32_t q) const;
  void insert(Range v);

  std::vector<Range> ranges_;
};

// Parses "1:3,5,7:*" into sorted, merged ranges; fails with BadNumSetError.
Result<Set> ParseSet(std::string_view text);

}  // namespace tavro::imapnum
