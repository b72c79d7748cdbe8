// SEARCH and UID SEARCH: the program evaluated in memory over the columns it needs, the
// matching numbers merged into ranges. Sequence numbers are the client's (through the
// session tracker); messages the client has not been told of are left out of a SEARCH by
// number. Nothing is saved for a later "$". A program with a MODSEQ key answers with the
// highest modification sequence of the messages it returns, for a client that syncs by it.
#include "internal/imap/read_scope.h"

namespace tavro::imap {
namespace {

// Ascending numbers as a set of ranges.
imapnum::Set rangesOf(const std::vector<uint32_t>& nums) {
  imapnum::Set set;
  size_t i = 0;
  while (i < nums.size()) {
    size_t j = i;
    while (j + 1 < nums.size() && nums[j + 1] == nums[j] + 1) ++j;
    set.AddRange(nums[i], nums[j]);
    i = j + 1;
  }
  return set;
}

}  // namespace

Result<imapproto::SearchData> PostgresSession::Search(imapserver::NumKind kind,
                                                      const imapproto::SearchCriteria& criteria,
                                                      const imapproto::SearchOptions& options) {
  OpContext op = opCtx();
  auto scope = OpenReadScope(op.ctx(), *this);
  if (!scope) return Fail(scope.error());
  const ReadScope& rs = **scope;
  const PreparedCriteria program = PrepareCriteria(criteria, rs.view);
  const bool by_uid = kind == imapserver::NumKind::kUID;
  const bool with_modseq = (CriteriaColumns(program) & kColModseq) != 0;
  std::vector<uint32_t> found;
  uint64_t highest = 0;          // of every match
  uint64_t first = 0, last = 0;  // of the lowest and the highest match
  Error e =
      ForEachMatch(op.ctx(), rs.Match(*this), program, with_modseq ? unsigned{kColModseq} : 0U,
                   [&](MessageRow& row, const ViewMessage& m) {
                     found.push_back(by_uid ? m.uid : m.seq);
                     const auto modseq = static_cast<uint64_t>(std::max<int64_t>(row.modseq, 0));
                     if (found.size() == 1) first = modseq;
                     last = modseq;
                     highest = std::max(highest, modseq);
                   });
  if (e) return Fail(e);
  imapproto::SearchData data;
  imapnum::Set set = rangesOf(found);
  if (by_uid) {
    data.All = imapproto::UIDSet(std::move(set));
  } else {
    data.All = imapproto::SeqSet(std::move(set));
  }
  if (!found.empty()) {
    data.Min = found.front();
    data.Max = found.back();
  }
  data.Count = static_cast<uint32_t>(found.size());
  if (with_modseq && !found.empty()) {
    // The messages returned: all of them for ALL and COUNT (and the plain SEARCH), else only
    // the lowest and the highest that MIN and MAX name.
    if (options.ReturnAll || options.ReturnCount) {
      data.ModSeq = highest;
    } else {
      data.ModSeq = std::max(options.ReturnMin ? first : 0, options.ReturnMax ? last : 0);
    }
  }
  return data;
}

}  // namespace tavro::imap
