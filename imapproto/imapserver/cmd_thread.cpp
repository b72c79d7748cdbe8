// THREAD and UID THREAD: algorithm, charset and the search program; the THREAD response in
// its nested thread-list form.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/search_keys.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::StatusResponseType;
using imapproto::ThreadNode;
using imapwire::Decoder;

namespace {

// Writes the thread lists of the nodes. Reply chains in delivered mail can be arbitrarily
// deep, so the walk keeps its own stack instead of recursing: a node's list is "(" members
// ")"; a numbered node's members are its number, then its only child's members after a
// space, or a space and every child's list; a node without a number has its children's
// lists as members.
void writeThreadLists(imapwire::Encoder& enc, const std::vector<ThreadNode>& nodes) {
  enum class Step { kList, kMembers, kClose };
  std::vector<std::pair<Step, const ThreadNode*>> stack;
  auto pushLists = [&](const std::vector<ThreadNode>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) stack.emplace_back(Step::kList, &*it);
  };
  pushLists(nodes);
  while (!stack.empty()) {
    auto [step, node] = stack.back();
    stack.pop_back();
    switch (step) {
      case Step::kList:
        enc.Special('(');
        stack.emplace_back(Step::kClose, node);
        stack.emplace_back(Step::kMembers, node);
        break;
      case Step::kMembers:
        if (node->Num == 0) {
          pushLists(node->Children);
          break;
        }
        enc.Number(node->Num);
        if (node->Children.size() == 1) {
          enc.SP();
          stack.emplace_back(Step::kMembers, &node->Children[0]);
        } else if (!node->Children.empty()) {
          enc.SP();
          pushLists(node->Children);
        }
        break;
      case Step::kClose:
        enc.Special(')');
        break;
    }
  }
}

Error writeThread(Conn& conn, const imapproto::ThreadData& data, NumKind) {
  ResponseEncoder re(conn);
  re->Atom("*").SP().Atom("THREAD");
  if (!data.Threads.empty()) {
    re->SP();
    writeThreadLists(re.enc(), data.Threads);
  }
  return re->CRLF();
}

}  // namespace

Error Conn::handleThread(Command& cmd) {
  Decoder& dec = cmd.dec;
  std::string algorithm, charset;
  imapproto::SearchCriteria search;
  if (!dec.ExpectSP() || !dec.ExpectAtom(&algorithm)) return dec.Err();
  std::string upper = asciiUpper(algorithm);
  if (upper != "REFERENCES" && upper != "ORDEREDSUBJECT") {
    return imapproto::NewIMAPError(StatusResponseType::kNO, "",
                                   "Unknown threading algorithm: " + algorithm);
  }
  if (!dec.ExpectSP() || !dec.ExpectAString(&charset)) return dec.Err();
  if (Error e = checkSearchCharset(charset, "THREAD")) return e;
  if (!dec.ExpectSP()) return dec.Err();
  if (Error e = readSearchProgram(search, dec, "")) return e;
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;
  auto data = ext_.thread->Thread(cmd.kind, upper, charset, search);
  if (!data) return data.error();
  return writeThread(*this, *data, cmd.kind);
}

}  // namespace tavro::imapserver
