// The order of SORT: keys compared over stored columns, ties broken by UID.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "imapproto/search.h"
#include "internal/imap/message_rows.h"

namespace tavro::imap {

// The SORT base subject, the same as THREAD's (normalizeSubject): reply and forward
// prefixes, "[...]" tags, "(fwd)" trailers and "[fwd: ...]" wrappers removed, lower case.
std::string baseSubject(std::string_view subject);

// The compared values of one message, computed once.
struct SortEntry {
  imapproto::UID uid = 0;
  uint32_t number = 0;  // what the result lists: the UID or the client's sequence number
  SysTime received_at{}, date{};
  int64_t size = 0;
  std::string from, to, cc, subject;  // lower case
};

// The columns the keys read.
unsigned SortColumns(std::span<const imapproto::SortCriterion> keys);
SortEntry MakeSortEntry(const MessageRow& row, uint32_t number,
                        std::span<const imapproto::SortCriterion> keys);
// A total order: the keys in turn (an unknown key compares equal), then the smaller UID.
bool SortLess(const SortEntry& a, const SortEntry& b,
              std::span<const imapproto::SortCriterion> keys);

}  // namespace tavro::imap
