// Threading of THREAD ORDEREDSUBJECT and THREAD REFERENCES over stored message columns.
//
// Nothing here recurses: containers live in one table indexed by position, trees are
// walked with explicit stacks, and the "is it an ancestor" test of the linking step is a
// union-find over the trees being built, so reply chains of any depth, reference loops and
// duplicate Message-IDs cost time about linear in the input. Results are the engine's
// thread nodes numbered by UID (0 for a node without a message).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "imapproto/names.h"
#include "imapproto/search.h"

namespace tavro::imap {

// What threading reads of one message.
struct ThreadableMessage {
  imapproto::UID uid = 0;
  std::string message_id;
  std::string subject;
  std::string in_reply_to;
  std::vector<std::string> references;
  SysTime date{};
};

// The thread base subject: leading "[blob]"s, runs of reply and forward prefixes (each may
// carry a "[n]" count) and a trailing "(fwd)" are removed until nothing changes; lower case.
std::string normalizeSubject(std::string_view subject);

// Messages in UID order in; trees of UIDs out (in a ThreadData, which frees trees of any
// depth without recursion). `now` bounds the dates of threads and placeholders: a date in
// the future counts as now. Threads and children are ordered by date; equal dates by UID.
imapproto::ThreadData ThreadOrderedSubjectAlgorithm(std::span<const ThreadableMessage> messages,
                                                    SysTime now);
// A message whose Message-ID is empty or already taken by an earlier message is threaded as
// if it had an identifier of its own that nothing references, so references to a shared
// identifier lead to the first message that carried it.
imapproto::ThreadData ThreadReferencesAlgorithm(std::span<const ThreadableMessage> messages,
                                                SysTime now);

// Renumbers every node in place with f(uid) (0 stays 0), without recursion.
template <class F>
void RenumberThreads(std::vector<imapproto::ThreadNode>& threads, F f) {
  std::vector<imapproto::ThreadNode*> stack;
  stack.reserve(threads.size());
  for (auto& t : threads) stack.push_back(&t);
  while (!stack.empty()) {
    imapproto::ThreadNode* n = stack.back();
    stack.pop_back();
    if (n->Num != 0) n->Num = f(n->Num);
    for (auto& c : n->Children) stack.push_back(&c);
  }
}

}  // namespace tavro::imap
