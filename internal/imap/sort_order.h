// The order of SORT: keys compared over stored columns and header fields, ties broken by UID
// (the order of sequence numbers).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "imapproto/search.h"
#include "internal/imap/message_rows.h"

namespace tavro::imap {

// The SORT base subject of a (decoded) subject, letter case kept: runs of blanks made one
// space, then trailing "(fwd)"s and blanks, leading "re:", "fw:" and "fwd:" (each may carry
// "[...]" tags before it and one "[...]" before its colon), leading "[...]" tags that leave
// some text after them, and a "[fwd: ...]" wrapper around the whole removed until nothing
// changes. Only these English marks: a translated prefix ("AW:", "SV:") is kept. THREAD
// groups by it too; *reply_or_forward (when given) tells whether a "re:", "fw:" or "fwd:", a
// "(fwd)" or a "[fwd: ...]" wrapper went on the way.
std::string baseSubject(std::string_view subject, bool* reply_or_forward = nullptr);

// The message header fields that the address keys read (lower case).
std::span<const std::string> SortHeaderFields(std::span<const imapproto::SortCriterion> keys);

// The compared values of one message, computed once; the texts in their i;ascii-casemap
// form, compared octet by octet.
struct SortEntry {
  imapproto::UID uid = 0;
  uint32_t number = 0;  // what the result lists: the UID or the client's sequence number
  SysTime received_at{}, date{};
  int64_t size = 0;
  std::string from, to, cc;              // the first address's mailbox (a group's name)
  std::string display_from, display_to;  // its display name, else mailbox@host
  std::string subject;                   // the base subject
};

// The columns the keys read.
unsigned SortColumns(std::span<const imapproto::SortCriterion> keys);
SortEntry MakeSortEntry(const MessageRow& row, uint32_t number,
                        std::span<const imapproto::SortCriterion> keys);
// A total order: the keys in turn (an unknown key compares equal), then the smaller UID.
bool SortLess(const SortEntry& a, const SortEntry& b,
              std::span<const imapproto::SortCriterion> keys);

}  // namespace tavro::imap
