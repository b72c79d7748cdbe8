// LIST (with the LIST-EXTENDED selection and return options and LIST-STATUS) and LSUB, the
// LIST line writer, and the pattern test offered to backends.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/list_writer.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/internal/utf7/utf7.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::ListData;
using imapproto::ListOptions;

namespace {

// The longest pattern, in bytes once decoded (the longest mailbox name), and the most
// wildcards in one: matching costs pattern length times name length for every mailbox.
constexpr size_t kMaxListPattern = 1024;
constexpr size_t kMaxListWildcards = 64;

// An atom character, or one of the wildcards "%" and "*", or "]".
bool isListChar(char c) { return imapwire::IsAtomChar(c) || c == '%' || c == '*' || c == ']'; }

// One pattern: a string, or a run of list characters; decoded like a mailbox name (without
// the INBOX rule). A pattern that does not decode names no mailbox: it is left empty and
// *matchable set to false.
Error readListMailbox(imapwire::Decoder& dec, std::string* out, bool* matchable) {
  std::string raw;
  if (!dec.String(&raw)) {
    if (dec.Err()) return dec.Err();  // a literal that was refused or cut short
    if (!dec.Expect(dec.Func(&raw, isListChar), "list-char")) return dec.Err();
  }
  *matchable = true;
  auto decoded = dec.QuotedUTF8 ? utf7::FromUTF8(raw) : utf7::Decode(raw);
  if (!decoded) {
    const Error& e = decoded.error();
    if (!e.Is(utf7::ErrInvalidUTF7()) && !e.Is(utf7::ErrInvalidUTF8())) return e;
    out->clear();
    *matchable = false;
    return Error();
  }
  if (decoded->size() > kMaxListPattern ||
      static_cast<size_t>(std::ranges::count_if(
          *decoded, [](char c) { return c == '*' || c == '%'; })) > kMaxListWildcards) {
    return imapproto::NewIMAPError(
        imapproto::StatusResponseType::kBAD, imapproto::kResponseCodeLimit,
        fmt::format("LIST patterns are limited to {} bytes and {} wildcards", kMaxListPattern,
                    kMaxListWildcards));
  }
  *out = std::move(*decoded);
  return Error();
}

Error readSelectOption(imapwire::Decoder& dec, ListOptions& options) {
  std::string name;
  if (!dec.ExpectAString(&name)) return dec.Err();
  name = asciiUpper(std::move(name));
  if (name == "SUBSCRIBED") {
    options.SelectSubscribed = true;
  } else if (name == "REMOTE") {
    options.SelectRemote = true;
  } else if (name == "RECURSIVEMATCH") {
    options.SelectRecursiveMatch = true;
  } else if (name == "SPECIAL-USE") {
    options.SelectSpecialUse = true;
  } else {
    return clientBug("Unknown LIST select option");
  }
  return Error();
}

Error readReturnOption(imapwire::Decoder& dec, ListOptions& options) {
  std::string name;
  if (!dec.ExpectAtom(&name)) return dec.Err();
  name = asciiUpper(std::move(name));
  if (name == "SUBSCRIBED") {
    options.ReturnSubscribed = true;
  } else if (name == "CHILDREN") {
    options.ReturnChildren = true;
  } else if (name == "SPECIAL-USE") {
    options.ReturnSpecialUse = true;
  } else if (name == "STATUS") {
    if (!dec.ExpectSP()) return dec.Err();
    imapproto::StatusOptions status;
    if (Error e = dec.ExpectList([&] { return readStatusItem(dec, status); })) return e;
    options.ReturnStatus = status;
  } else {
    return clientBug("Unknown LIST RETURN options");
  }
  return Error();
}

struct ListCmd {
  std::string ref;
  std::vector<std::string> patterns;
  ListOptions options;
  bool unmatchable = false;  // a pattern was given that can match no name
};

Error readListCmd(imapwire::Decoder& dec, ListCmd& out) {
  if (!dec.ExpectSP()) return dec.Err();
  auto [has_select, select_err] = dec.List([&] { return readSelectOption(dec, out.options); });
  if (select_err) return Wrap(select_err, "in list-select-opts");
  out.options.Extended = has_select;
  if (has_select && !dec.ExpectSP()) return dec.Err();
  if (!dec.ExpectMailbox(&out.ref) || !dec.ExpectSP()) return dec.Err();

  auto read = [&]() -> Error {
    std::string p;
    bool matchable = true;
    if (Error e = readListMailbox(dec, &p, &matchable)) return e;
    if (!matchable) out.unmatchable = true;
    if (!p.empty()) out.patterns.push_back(std::move(p));
    return Error();
  };
  auto [has_list, list_err] = dec.List(read);
  if (list_err) return list_err;
  out.options.Extended = out.options.Extended || has_list;
  if (has_list) {
    if (out.patterns.empty() && !out.unmatchable) {
      return clientBug("LIST-EXTENDED requires a non-empty parenthesized pattern list");
    }
  } else if (Error e = read()) {
    return e;
  }

  if (dec.SP()) {
    out.options.Extended = true;
    std::string word;
    if (!dec.ExpectAtom(&word) || !dec.Expect(asciiUpper(word) == "RETURN", "RETURN") ||
        !dec.ExpectSP()) {
      return dec.Err();
    }
    if (Error e = dec.ExpectList([&] { return readReturnOption(dec, out.options); })) {
      return Wrap(e, "in list-return-opts");
    }
  }
  if (!dec.ExpectCRLF()) return dec.Err();
  if (out.options.SelectRecursiveMatch && !out.options.SelectSubscribed) {
    return clientBug("The LIST RECURSIVEMATCH select option requires SUBSCRIBED");
  }
  return Error();
}

// The head of both lines: "* <kind> (attrs) delim mailbox".
void encodeListHead(imapwire::Encoder& enc, std::string_view kind, const ListData& data) {
  enc.Atom("*").SP().Atom(kind).SP();
  enc.List(data.Attrs.size(), [&](size_t i) { enc.MailboxAttr(data.Attrs[i]); });
  enc.SP();
  if (data.Delim == 0) {
    enc.NIL();
  } else {
    enc.Quoted(std::string_view(&data.Delim, 1));
  }
  enc.SP().Mailbox(data.Mailbox);
}

// Sets of positions 0..n of a name, one bit each, 64 to a word.
using PosSet = std::vector<uint64_t>;

// Whether name matches pattern, "%" stopping at delim (never, with delim 0). The pattern is
// run once over the set of name positions that the pattern read so far can have reached,
// 64 positions a step, so a pattern of m bytes costs about m times n/64 word operations on
// a name of n bytes, whatever its wildcards; nothing backtracks.
bool matchList(std::string_view name, char delim, std::string_view pattern) {
  // The literal text before the first wildcard and after the last one must match exactly;
  // most patterns end here without the sets below.
  const size_t first = pattern.find_first_of("*%");
  if (first == std::string_view::npos) return name == pattern;
  const size_t last = pattern.find_last_of("*%");
  std::string_view head = pattern.substr(0, first), tail = pattern.substr(last + 1);
  if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) {
    return false;
  }
  name = name.substr(head.size(), name.size() - head.size() - tail.size());
  pattern = pattern.substr(first, last + 1 - first);
  if (pattern == "*") return true;
  if (pattern == "%") return delim == 0 || name.find(delim) == std::string_view::npos;

  const size_t n = name.size();
  const size_t words = n / 64 + 1;
  auto bit = [](size_t i) { return uint64_t{1} << (i % 64); };
  // step[i] is set where "%" may pass name[i] (i < n): any byte but the delimiter.
  PosSet step(words, 0);
  for (size_t i = 0; i < n; i++) {
    if (delim == 0 || name[i] != delim) step[i / 64] |= bit(i);
  }
  // is[c][i] is set where name[i] == c, for the bytes the pattern holds.
  std::array<PosSet, 256> is;
  for (char c : pattern) {
    auto& set = is[static_cast<unsigned char>(c)];
    if (c == '*' || c == '%' || !set.empty()) continue;
    set.assign(words, 0);
    for (size_t i = 0; i < n; i++) {
      if (name[i] == c) set[i / 64] |= bit(i);
    }
  }

  PosSet at(words, 0), next(words, 0);
  at[0] = 1;  // nothing read yet: position 0
  for (char p : pattern) {
    if (p == '*') {
      // Every position from the first one reached on.
      size_t w = 0;
      while (w < words && at[w] == 0) w++;
      if (w == words) return false;
      const uint64_t lowest = at[w] & (~at[w] + 1);
      next.assign(words, ~uint64_t{0});
      std::fill_n(next.begin(), w, 0);
      next[w] = ~(lowest - 1);
    } else if (p == '%') {
      // From each position reached, on through a run of passable bytes and one past it: the
      // carry of step + (at & step) runs through each run from its first reached bit.
      uint64_t carry = 0;
      for (size_t k = 0; k < words; k++) {
        const uint64_t s = at[k] & step[k];
        const uint64_t sum = step[k] + s;
        const uint64_t carried = sum + carry;
        const uint64_t out = (sum < step[k]) || (carried < sum) ? 1 : 0;
        next[k] = at[k] | (step[k] ^ carried);
        carry = out;
      }
    } else {
      // Positions reached where the name holds p, one further on.
      const PosSet& eq = is[static_cast<unsigned char>(p)];
      uint64_t carry = 0;
      for (size_t k = 0; k < words; k++) {
        const uint64_t m = at[k] & eq[k];
        next[k] = (m << 1) | carry;
        carry = m >> 63;
      }
    }
    next[words - 1] &= (bit(n) << 1) - 1;  // no position past n
    std::swap(at, next);
  }
  return (at[n / 64] & bit(n)) != 0;
}

Error writeList(Conn& conn, const ListData& data) {
  ResponseEncoder re(conn);
  encodeListLine(re.enc(), data);
  return re->CRLF();
}

Error writeLSub(Conn& conn, const ListData& data) {
  ResponseEncoder re(conn);
  encodeListHead(re.enc(), "LSUB", data);
  return re->CRLF();
}

}  // namespace

namespace {

bool matchFrom(std::string_view name, char delim, std::string_view reference,
               std::string_view pattern) {
  if (delim != 0 && pattern.starts_with(delim)) {
    pattern.remove_prefix(1);
  } else if (!reference.empty()) {
    std::string ref(reference);
    if (delim != 0 && !ref.ends_with(delim)) ref += delim;
    if (!name.starts_with(ref)) return false;
    name.remove_prefix(ref.size());
  }
  return matchList(name, delim, pattern);
}

// Whether text begins with INBOX in any letter case, as a whole level (followed by the end,
// the delimiter or a wildcard).
bool startsWithInbox(std::string_view text, char delim) {
  if (text.size() < 5 || asciiUpper(std::string(text.substr(0, 5))) != "INBOX") return false;
  if (text.size() == 5) return true;
  char c = text[5];
  return (delim != 0 && c == delim) || c == '*' || c == '%';
}

// The text with a leading INBOX level written in capitals.
std::string foldInbox(std::string_view text, char delim) {
  std::string out(text);
  if (startsWithInbox(text, delim)) out.replace(0, 5, "INBOX");
  return out;
}

}  // namespace

bool MatchList(std::string_view name, char delim, std::string_view reference,
               std::string_view pattern) {
  if (matchFrom(name, delim, reference, pattern)) return true;
  // INBOX is one name in any letter case, in a reference or a pattern as anywhere else.
  const bool inbox =
      name.starts_with("INBOX") && (name.size() == 5 || (delim != 0 && name[5] == delim));
  if (!inbox) return false;
  std::string_view rest = pattern;
  std::string lead;
  if (delim != 0 && rest.starts_with(delim)) {
    lead = std::string(1, delim);
    rest.remove_prefix(1);
  }
  return matchFrom(name, delim, foldInbox(reference, delim), lead + foldInbox(rest, delim));
}

void encodeListLine(imapwire::Encoder& enc, const ListData& data) {
  encodeListHead(enc, "LIST", data);
  if (!data.ChildInfo && data.OldName.empty()) return;
  enc.SP();
  auto items = enc.BeginList();
  if (data.ChildInfo) {
    auto& e = items.Item().Atom("CHILDINFO").SP().Special('(');
    if (data.ChildInfo->Subscribed) e.Quoted("SUBSCRIBED");
    e.Special(')');
  }
  if (!data.OldName.empty()) {
    items.Item().Atom("OLDNAME").SP().Special('(').Mailbox(data.OldName).Special(')');
  }
  items.End();
}

Error ListWriter::WriteList(const ListData& data) {
  if (!options_) return writeLSub(*conn_, data);
  if (Error e = writeList(*conn_, data)) return e;
  if (options_->ReturnStatus && data.Status) {
    return writeStatus(*conn_, *data.Status, *options_->ReturnStatus);
  }
  return Error();
}

Error Conn::handleList(Command& cmd) {
  ListCmd list;
  if (Error e = readListCmd(cmd.dec, list)) return e;
  if (Error e = admit(cmd)) return e;
  // Only patterns that cannot match were given: nothing is listed.
  if (list.patterns.empty() && list.unmatchable) return Error();
  ListWriter w(this, list.options);
  return session_->List(w, list.ref, list.patterns, list.options);
}

Error Conn::handleLSub(Command& cmd) {
  auto& dec = cmd.dec;
  std::string ref, pattern;
  if (!dec.ExpectSP() || !dec.ExpectMailbox(&ref) || !dec.ExpectSP()) return dec.Err();
  bool matchable = true;
  if (Error e = readListMailbox(dec, &pattern, &matchable)) return e;
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;
  if (!matchable) return Error();
  ListOptions options;
  options.SelectSubscribed = true;
  ListWriter w(this, std::nullopt);
  return session_->List(w, ref, {pattern}, options);
}

}  // namespace tavro::imapserver
