#include "imapproto/search.h"

#include "base/error.h"

namespace tavro::imapproto {

namespace {

template <class T>
void appendAll(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Lower bounds: the later one stays (other's when they are equal).
void intersectSince(Time& r, const Time& o) {
  if (r.IsZero() || (!o.IsZero() && o >= r)) r = o;
}

// Upper bounds: the earlier one stays (other's when they are equal).
void intersectBefore(Time& r, const Time& o) {
  if (r.IsZero() || (!o.IsZero() && o <= r)) r = o;
}

template <class Set>
std::vector<uint32_t> listNums(const Set& set) {
  auto nums = set.Nums();
  if (!nums) throw FaultError(Error::New("imap: SearchData.All is a dynamic number set"));
  return std::move(*nums);
}

void flatten(const std::vector<ThreadNode>& nodes, std::vector<uint32_t>& out) {
  for (const ThreadNode& n : nodes) {
    if (n.Num != 0) out.push_back(n.Num);
    flatten(n.Children, out);
  }
}

}  // namespace

void SearchCriteria::And(const SearchCriteria& o) {
  appendAll(SeqNum, o.SeqNum);
  appendAll(UID, o.UID);
  intersectSince(Since, o.Since);
  intersectBefore(Before, o.Before);
  intersectSince(SentSince, o.SentSince);
  intersectBefore(SentBefore, o.SentBefore);
  appendAll(Header, o.Header);
  appendAll(Body, o.Body);
  appendAll(Text, o.Text);
  appendAll(Flag, o.Flag);
  appendAll(NotFlag, o.NotFlag);
  if (Larger == 0 || o.Larger > Larger) Larger = o.Larger;
  if (Smaller == 0 || (o.Smaller != 0 && o.Smaller < Smaller)) Smaller = o.Smaller;
  appendAll(Not, o.Not);
  appendAll(Or, o.Or);
}

std::vector<uint32_t> SearchData::AllSeqNums() const {
  if (!All || !All->IsSeqSet()) return {};
  return listNums(*All->AsSeqSet());
}

std::vector<imapproto::UID> SearchData::AllUIDs() const {
  if (!All || !All->IsUIDSet()) return {};
  return listNums(*All->AsUIDSet());
}

std::vector<uint32_t> ThreadData::Flatten() const {
  std::vector<uint32_t> out;
  flatten(Threads, out);
  return out;
}

size_t ThreadData::Count() const { return Flatten().size(); }

}  // namespace tavro::imapproto
