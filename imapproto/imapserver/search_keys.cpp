// The search-key reader: every key of the search program, NOT, OR and parenthesised lists.
#include "imapproto/imapserver/search_keys.h"

#include <cctype>
#include <chrono>
#include <map>

#include "base/quote.h"
#include "imapproto/imapserver/conn.h"
#include "imapproto/internal/canonical.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::SearchCriteria;
using imapwire::Decoder;

namespace {

// Sequence sets such as "*" or "*:5" stand where a key may stand, and '*' is not an atom character
// in IMAP.
bool isSearchKeyAtomChar(char c) { return c == '*' || imapwire::IsAtomChar(c); }

// "\Answered" for ANSWERED.
std::string searchKeyFlag(std::string_view key) {
  std::string s = "\\";
  s += key.substr(0, 1);
  s += asciiLower(std::string(key.substr(1)));
  return s;
}

// The limit bounds the recursion of the reader, so that a long run of NOT or "(" from a client
// cannot exhaust the stack.
Error tooDeep() {
  return Error::Make<imapwire::DecoderExpectError>("search keys nested too deeply");
}

// Like the two helpers below, takes the space before the argument itself, and stores a value only
// after a successful read.
Error readDate(Decoder& dec, imapproto::Time* out) {
  if (!dec.ExpectSP()) return dec.Err();
  auto t = imapproto::internal::ExpectDate(dec);
  if (!t) return t.error();
  *out = *t;
  return Error();
}

Error readFlag(Decoder& dec, std::vector<imapproto::Flag>* out) {
  if (!dec.ExpectSP()) return dec.Err();
  auto f = imapproto::internal::ExpectFlag(dec);
  if (!f) return f.error();
  out->push_back(std::move(*f));
  return Error();
}

Error readAString(Decoder& dec, std::string* out) {
  if (!dec.ExpectSP() || !dec.ExpectAString(out)) return dec.Err();
  return Error();
}

}  // namespace

// False means either that no atom stands here or that reading failed; the caller tells them apart
// with dec.Err().
bool maybeReadSearchKeyAtom(Decoder& dec, std::string* atom) {
  return dec.Func(atom, isSearchKeyAtomChar);
}

// Reads one key or a parenthesised list. The keys of a list go into the same criteria as their
// neighbours, since both are joined by AND: "SEEN (DRAFT FLAGGED)" ends up as three flags in one
// record.
Error readSearchKey(SearchCriteria& criteria, Decoder& dec, int depth) {
  std::string atom;
  if (maybeReadSearchKeyAtom(dec, &atom)) return readSearchKeyWithAtom(criteria, dec, atom, depth);
  if (dec.Err()) return dec.Err();
  // Checked only for a list, which recurses; a plain key at the limit is still read.
  if (depth >= kMaxSearchKeyDepth) return tooDeep();
  return dec.ExpectList([&] { return readSearchKey(criteria, dec, depth + 1); });
}

// Adds the key named by atom, in any letter case, to criteria, reading its arguments from dec.
// What earlier keys put there stays, as the keys of a program must all match. On an error criteria
// may be partly filled and should not be used.
Error readSearchKeyWithAtom(SearchCriteria& criteria, Decoder& dec, const std::string& atom,
                            int depth) {
  static const std::map<std::string_view, std::string_view> kHeaderKeys = {
      {"FROM", "From"}, {"TO", "To"}, {"CC", "Cc"}, {"BCC", "Bcc"}, {"SUBJECT", "Subject"}};
  const std::string key = asciiUpper(atom);
  // The date and size keys narrow what is there: they are applied through And with a record
  // that holds only the new bound.
  SearchCriteria bound;
  bool narrow = false;

  if (key == "ALL") {
    // Every key adds a restriction, so the one that matches everything adds nothing.
    return Error();
  } else if (key == "ANSWERED" || key == "DELETED" || key == "DRAFT" || key == "FLAGGED" ||
             key == "RECENT" || key == "SEEN") {
    criteria.Flag.push_back(searchKeyFlag(key));
  } else if (key == "UNANSWERED" || key == "UNDELETED" || key == "UNDRAFT" || key == "UNFLAGGED" ||
             key == "UNSEEN") {
    // Drops the "UN": UNSEEN becomes SEEN and then "\Seen" among the flags that must be absent.
    criteria.NotFlag.push_back(searchKeyFlag(std::string_view(key).substr(2)));
  } else if (key == "NEW") {
    criteria.Flag.push_back("\\Recent");
    criteria.NotFlag.push_back("\\Seen");
  } else if (key == "OLD") {
    criteria.NotFlag.push_back("\\Recent");
  } else if (key == "KEYWORD") {
    return readFlag(dec, &criteria.Flag);
  } else if (key == "UNKEYWORD") {
    return readFlag(dec, &criteria.NotFlag);
  } else if (auto it = kHeaderKeys.find(key); it != kHeaderKeys.end()) {
    // These keys are header searches with a fixed field name: "FROM bob" is stored as "From" with
    // the value "bob".
    imapproto::SearchCriteriaHeaderField f{std::string(it->second), ""};
    if (Error e = readAString(dec, &f.Value)) return e;
    criteria.Header.push_back(std::move(f));
  } else if (key == "HEADER") {
    // Here the client names the field, so two strings follow, name first; ByHeaderKey sets this
    // entry apart from the fixed keys above.
    imapproto::SearchCriteriaHeaderField f{.ByHeaderKey = true};
    if (Error e = readAString(dec, &f.Key)) return e;
    if (Error e = readAString(dec, &f.Value)) return e;
    criteria.Header.push_back(std::move(f));
  } else if (key == "BODY" || key == "TEXT") {
    std::string s;
    if (Error e = readAString(dec, &s)) return e;
    (key == "BODY" ? criteria.Body : criteria.Text).push_back(std::move(s));
  } else if (key == "SINCE" || key == "SENTSINCE") {
    narrow = true;
    if (Error e = readDate(dec, key == "SINCE" ? &bound.Since : &bound.SentSince)) return e;
  } else if (key == "BEFORE" || key == "SENTBEFORE") {
    narrow = true;
    if (Error e = readDate(dec, key == "BEFORE" ? &bound.Before : &bound.SentBefore)) return e;
  } else if (key == "ON" || key == "SENTON") {
    narrow = true;
    imapproto::Time day;
    if (Error e = readDate(dec, &day)) return e;
    // A day is the range from its start up to the start of the next, 86400 seconds later in the
    // same zone: ON 1-Feb-2024 becomes Since 1 Feb and Before 2 Feb.
    auto next = imapproto::Time::FromUnix(day.UnixSeconds() + 86400, day.Nanos(), day.ZoneOffset());
    (key == "ON" ? bound.Since : bound.SentSince) = day;
    (key == "ON" ? bound.Before : bound.SentBefore) = next;
  } else if (key == "LARGER" || key == "SMALLER") {
    narrow = true;
    if (!dec.ExpectSP() || !dec.ExpectNumber64(key == "LARGER" ? &bound.Larger : &bound.Smaller)) {
      return dec.Err();
    }
    // No message is smaller than 0 bytes (a bound of 0 would read as none): NOT ALL.
    if (key == "SMALLER" && bound.Smaller == 0) {
      // An empty record matches every message, so its negation matches none. Returning here keeps
      // the zero bound away from the And below.
      criteria.Not.emplace_back();
      return Error();
    }
  } else if (key == "UID") {
    imapproto::UIDSet uids;
    if (!dec.ExpectSP() || !dec.ExpectUIDSet(&uids)) return dec.Err();
    criteria.UID.push_back(std::move(uids));
  } else if (key == "$") {
    // Stands for the result saved by an earlier search; it is stored as a marker, and no UIDs are
    // looked up here.
    criteria.UID.push_back(imapproto::UIDSet::SearchRes());
  } else if (key == "NOT") {
    if (depth >= kMaxSearchKeyDepth) return tooDeep();
    // A separate record keeps the negation to its operand as a whole: "NOT (SEEN DRAFT)" gives one
    // entry holding both flags, which excludes only messages that have both.
    SearchCriteria inner;
    if (!dec.ExpectSP()) return dec.Err();
    if (Error e = readSearchKey(inner, dec, depth + 1)) return e;
    criteria.Not.push_back(std::move(inner));
  } else if (key == "OR") {
    if (depth >= kMaxSearchKeyDepth) return tooDeep();
    // OR takes exactly two keys, each with a record of its own. Three alternatives are written "OR
    // SEEN OR DRAFT FLAGGED", where the inner OR is the second key and one level deeper.
    imapproto::SearchCriteriaOr pair;
    if (!dec.ExpectSP()) return dec.Err();
    if (Error e = readSearchKey(pair.first, dec, depth + 1)) return e;
    if (!dec.ExpectSP()) return dec.Err();
    if (Error e = readSearchKey(pair.second, dec, depth + 1)) return e;
    criteria.Or.push_back(std::move(pair));
  } else if (key == "MODSEQ") {
    imapproto::SearchCriteriaModSeq m;
    if (!dec.ExpectSP()) return dec.Err();
    // The entry name and its type are optional, but come together: both "MODSEQ 100" and "MODSEQ
    // "/flags/\\seen" all 100" are read. No quote and no error means that the number follows
    // directly.
    if (dec.Quoted(&m.MetadataName)) {
      std::string type;
      if (!dec.ExpectSP() || !dec.ExpectAtom(&type) || !dec.ExpectSP()) return dec.Err();
      m.MetadataType = asciiLower(std::move(type));
    } else if (dec.Err()) {
      return dec.Err();
    }
    if (!dec.ExpectModSeq(&m.ModSeq)) return dec.Err();
    criteria.ModSeq = std::move(m);
  } else {
    // Anything else names messages by sequence number; kept as ranges, never expanded.
    auto set = imapwire::ParseSeqSet(atom);
    if (!set) {
      // What begins as a number is a malformed set; anything else a key this server does
      // not know.
      if (std::isdigit(static_cast<unsigned char>(atom[0])) || atom[0] == '*') {
        // "12x" ends here, while "FROB" gets the message below.
        return set.error();
      }
      return Error::Make<imapwire::DecoderExpectError>("unknown search key " + Quote(atom));
    }
    criteria.SeqNum.push_back(std::move(*set));
  }
  // Assigning the bound directly would let a later key loosen an earlier one: after "LARGER 500",
  // "LARGER 100" must not lower the limit.
  if (narrow) criteria.And(bound);
  return Error();
}

// Reads keys separated by single spaces into one criteria. The atom is the first key's, when the
// caller has already taken it from the decoder; empty means that nothing has been read yet.
Error readSearchProgram(SearchCriteria& criteria, Decoder& dec, const std::string& atom) {
  Error err =
      atom.empty() ? readSearchKey(criteria, dec) : readSearchKeyWithAtom(criteria, dec, atom);
  while (!err && dec.SP()) err = readSearchKey(criteria, dec);
  // The loop also stops when SP fails on a read error, which would otherwise pass for the end of
  // the program.
  if (!err && dec.Err()) err = dec.Err();
  return Wrap(err, "in search-key");
}

// Accepts the two names in any letter case. An empty name is refused like an unknown one, so a
// command without a charset must not be checked here.
Error checkSearchCharset(const std::string& charset, std::string_view command) {
  std::string upper = asciiUpper(charset);
  if (upper == "US-ASCII" || upper == "UTF-8") return Error();
  return imapproto::NewIMAPError(
      imapproto::StatusResponseType::kNO, imapproto::kResponseCodeBadCharset,
      fmt::format("Only US-ASCII and UTF-8 are supported {} charsets", command));
}

}  // namespace tavro::imapserver
