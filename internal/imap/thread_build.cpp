#include "internal/imap/thread_build.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "internal/imap/sort_order.h"
#include "internal/imap/text_fold.h"

namespace tavro::imap {
namespace {

// Union-find over container positions: two containers are in one set exactly when they are
// in one tree of the links made so far (links only ever join a root under another tree).
class TreeSets {
 public:
  int Add() {
    parent_.push_back(static_cast<int>(parent_.size()));
    size_.push_back(1);
    return parent_.back();
  }
  int Find(int x) {
    int root = x;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[x] != root) x = std::exchange(parent_[x], root);
    return root;
  }
  bool Same(int a, int b) { return Find(a) == Find(b); }
  void Join(int a, int b) {
    a = Find(a);
    b = Find(b);
    if (a == b) return;
    if (size_[a] < size_[b]) std::swap(a, b);
    parent_[b] = a;
    size_[a] += size_[b];
  }

 private:
  std::vector<int> parent_, size_;
};

struct Container {
  int msg = -1;  // index of the message, -1 for a placeholder
  int parent = -1;
  std::vector<int> children;
  SysTime date{};
  imapproto::UID key = std::numeric_limits<imapproto::UID>::max();  // tie-break: smallest UID
};

// The containers below the given roots, each before its descendants (explicit stack).
std::vector<int> preOrder(const std::vector<Container>& cs, const std::vector<int>& roots) {
  std::vector<int> order, stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    int n = stack.back();
    stack.pop_back();
    order.push_back(n);
    const auto& ch = cs[n].children;
    for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
  }
  return order;
}

bool earlier(const Container& a, const Container& b) {
  return a.date != b.date ? a.date < b.date : a.key < b.key;
}

// Dates and tie-break keys of every container below the roots, children first: a message's
// own date, or for a placeholder the earliest of its children's dates and now.
void computeDates(std::vector<Container>& cs, std::span<const ThreadableMessage> msgs,
                  const std::vector<int>& roots, SysTime now) {
  auto order = preOrder(cs, roots);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Container& c = cs[*it];
    if (c.msg >= 0) {
      c.date = msgs[c.msg].date;
      c.key = msgs[c.msg].uid;
      continue;
    }
    c.date = now;
    c.key = std::numeric_limits<imapproto::UID>::max();
    for (int ch : c.children) {
      c.date = std::min(c.date, cs[ch].date);
      c.key = std::min(c.key, cs[ch].key);
    }
  }
}

void sortByDate(std::vector<Container>& cs, std::vector<int>& list) {
  std::stable_sort(list.begin(), list.end(), [&](int a, int b) { return earlier(cs[a], cs[b]); });
}

// The trees of the roots as thread nodes, built children first.
imapproto::ThreadData toThreads(std::vector<Container>& cs, std::span<const ThreadableMessage> msgs,
                                const std::vector<int>& roots) {
  auto order = preOrder(cs, roots);
  std::vector<imapproto::ThreadNode> built(cs.size());
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Container& c = cs[*it];
    imapproto::ThreadNode& n = built[*it];
    n.Num = c.msg >= 0 ? msgs[c.msg].uid : 0;
    n.Children.reserve(c.children.size());
    for (int ch : c.children) n.Children.push_back(std::move(built[ch]));
  }
  imapproto::ThreadData out;
  out.Threads.reserve(roots.size());
  for (int r : roots) out.Threads.push_back(std::move(built[r]));
  return out;
}

void adopt(std::vector<Container>& cs, int parent, int child) {
  cs[child].parent = parent;
  cs[parent].children.push_back(child);
}

void unlink(std::vector<Container>& cs, int child) {
  auto& siblings = cs[cs[child].parent].children;
  siblings.erase(std::find(siblings.begin(), siblings.end(), child));
  cs[child].parent = -1;
}

// The base subject as SORT has it, lower-cased as THREAD compares subjects;
// *reply_or_forward tells whether a reply or forward mark went on the way.
std::string baseSubjectOf(std::string_view subject, bool* reply_or_forward) {
  return LowerText(baseSubject(subject, reply_or_forward));
}

}  // namespace

std::string normalizeSubject(std::string_view subject) { return baseSubjectOf(subject, nullptr); }

imapproto::ThreadData ThreadOrderedSubjectAlgorithm(std::span<const ThreadableMessage> messages,
                                                    SysTime now) {
  std::vector<Container> cs;
  std::unordered_map<std::string, int> groups;  // base subject -> root container
  std::vector<std::vector<int>> members;        // by root: message indexes in UID order
  std::vector<int> roots;
  for (size_t i = 0; i < messages.size(); ++i) {
    auto [it, fresh] = groups.try_emplace(normalizeSubject(messages[i].subject), -1);
    if (fresh) {
      it->second = static_cast<int>(cs.size());
      cs.emplace_back();
      roots.push_back(it->second);
      members.emplace_back();
    }
    members[it->second].push_back(static_cast<int>(i));
  }
  for (int r : roots) {
    auto& m = members[r];
    std::stable_sort(m.begin(), m.end(),
                     [&](int a, int b) { return messages[a].date < messages[b].date; });
    cs[r].msg = m[0];
    for (size_t k = 1; k < m.size(); ++k) {
      int c = static_cast<int>(cs.size());
      cs.emplace_back();
      cs[c].msg = m[k];
      adopt(cs, r, c);
    }
  }
  computeDates(cs, messages, roots, now);
  // A thread is as old as its oldest message, and never newer than now.
  for (int r : roots) cs[r].date = std::min(cs[r].date, now);
  sortByDate(cs, roots);
  return toThreads(cs, messages, roots);
}

imapproto::ThreadData ThreadReferencesAlgorithm(std::span<const ThreadableMessage> messages,
                                                SysTime now) {
  std::vector<Container> cs;
  TreeSets trees;
  std::unordered_map<std::string, int> table;
  auto container = [&](const std::string& id) {
    auto [it, fresh] = table.try_emplace(id, -1);
    if (fresh) {
      it->second = static_cast<int>(cs.size());
      cs.emplace_back();
      trees.Add();
    }
    return it->second;
  };
  auto unnamed = [&] {
    cs.emplace_back();
    trees.Add();
    return static_cast<int>(cs.size()) - 1;
  };
  // Makes child (a root, having no parent) the last child of parent, unless that would close
  // a loop: a root is an ancestor of parent exactly when parent lies in its tree. The sets
  // join trees as links are made and never split, so different sets are different trees;
  // one set is looked at by walking up, since a message taken from its presumed parent
  // leaves its old set behind.
  auto rootOf = [&](int n) {
    while (cs[n].parent != -1) n = cs[n].parent;
    return n;
  };
  auto link = [&](int parent, int child) {
    if (cs[child].parent != -1 || child == parent) return;
    if (trees.Same(child, parent) && rootOf(parent) == child) return;
    adopt(cs, parent, child);
    trees.Join(parent, child);
  };

  // 1. Link.
  for (size_t i = 0; i < messages.size(); ++i) {
    const ThreadableMessage& m = messages[i];
    // A message without an identifier of its own (none, or one an earlier message holds)
    // gets a container that no identifier names: no reference can lead to it.
    const auto taken = table.find(m.message_id);
    const bool own_id =
        !m.message_id.empty() && (taken == table.end() || cs[taken->second].msg < 0);
    const int self = own_id ? container(m.message_id) : unnamed();
    cs[self].msg = static_cast<int>(i);
    // References, or In-Reply-To for a message without them.
    const std::vector<std::string> in_reply_to{m.in_reply_to};
    const std::vector<std::string>& refs =
        !m.references.empty() || m.in_reply_to.empty() ? m.references : in_reply_to;
    int prev = -1;
    for (const std::string& r : refs) {
      const int c = container(r);
      if (prev != -1) link(prev, c);
      prev = c;
    }
    // The message's own last reference is its parent (none without references): a parent
    // presumed from another message's references gives way.
    if (cs[self].parent != -1 && cs[self].parent != prev) unlink(cs, self);
    if (prev != -1) link(prev, self);
  }

  // 2. Roots, in the order their containers were made.
  std::vector<int> roots;
  for (size_t c = 0; c < cs.size(); ++c) {
    if (cs[c].parent == -1) roots.push_back(static_cast<int>(c));
  }

  // 3. Prune, children before parents: a placeholder goes, its children taking its place
  // among its siblings, except at the top, where one holding several messages stays as
  // their common parent (one holding a single message gives way to it).
  auto order = preOrder(cs, roots);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const int self = *it;
    std::vector<int> kept;
    kept.reserve(cs[self].children.size());
    for (int c : cs[self].children) {
      if (cs[c].msg >= 0) {
        kept.push_back(c);
        continue;
      }
      for (int g : cs[c].children) {
        cs[g].parent = self;
        kept.push_back(g);
      }
    }
    cs[self].children = std::move(kept);
  }
  std::vector<int> pruned;
  for (int r : roots) {
    if (cs[r].msg >= 0 || cs[r].children.size() > 1) {
      pruned.push_back(r);
    } else if (cs[r].children.size() == 1) {
      const int only = cs[r].children[0];
      cs[only].parent = -1;
      pruned.push_back(only);
    }
  }

  // 4. The roots by date, a placeholder dated by its earliest child (which gives its subject).
  computeDates(cs, messages, pruned, now);
  for (int r : pruned) {
    if (cs[r].msg < 0) sortByDate(cs, cs[r].children);
  }
  sortByDate(cs, pruned);

  // 5. Roots of one base subject are gathered: first the thread each subject gathers under,
  // a placeholder before a message and a message that is no reply or forward before one
  // that is; then every other root of the subject joins it.
  std::vector<std::string> base(messages.size());
  std::vector<char> reply(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    bool marked = false;
    base[i] = baseSubjectOf(messages[i].subject, &marked);
    reply[i] = marked ? 1 : 0;
  }
  auto subjectOf = [&](int r) -> const std::string* {
    const int m = cs[r].msg >= 0 ? cs[r].msg : cs[cs[r].children.front()].msg;
    return base[m].empty() ? nullptr : &base[m];
  };
  auto dummy = [&](int r) { return cs[r].msg < 0; };
  auto isReply = [&](int r) { return !dummy(r) && reply[cs[r].msg] != 0; };
  std::unordered_map<std::string, int> by_subject;
  for (int r : pruned) {
    const std::string* s = subjectOf(r);
    if (s == nullptr) continue;
    auto [it, fresh] = by_subject.try_emplace(*s, r);
    const int t = it->second;
    if (!fresh && !dummy(t) && (dummy(r) || (isReply(t) && !isReply(r)))) it->second = r;
  }
  std::vector<int> candidates = pruned;
  std::vector<char> removed(cs.size());
  for (int r : pruned) {
    const std::string* s = subjectOf(r);
    if (s == nullptr || cs[r].parent != -1) continue;
    int& t = by_subject[*s];
    if (t == r) continue;
    if (dummy(t) && dummy(r)) {
      for (int c : cs[r].children) adopt(cs, t, c);
      cs[r].children.clear();
      removed[r] = 1;
    } else if (dummy(t) || (isReply(r) && !isReply(t))) {
      adopt(cs, t, r);
    } else {
      const int d = static_cast<int>(cs.size());
      cs.emplace_back();
      removed.push_back(0);
      adopt(cs, d, t);
      adopt(cs, d, r);
      candidates.push_back(d);
      t = d;
    }
  }
  std::vector<int> grouped;
  for (int r : candidates) {
    if (cs[r].parent == -1 && !removed[r]) grouped.push_back(r);
  }

  // 6. Order every level by date.
  computeDates(cs, messages, grouped, now);
  for (int n : preOrder(cs, grouped)) sortByDate(cs, cs[n].children);
  sortByDate(cs, grouped);
  return toThreads(cs, messages, grouped);
}

}  // namespace tavro::imap
