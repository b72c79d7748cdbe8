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

// Visits every node, each before its children, children in order, with an explicit stack.
template <class F>
void preOrder(const std::vector<ThreadNode>& nodes, F f) {
  std::vector<const ThreadNode*> stack;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const ThreadNode* n = stack.back();
    stack.pop_back();
    f(*n);
    for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it) stack.push_back(&*it);
  }
}

// Empties the trees from the top down, so that no node is destroyed while it still holds
// children: each node's destructor then has nothing below it.
void dismantle(std::vector<ThreadNode>& nodes) {
  std::vector<ThreadNode> pending = std::move(nodes);
  nodes.clear();
  while (!pending.empty()) {
    ThreadNode n = std::move(pending.back());
    pending.pop_back();
    for (ThreadNode& c : n.Children) pending.push_back(std::move(c));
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

ThreadData& ThreadData::operator=(ThreadData&& o) noexcept {
  if (this != &o) {
    dismantle(Threads);
    Threads = std::move(o.Threads);
  }
  return *this;
}

ThreadData::~ThreadData() { dismantle(Threads); }

std::vector<uint32_t> ThreadData::Flatten() const {
  std::vector<uint32_t> out;
  preOrder(Threads, [&](const ThreadNode& n) {
    if (n.Num != 0) out.push_back(n.Num);
  });
  return out;
}

size_t ThreadData::Count() const {
  size_t n = 0;
  preOrder(Threads, [&](const ThreadNode& t) { n += t.Num != 0 ? 1 : 0; });
  return n;
}

}  // namespace tavro::imapproto
