// SEARCH and UID SEARCH: result options, charset and the search program; the answer as an
// ESEARCH or a classic SEARCH response.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/search_keys.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapwire::Decoder;

namespace {

// Reads a space and "(" atoms separated by spaces ")", handing each upper-cased atom on.
Error readReturnOpts(Decoder& dec, const std::function<void(const std::string&)>& option) {
  if (!dec.ExpectSP()) return dec.Err();
  return dec.ExpectList([&] {
    std::string atom;
    if (!dec.ExpectAtom(&atom)) return dec.Err();
    option(asciiUpper(std::move(atom)));
    return Error();
  });
}

// An option that matches none of the names is dropped without an error, so (MIN FOO) sets
// ReturnMin alone. Repeating an option changes nothing.
Error readSearchReturnOpts(Decoder& dec, imapproto::SearchOptions& o) {
  return Wrap(readReturnOpts(dec,
                             [&](const std::string& opt) {
                               if (opt == "MIN") o.ReturnMin = true;
                               if (opt == "MAX") o.ReturnMax = true;
                               if (opt == "ALL") o.ReturnAll = true;
                               if (opt == "COUNT") o.ReturnCount = true;
                               if (opt == "SAVE") o.ReturnSave = true;
                             }),
              "in search-return-opts");
}

// MIN and MAX need both the request and a nonzero value, since 0 means no message was found. COUNT
// is written whenever requested, even as 0, and MODSEQ whenever the backend gives one, requested
// or not.
Error writeESearch(Conn& conn, std::string_view tag, const imapproto::SearchData& data,
                   const imapproto::SearchOptions& options, NumKind kind) {
  ResponseEncoder re(conn);
  imapwire::Encoder& enc = re.enc();
  enc.Atom("*").SP().Atom("ESEARCH");
  if (!tag.empty()) enc.SP().Special('(').Atom("TAG").SP().String(tag).Special(')');
  if (kind == NumKind::kUID) enc.SP().Atom("UID");
  // An empty result leaves ALL out altogether. The optional is tested before it is dereferenced,
  // so the order of the conditions matters.
  if (options.ReturnAll && data.All && !data.All->ToSet().empty()) {
    enc.SP().Atom("ALL").SP().NumSet(*data.All);
  }
  if (options.ReturnMin && data.Min != 0) enc.SP().Atom("MIN").SP().Number(data.Min);
  if (options.ReturnMax && data.Max != 0) enc.SP().Atom("MAX").SP().Number(data.Max);
  if (options.ReturnCount) enc.SP().Atom("COUNT").SP().Number(data.Count);
  if (data.ModSeq != 0) enc.SP().Atom("MODSEQ").SP().ModSeq(data.ModSeq);
  return enc.CRLF();
}

Error writeSearch(Conn& conn, const std::optional<imapproto::NumSet>& all, uint64_t modseq) {
  // A set with "*" in it has no fixed end to count to. The test stands before the encoder is made,
  // so no half-written SEARCH line precedes the error.
  if (all && all->Dynamic()) {
    return Error::New(
        "imapserver: failed to enumerate message numbers in SEARCH response (dynamic set?)");
  }
  ResponseEncoder re(conn);
  imapwire::Encoder& enc = re.enc();
  enc.Atom("*").SP().Atom("SEARCH");
  if (all) {
    // Range by range, counting in 64 bits so that a range ending at 4294967295 ends there.
    for (const auto& r : all->ToSet().Ranges()) {
      for (uint64_t n = r.Start; n <= r.Stop; ++n) enc.SP().Number(static_cast<uint32_t>(n));
    }
  }
  // After a MODSEQ key: the highest modification sequence of the messages found.
  if (modseq != 0) enc.SP().Special('(').Atom("MODSEQ").SP().ModSeq(modseq).Special(')');
  return enc.CRLF();
}

// Whether the program has a MODSEQ key anywhere, also under NOT and OR.
bool usesModSeq(const imapproto::SearchCriteria& c) {
  if (c.ModSeq) return true;
  for (const auto& n : c.Not) {
    if (usesModSeq(n)) return true;
  }
  for (const auto& o : c.Or) {
    if (usesModSeq(o.first) || usesModSeq(o.second)) return true;
  }
  return false;
}

}  // namespace

// The optional parts are told apart by reading one atom ahead. An atom that is neither RETURN nor
// CHARSET is already the first search key, so it is handed to readSearchProgram() instead of being
// read again: in "SEARCH SEEN 1:5" the program starts with "SEEN" in hand.
Error Conn::handleSearch(Command& cmd) {
  Decoder& dec = cmd.dec;
  imapproto::SearchOptions options;
  imapproto::SearchCriteria criteria;
  std::string atom;
  if (!dec.ExpectSP()) return dec.Err();
  (void)maybeReadSearchKeyAtom(dec, &atom);
  bool has_return = false;
  if (asciiUpper(atom) == "RETURN") {
    has_return = true;
    if (Error e = readSearchReturnOpts(dec, options)) return e;
    // The used word must go: if the next thing is not an atom, as in "RETURN () (SEEN)", a
    // leftover "RETURN" would be passed on as a search key.
    atom.clear();
    if (!dec.ExpectSP()) return dec.Err();
    (void)maybeReadSearchKeyAtom(dec, &atom);
  }
  // CHARSET is looked for after RETURN and not before it. In the other order RETURN reaches the
  // program reader and is an unknown search key.
  if (asciiUpper(atom) == "CHARSET") {
    std::string charset;
    if (!dec.ExpectSP() || !dec.ExpectAString(&charset) || !dec.ExpectSP()) return dec.Err();
    if (Error e = checkSearchCharset(charset, "SEARCH")) return e;
    atom.clear();
    (void)maybeReadSearchKeyAtom(dec, &atom);
  }
  // The results of the look-ahead reads were discarded, so a failure in them is picked up here.
  if (dec.Err()) return dec.Err();
  if (Error e = readSearchProgram(criteria, dec, atom)) return e;
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;

  // ReturnSave does not count as a request for output: RETURN (SAVE) and RETURN () both get ALL,
  // as does a command with no RETURN.
  if (!options.ReturnMin && !options.ReturnMax && !options.ReturnAll && !options.ReturnCount) {
    options.ReturnAll = true;
  }
  // This runs before the search, so a failure here ends the command without asking the session.
  if (usesModSeq(criteria)) {
    if (Error e = useCondStore()) return e;
  }
  auto data = session_->Search(cmd.kind, criteria, options);
  if (!data) return data.error();
  // The form depends on has_return and not on the options, because after the defaulting above
  // "SEARCH ALL" and "SEARCH RETURN () ALL" carry the same ones.
  if (has_return || EnabledCaps().Has(imapproto::kCapIMAP4rev2)) {
    return writeESearch(*this, cmd.tag, *data, options, cmd.kind);
  }
  return writeSearch(*this, data->All, data->ModSeq);
}

}  // namespace tavro::imapserver
