/*
 * Forwards number-set work to the wrapped imapnum::Set while keeping the "$" mark true to the
 * content, and dispatches NumSet calls to the kind it holds.
 */
#include "imapproto/numset.h"

namespace tavro::imapproto {

void RangeSetBase::AddNum(uint32_t n) {
  search_res_ = false;
  set_.AddNum(n);
}

void RangeSetBase::AddNum(std::initializer_list<uint32_t> nums) {
  search_res_ = false;
  set_.AddNum(nums);
}

void RangeSetBase::AddRange(uint32_t a, uint32_t b) {
  search_res_ = false;
  set_.AddRange(a, b);
}

SeqSet SeqSet::FromNums(std::initializer_list<uint32_t> nums) {
  SeqSet s;
  s.AddNum(nums);
  return s;
}

UIDSet UIDSet::FromNums(std::initializer_list<uint32_t> nums) {
  UIDSet s;
  s.AddNum(nums);
  return s;
}

// Built once, on first use, and shared as const; a caller that wants to add numbers does so on a
// copy.
const UIDSet& UIDSet::SearchRes() {
  static const UIDSet marker = [] {
    UIDSet s;
    s.search_res_ = true;
    return s;
  }();
  return marker;
}

std::string UIDSet::String() const { return search_res_ ? "$" : set_.String(); }

void UIDSet::AddSet(const UIDSet& other) {
  search_res_ = false;
  set_.AddSet(other.set_);
}

std::string NumSet::String() const {
  return std::visit([](const auto& s) { return s.String(); }, v_);
}

bool NumSet::Dynamic() const {
  return std::visit([](const auto& s) { return s.Dynamic(); }, v_);
}

const imapnum::Set& NumSet::ToSet() const {
  // The lambda's explicit reference return type matters: plain deduction would return a copy,
  // leaving the caller a dangling reference.
  return std::visit([](const auto& s) -> const imapnum::Set& { return s.ToSet(); }, v_);
}

bool IsSearchRes(const NumSet& set) {
  const UIDSet* u = set.AsUIDSet();
  return u != nullptr && u->IsSearchRes();
}

}  // namespace tavro::imapproto
