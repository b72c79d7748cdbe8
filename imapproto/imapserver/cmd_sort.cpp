// SORT and UID SORT: result options, sort criteria, charset and the search program; the
// answer as a SORT or an ESORT response.
#include <set>

#include "base/quote.h"
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/search_keys.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapwire::Decoder;

namespace {

// SAVE is not among the names known here, so it is dropped like an unknown word and RETURN (SAVE)
// ends up as ALL.
Error readSortReturnOpts(Decoder& dec, imapproto::SortOptions& o) {
  // The reading sits in a lambda called on the spot, so that both of its failure exits pass
  // through the Wrap() below.
  Error err = [&] {
    if (!dec.ExpectSP()) return dec.Err();
    return dec.ExpectList([&] {
      std::string atom;
      if (!dec.ExpectAtom(&atom)) return dec.Err();
      atom = asciiUpper(std::move(atom));
      if (atom == "ALL") o.ReturnAll = true;
      if (atom == "MAX") o.ReturnMax = true;
      if (atom == "MIN") o.ReturnMin = true;
      if (atom == "COUNT") o.ReturnCount = true;
      return Error();
    });
  }();
  if (!err && !o.ReturnAll && !o.ReturnMax && !o.ReturnMin && !o.ReturnCount) {
    o.ReturnAll = true;
  }
  return Wrap(err, "in sort-return-opts");
}

// Criteria are appended in the order given, which is their order of precedence. REVERSE holds for
// the one key after it: (REVERSE DATE SUBJECT) reverses DATE and leaves SUBJECT ascending.
Error readSortCriteria(Decoder& dec, std::vector<imapproto::SortCriterion>& out) {
  // REVERSE is deliberately absent from the keys: after one REVERSE the next atom must be a real
  // key, so (REVERSE REVERSE DATE) is rejected.
  static const std::set<std::string_view> kKeys = {
      imapproto::kSortKeyArrival, imapproto::kSortKeyCc,          imapproto::kSortKeyDate,
      imapproto::kSortKeyFrom,    imapproto::kSortKeySize,        imapproto::kSortKeySubject,
      imapproto::kSortKeyTo,      imapproto::kSortKeyDisplayFrom, imapproto::kSortKeyDisplayTo};
  Error err = dec.ExpectList([&] {
    imapproto::SortCriterion c;
    std::string atom;
    if (!dec.ExpectAtom(&atom)) return dec.Err();
    atom = asciiUpper(std::move(atom));
    if (atom == "REVERSE") {
      c.Reverse = true;
      if (!dec.ExpectSP() || !dec.ExpectAtom(&atom)) return dec.Err();
      atom = asciiUpper(std::move(atom));
    }
    if (!kKeys.contains(atom)) {
      // This error type makes the reply a BAD with "Syntax error", so the client is blamed and not
      // the server.
      return Error::Make<imapwire::DecoderExpectError>("unknown sort key " + Quote(atom));
    }
    c.Key = atom;
    out.push_back(std::move(c));
    return Error();
  });
  return Wrap(err, "in sort-criteria");
}

// The numbers go out in the backend's order, which is the answer itself. With none the line is a
// bare "* SORT".
Error writeSort(Conn& conn, const std::vector<uint32_t>& nums) {
  ResponseEncoder re(conn);
  re->Atom("*").SP().Atom("SORT");
  for (uint32_t n : nums) re->SP().Number(n);
  return re->CRLF();
}

// As in a search answer, a MIN or MAX of 0 means there is no such message and is left out, while a
// requested COUNT is written even when it is 0.
Error writeESort(Conn& conn, std::string_view tag, const imapproto::SortData& data,
                 const imapproto::SortOptions& options, NumKind kind) {
  ResponseEncoder re(conn);
  imapwire::Encoder& enc = re.enc();
  enc.Atom("*").SP().Atom("ESORT");
  if (!tag.empty()) enc.SP().Special('(').Atom("TAG").SP().Atom(tag).Special(')');
  if (kind == NumKind::kUID) enc.SP().Atom("UID");
  if (options.ReturnAll && !data.All.empty()) {
    enc.SP().Atom("ALL").SP();
    // The list is written by hand with commas to keep the sort order: 9, 4, 7 goes out as 9,4,7.
    // Merging numbers into ranges as a set does would lose that order.
    for (size_t i = 0; i < data.All.size(); ++i) {
      if (i > 0) enc.Special(',');
      enc.Number(data.All[i]);
    }
  }
  if (options.ReturnMin && data.Min != 0) enc.SP().Atom("MIN").SP().Number(data.Min);
  if (options.ReturnMax && data.Max != 0) enc.SP().Atom("MAX").SP().Number(data.Max);
  if (options.ReturnCount) enc.SP().Atom("COUNT").SP().Number(data.Count);
  return enc.CRLF();
}

}  // namespace

// Unlike SEARCH, the sort criteria and the charset are mandatory and have fixed places, so just
// the optional RETURN needs a look ahead.
Error Conn::handleSort(Command& cmd) {
  Decoder& dec = cmd.dec;
  imapproto::SortOptions options;
  std::vector<imapproto::SortCriterion> criteria;
  imapproto::SearchCriteria search;
  std::string atom, charset;
  if (!dec.ExpectSP()) return dec.Err();
  bool has_return = false;
  if (maybeReadSearchKeyAtom(dec, &atom)) {
    // Any other atom here is dropped: the criteria list that must follow then fails.
    if (asciiUpper(atom) == "RETURN") {
      has_return = true;
      if (Error e = readSortReturnOpts(dec, options)) return e;
      if (!dec.ExpectSP()) return dec.Err();
    }
  } else if (dec.Err()) {
    // No atom and no error is the usual case of a command that goes straight to its "(" list.
    return dec.Err();
  }
  if (Error e = readSortCriteria(dec, criteria)) return e;
  if (!dec.ExpectSP() || !dec.ExpectAString(&charset)) return dec.Err();
  // The charset is judged before the search program is read, so an unsupported one gets its own
  // reply even if the keys after it are malformed.
  if (Error e = checkSearchCharset(charset, "SORT")) return e;
  if (!dec.ExpectSP()) return dec.Err();
  // Nothing was read ahead here, so the program reader gets no first atom and takes it from the
  // line.
  if (Error e = readSearchProgram(search, dec, "")) return e;
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;

  // After a RETURN list readSortReturnOpts() has already filled in the default; this covers the
  // command without one.
  if (!options.ReturnMin && !options.ReturnMax && !options.ReturnAll && !options.ReturnCount) {
    options.ReturnAll = true;
  }
  // The charset is passed on in the client's own spelling, so "us-ascii" stays in lower case.
  auto data = session_->Sort(cmd.kind, criteria, charset, search, options);
  if (!data) return data.error();
  if (has_return || EnabledCaps().Has(imapproto::kCapIMAP4rev2)) {
    return writeESort(*this, cmd.tag, *data, options, cmd.kind);
  }
  return writeSort(*this, data->All);
}

}  // namespace tavro::imapserver
