// The two public number-set kinds: SeqSet (sequence numbers) and UIDSet (UIDs), the NumSet
// that holds either, and the saved-search-result marker "$".
//
// Both kinds wrap an imapnum::Set and keep its invariants (sorted, merged, "*" last); each
// gives its Set by reference without copying. The marker is a UIDSet with no ranges and a
// mark that no set built from numbers or from parsing carries; it survives copies, and any
// adding operation removes the mark (the result then stands for numbers, not for "$").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "imapproto/internal/imapnum/numset.h"
#include "imapproto/names.h"

namespace tavro::imapproto {

using SeqRange = imapnum::Range;
using UIDRange = imapnum::Range;

// The operations shared by SeqSet and UIDSet.
class RangeSetBase {
 public:
  bool Contains(uint32_t q) const { return set_.Contains(q); }
  // Every number in ascending order; nullopt when "*" is involved. Empty (and the marker)
  // give an empty list.
  std::optional<std::vector<uint32_t>> Nums() const { return set_.Nums(); }
  void AddNum(uint32_t n);
  void AddNum(std::initializer_list<uint32_t> nums);
  void AddRange(uint32_t a, uint32_t b);

  const std::vector<imapnum::Range>& Ranges() const { return set_.Ranges(); }
  bool empty() const { return set_.empty(); }
  const imapnum::Set& ToSet() const { return set_; }

 protected:
  RangeSetBase() = default;
  explicit RangeSetBase(imapnum::Set set) : set_(std::move(set)) {}

  imapnum::Set set_;
  bool search_res_ = false;
};

class SeqSet : public RangeSetBase {
 public:
  SeqSet() = default;
  explicit SeqSet(imapnum::Set set) : RangeSetBase(std::move(set)) {}
  SeqSet(std::initializer_list<SeqRange> ranges) : RangeSetBase(imapnum::Set(ranges)) {}
  // A set of single numbers.
  static SeqSet FromNums(std::initializer_list<uint32_t> nums);

  std::string String() const { return set_.String(); }
  bool Dynamic() const { return set_.Dynamic(); }
  void AddSet(const SeqSet& other) { set_.AddSet(other.set_); }

  friend bool operator==(const SeqSet& a, const SeqSet& b) { return a.set_ == b.set_; }
};

class UIDSet : public RangeSetBase {
 public:
  UIDSet() = default;
  explicit UIDSet(imapnum::Set set) : RangeSetBase(std::move(set)) {}
  UIDSet(std::initializer_list<UIDRange> ranges) : RangeSetBase(imapnum::Set(ranges)) {}
  static UIDSet FromNums(std::initializer_list<uint32_t> nums);
  // The saved-search-result marker "$".
  static const UIDSet& SearchRes();

  bool IsSearchRes() const { return search_res_; }
  // "$" for the marker, else the set's text form.
  std::string String() const;
  // True for the marker and for a set whose last range ends in "*".
  bool Dynamic() const { return search_res_ || set_.Dynamic(); }
  void AddSet(const UIDSet& other);

  friend bool operator==(const UIDSet& a, const UIDSet& b) {
    return a.search_res_ == b.search_res_ && a.set_ == b.set_;
  }
};

// A set of either kind; the receiver tells the kind with IsSeqSet / IsUIDSet. A default
// NumSet is an empty SeqSet.
class NumSet {
 public:
  NumSet() = default;
  NumSet(SeqSet s) : v_(std::move(s)) {}  // NOLINT: implicit by design
  NumSet(UIDSet s) : v_(std::move(s)) {}  // NOLINT: implicit by design

  bool IsSeqSet() const { return std::holds_alternative<SeqSet>(v_); }
  bool IsUIDSet() const { return std::holds_alternative<UIDSet>(v_); }
  // The set of that kind, or nullptr.
  const SeqSet* AsSeqSet() const { return std::get_if<SeqSet>(&v_); }
  const UIDSet* AsUIDSet() const { return std::get_if<UIDSet>(&v_); }

  std::string String() const;
  bool Dynamic() const;
  const imapnum::Set& ToSet() const;

  friend bool operator==(const NumSet&, const NumSet&) = default;

 private:
  std::variant<SeqSet, UIDSet> v_;
};

// True only for the saved-search-result marker (never for a SeqSet or another UIDSet).
bool IsSearchRes(const NumSet& set);

}  // namespace tavro::imapproto
