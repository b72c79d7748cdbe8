// Search, sort and thread records of the backend contract. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imapproto/datetime.h"
#include "imapproto/names.h"
#include "imapproto/numset.h"

namespace tavro::imapproto {

struct SearchCriteriaHeaderField {
  std::string Key;
  std::string Value;
  // Given by HEADER, not by FROM, TO, CC, BCC or SUBJECT: only a message that has the field
  // matches, even an empty value.
  bool ByHeaderKey = false;
};

struct SearchCriteriaModSeq {
  uint64_t ModSeq = 0;
  std::string MetadataName;  // empty for none
  SearchCriteriaMetadataType MetadataType;
};

struct SearchCriteriaOr;

// One search program; all its parts must hold together.
struct SearchCriteria {
  std::vector<SeqSet> SeqNum;                 // a message must be in every one
  std::vector<UIDSet> UID;                    // likewise
  Time Since, Before, SentSince, SentBefore;  // the zero time: no bound
  std::vector<SearchCriteriaHeaderField> Header;
  std::vector<std::string> Body;
  std::vector<std::string> Text;
  std::vector<imapproto::Flag> Flag;
  std::vector<imapproto::Flag> NotFlag;
  int64_t Larger = 0;                // 0: no bound
  int64_t Smaller = 0;               // 0: no bound
  std::vector<SearchCriteria> Not;   // each must not match
  std::vector<SearchCriteriaOr> Or;  // one of each pair
  std::optional<SearchCriteriaModSeq> ModSeq;

  // Narrows this program so that it matches what both matched: lists are appended, the
  // later lower date bound and the earlier upper one stay, the tighter size bounds stay;
  // ModSeq is left as it is.
  void And(const SearchCriteria& other);
};

// The two programs of an OR key, one of which must match. A struct of its own: a std::pair
// of SearchCriteria inside SearchCriteria would be a pair of an incomplete type, which
// libstdc++ cannot instantiate under clang.
struct SearchCriteriaOr {
  SearchCriteria first;
  SearchCriteria second;
};

// SEARCH RETURN options.
struct SearchOptions {
  bool ReturnMin = false;
  bool ReturnMax = false;
  bool ReturnAll = false;
  bool ReturnCount = false;
  bool ReturnSave = false;
};

struct SearchData {
  std::optional<NumSet> All;  // a SeqSet or a UIDSet by the kind of search
  uint32_t Min = 0;
  uint32_t Max = 0;
  uint32_t Count = 0;
  uint64_t ModSeq = 0;  // 0 for none

  // The numbers of All when it is a SeqSet (resp. a UIDSet), otherwise nothing. A dynamic
  // All is a programming error: throws FaultError ("imap: SearchData.All is a dynamic
  // number set").
  std::vector<uint32_t> AllSeqNums() const;
  std::vector<imapproto::UID> AllUIDs() const;
};

struct SortCriterion {
  SortKey Key;
  bool Reverse = false;
};

struct SortOptions {
  bool ReturnMin = false;
  bool ReturnMax = false;
  bool ReturnAll = false;
  bool ReturnCount = false;
};

struct SortData {
  std::vector<uint32_t> All;  // in sorted order
  uint32_t Min = 0;
  uint32_t Max = 0;
  uint32_t Count = 0;
};

struct ThreadNode {
  uint32_t Num = 0;  // a sequence number or UID; 0 for a node that stands for no message
  std::vector<ThreadNode> Children;
};

// Trees of any depth (a reply chain may be hundreds of thousands of messages long): the
// result is destroyed, flattened and counted without recursion. Copies of a ThreadData or of
// a ThreadNode recurse; results are moved.
struct ThreadData {
  std::vector<ThreadNode> Threads;

  ThreadData() = default;
  explicit ThreadData(std::vector<ThreadNode> threads) : Threads(std::move(threads)) {}
  ThreadData(ThreadData&&) noexcept = default;
  ThreadData& operator=(ThreadData&& o) noexcept;
  ThreadData(const ThreadData&) = default;
  ThreadData& operator=(const ThreadData&) = default;
  ~ThreadData();

  // The Num of every node, depth first, each node before its children, 0s left out.
  std::vector<uint32_t> Flatten() const;
  // The number of nodes whose Num is not 0, at any depth.
  size_t Count() const;
};

}  // namespace tavro::imapproto
