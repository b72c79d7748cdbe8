// FETCH and UID FETCH: the message set, the data items (one item, a list, or a macro), the
// body and binary sections with their partial ranges, and the CHANGEDSINCE and VANISHED
// modifiers.
#include <limits>
#include <utility>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/fetch_writer.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::FetchItemBodySection;
using imapproto::FetchOptions;
using imapproto::SectionPartial;
using imapproto::StatusResponseType;
using imapwire::Decoder;

namespace {

// What the item readers collect beyond FetchOptions. Obsolete names are kept by position
// while the section list still grows; the writer's table by address is built at the end.
struct FetchParse {
  FetchOptions options;
  FetchWriterOptions writer;
  std::vector<std::pair<size_t, std::string>> obsolete;
};

// The answer for a request that is the client's mistake: BAD with the CLIENTBUG code, which keeps
// it apart from a failure of the server.
Error clientBug(std::string text) {
  return imapproto::NewIMAPError(StatusResponseType::kBAD, imapproto::kResponseCodeClientBug,
                                 std::move(text));
}

// Leaving out "[" ends the name where a section begins: BODY[TEXT] gives the name BODY and leaves
// "[TEXT]" to the item's own reader. The dot stays in, so BODY.PEEK is one name.
bool isMsgAttNameChar(char c) { return c != '[' && imapwire::IsAtomChar(c); }

bool readFetchAttName(Decoder& dec, std::string* name) {
  if (!dec.Expect(dec.Func(name, isMsgAttNameChar), "msg-att name")) return false;
  *name = asciiUpper(std::move(*name));
  // The name is now in upper case, so the comparisons and the table lookup further down can be
  // exact.
  return true;
}

bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

// One part number, when digits come next (*found tells). Part numbers travel as int, so a
// number above 2147483647 is a syntax error rather than a wrapped or dropped value.
bool readPartNumber(Decoder& dec, std::vector<int>* part, bool* found) {
  std::string digits;
  *found = dec.Func(&digits, isDigitChar);
  // No digits is a normal outcome, told by *found; false is returned only if the decoder itself
  // has failed.
  if (!*found) return !dec.Err();
  uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n cannot wrap before it is refused. With 4294967296, nine
    // digits give 429496729, which passes, and the tenth gives 4294967296, which is above
    // 2147483647.
    if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      return dec.Expect(false, "part number below 2147483648");
    }
  }
  part->push_back(static_cast<int>(n));
  return true;
}

// Part numbers separated by "."; *dangling_dot is set when a "." had no number behind it.
bool readSectionPart(Decoder& dec, std::vector<int>* part, bool* dangling_dot) {
  *dangling_dot = false;
  bool found = false;
  if (!readPartNumber(dec, part, &found)) return false;
  if (!found) return true;
  // For "1.2.TEXT" the loop takes 1 and 2, then finds no digit behind the second dot and stops
  // with part {1, 2}, the dot consumed and TEXT still unread.
  while (dec.Special('.')) {
    if (!readPartNumber(dec, part, &found)) return false;
    if (!found) {
      if (dec.Err()) return false;
      *dangling_dot = true;
      return true;
    }
  }
  return !dec.Err();
}

// Field names are kept in the client's spelling, and an empty list "()" is accepted.
Error readHeaderList(Decoder& dec, std::vector<std::string>* out) {
  return dec.ExpectList([&] {
    std::string field;
    if (!dec.ExpectAString(&field)) return dec.Err();
    out->push_back(std::move(field));
    return Error();
  });
}

// What follows the "[" of BODY[ and BODY.PEEK[, up to and including "]".
Error readSection(Decoder& dec, FetchItemBodySection* section) {
  // BODY[] leaves part and specifier empty, which stands for the whole message.
  if (dec.Special(']')) return Error();
  bool dot = false;
  if (!readSectionPart(dec, &section->Part, &dot)) return dec.Err();
  std::string spec;
  if (dot) {
    // A dot promises a specifier, so "BODY[1.]" fails here with "expected atom".
    if (!dec.ExpectAtom(&spec)) return dec.Err();
  } else if (section->Part.empty()) {
    (void)dec.Atom(&spec);
    if (dec.Err()) return dec.Err();
  }
  spec = asciiUpper(std::move(spec));
  // An empty specifier is what a bare part such as BODY[1.2] leaves. A part followed directly by
  // letters also gets here with an empty one, and then fails at the "]" below.
  if (spec.empty() || spec == imapproto::kPartSpecifierHeader ||
      spec == imapproto::kPartSpecifierText || spec == imapproto::kPartSpecifierMIME) {
    section->Specifier = spec;
  } else if (spec == "HEADER.FIELDS" || spec == "HEADER.FIELDS.NOT") {
    if (!dec.ExpectSP()) return dec.Err();
    auto* list = spec == "HEADER.FIELDS" ? &section->HeaderFields : &section->HeaderFieldsNot;
    if (Error e = readHeaderList(dec, list)) return e;
    section->Specifier = imapproto::kPartSpecifierHeader;
  } else {
    return clientBug("unknown body section specifier");
  }
  if (!dec.ExpectSpecial(']')) return dec.Err();
  return Error();
}

// "[", part numbers separated by ".", "]".
Error readSectionBinary(Decoder& dec, std::vector<int>* part) {
  if (!dec.ExpectSpecial('[')) return dec.Err();
  if (dec.Special(']')) return Error();
  do {
    bool found = false;
    if (!readPartNumber(dec, part, &found)) return dec.Err();
    if (!found) {
      // Nothing has failed in the decoder yet, so the error has to be recorded by hand before
      // Err() can return it. Unlike in readSectionPart, a trailing dot is wrong here because no
      // specifier can follow.
      dec.Expect(false, "number");
      return dec.Err();
    }
  } while (dec.Special('.'));
  if (!dec.ExpectSpecial(']')) return dec.Err();
  return Error();
}

// "<offset.size>" when "<" is next; nothing consumed otherwise.
Error maybeReadPartial(Decoder& dec, std::optional<SectionPartial>* out) {
  // Without "<" this returns the decoder's state, which is no error unless the read itself failed,
  // and *out stays unset.
  if (!dec.Special('<')) return dec.Err();
  SectionPartial p;
  if (!dec.ExpectNumber64(&p.Offset) || !dec.ExpectSpecial('.') || !dec.ExpectNumber64(&p.Size) ||
      !dec.ExpectSpecial('>')) {
    return dec.Err();
  }
  *out = p;
  return Error();
}

void addObsolete(FetchParse& fp, std::string name, std::string_view specifier, bool peek) {
  FetchItemBodySection s;
  s.Specifier = specifier;
  s.Peek = peek;
  // The size before the push is the index the new section will have, so these two lines must keep
  // their order. For "(RFC822.HEADER RFC822)" the names are noted at 0 and 1.
  fp.obsolete.emplace_back(fp.options.BodySection.size(), std::move(name));
  fp.options.BodySection.push_back(std::move(s));
}

// One data item (not a macro) whose name has been read.
Error handleFetchAtt(Decoder& dec, const std::string& name, FetchParse& fp) {
  FetchOptions& o = fp.options;
  // Items that are a plain yes or no map to the member they set, so asking for one twice changes
  // nothing.
  static const std::map<std::string_view, bool FetchOptions::*> kFlagItems = {
      {"UID", &FetchOptions::UID},
      {"FLAGS", &FetchOptions::Flags},
      {"INTERNALDATE", &FetchOptions::InternalDate},
      {"RFC822.SIZE", &FetchOptions::RFC822Size},
      {"ENVELOPE", &FetchOptions::Envelope},
      {"MODSEQ", &FetchOptions::ModSeq},
      {"EMAILID", &FetchOptions::EmailID},
      {"THREADID", &FetchOptions::ThreadID},
  };
  if (auto it = kFlagItems.find(name); it != kFlagItems.end()) {
    o.*(it->second) = true;
    return Error();
  }
  if (name == "BODY" || name == "BODY.PEEK") {
    bool peek = name == "BODY.PEEK";
    // BODY without "[" asks for the structure, not for a section.
    if (!peek && !dec.Special('[')) {
      if (dec.Err()) return dec.Err();
      // An extended request made earlier in the list must survive, so this sets the value only
      // when there is none. BODYSTRUCTURE below overwrites it, and either order ends up extended,
      // while the writer's two flags remember that both names are owed an answer.
      if (!o.BodyStructure) o.BodyStructure = imapproto::FetchItemBodyStructure{false};
      fp.writer.body_structure.non_extended = true;
      return Error();
    }
    if (peek && !dec.ExpectSpecial('[')) return dec.Err();
    FetchItemBodySection s;
    s.Peek = peek;
    if (Error e = readSection(dec, &s)) return e;
    if (Error e = maybeReadPartial(dec, &s.Partial)) return e;
    o.BodySection.push_back(std::move(s));
    return Error();
  }
  if (name == "BODYSTRUCTURE") {
    o.BodyStructure = imapproto::FetchItemBodyStructure{true};
    fp.writer.body_structure.extended = true;
    return Error();
  }
  if (name == "BINARY" || name == "BINARY.PEEK") {
    imapproto::FetchItemBinarySection s;
    s.Peek = name == "BINARY.PEEK";
    if (Error e = readSectionBinary(dec, &s.Part)) return e;
    if (Error e = maybeReadPartial(dec, &s.Partial)) return e;
    o.BinarySection.push_back(std::move(s));
    return Error();
  }
  // No partial range is read for a size: in "BINARY.SIZE[1]<0.10>" the "<" is left over and the
  // check for the end of the line refuses it.
  if (name == "BINARY.SIZE") {
    imapproto::FetchItemBinarySectionSize s;
    if (Error e = readSectionBinary(dec, &s.Part)) return e;
    o.BinarySectionSize.push_back(std::move(s));
    return Error();
  }
  // The old names become ordinary body sections, so the backend has no special case for them; only
  // the writer has to know which name to answer with.
  if (name == "RFC822") {
    addObsolete(fp, name, imapproto::kPartSpecifierNone, false);
  } else if (name == "RFC822.PEEK") {
    addObsolete(fp, name, imapproto::kPartSpecifierNone, true);
  } else if (name == "RFC822.HEADER") {
    addObsolete(fp, name, imapproto::kPartSpecifierHeader, true);
  } else if (name == "RFC822.TEXT") {
    addObsolete(fp, name, imapproto::kPartSpecifierText, false);
  } else {
    return clientBug("Unknown FETCH data item");
  }
  return Error();
}

void setAll(FetchOptions& o) { o.Envelope = o.Flags = o.InternalDate = o.RFC822Size = true; }

// Reads a parenthesized list or a single item. The macros are valid only as the single item, so
// the list callback refuses them before handleFetchAtt would call them unknown.
Error readFetchItems(Decoder& dec, FetchParse& fp) {
  auto [is_list, err] = dec.List([&]() -> Error {
    std::string name;
    if (!readFetchAttName(dec, &name)) return dec.Err();
    if (name == "ALL" || name == "FAST" || name == "FULL") {
      return clientBug("FETCH macros are not allowed in a list");
    }
    return handleFetchAtt(dec, name, fp);
  });
  // Looked at before is_list, so that a failure is not taken for the absence of a list and read on
  // as a single item.
  if (err) return err;
  if (is_list) return Error();
  std::string name;
  if (!readFetchAttName(dec, &name)) return dec.Err();
  FetchOptions& o = fp.options;
  if (name == "ALL") {
    setAll(o);
  } else if (name == "FAST") {
    o.Flags = o.InternalDate = o.RFC822Size = true;
  } else if (name == "FULL") {
    setAll(o);
    o.BodyStructure = imapproto::FetchItemBodyStructure{false};
    fp.writer.body_structure.non_extended = true;
  } else {
    return handleFetchAtt(dec, name, fp);
  }
  return Error();
}

// " (<modifier> ...)" when present: CHANGEDSINCE <modseq> and VANISHED, in either order.
Error readFetchModifiers(Decoder& dec, NumKind kind, FetchOptions& o) {
  if (!dec.SP()) return dec.Err();
  // Presence is tracked apart from the value, so the checks for a repeated or missing CHANGEDSINCE
  // do not depend on the number given.
  bool changed_since = false;
  Error err = dec.ExpectList([&]() -> Error {
    std::string atom;
    if (!dec.ExpectAtom(&atom)) return dec.Err();
    std::string name = asciiUpper(atom);
    if (name == "CHANGEDSINCE" && !changed_since) {
      if (!dec.ExpectSP() || !dec.ExpectModSeq(&o.ChangedSince)) return dec.Err();
      // CHANGEDSINCE implies MODSEQ in the answer, and through that flag it also turns CONDSTORE
      // on in handleFetch.
      changed_since = o.ModSeq = true;
      return Error();
    }
    if (name == "VANISHED" && !o.Vanished) {
      if (kind != NumKind::kUID) return clientBug("VANISHED modifier only allowed with UID FETCH");
      o.Vanished = true;
      return Error();
    }
    if (name == "CHANGEDSINCE" || name == "VANISHED") {
      return clientBug(fmt::format("FETCH modifier {} given twice", name));
    }
    return clientBug(fmt::format("Unknown FETCH modifier: {}", atom));
  });
  if (err) return err;
  // Can only be checked once the list has ended, since CHANGEDSINCE may follow VANISHED.
  if (o.Vanished && !changed_since) return clientBug("VANISHED modifier requires CHANGEDSINCE");
  return Error();
}

}  // namespace

// The line is read to its end before the command is admitted, so a malformed FETCH gets its syntax
// error even in the wrong state. Checks that depend on the session come after that, and the
// backend is called last with options that are complete.
Error Conn::handleFetch(Command& cmd) {
  Decoder& dec = cmd.dec;
  imapproto::NumSet numbers;
  auto wire_kind = cmd.kind == NumKind::kUID ? imapwire::NumKind::kUID : imapwire::NumKind::kSeq;
  if (!dec.ExpectSP() || !dec.ExpectNumSet(wire_kind, &numbers) || !dec.ExpectSP()) {
    return dec.Err();
  }
  FetchParse fp;
  if (Error e = readFetchItems(dec, fp)) return e;
  // BINARY[...] and BINARY.SIZE[...] exist only where the backend offers BINARY; elsewhere
  // they are unknown items, not items answered with nothing.
  if ((!fp.options.BinarySection.empty() || !fp.options.BinarySectionSize.empty()) &&
      !server_->caps().Has("BINARY")) {
    return clientBug("Unknown FETCH data item");
  }
  if (Error e = readFetchModifiers(dec, cmd.kind, fp.options)) return e;
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;
  // Removals are only ever told by UID to a client that asked for them that way.
  if (fp.options.Vanished && !EnabledCaps().Has(imapproto::kCapQResync)) {
    return clientBug("VANISHED modifier requires QRESYNC to be enabled");
  }
  // The answer to UID FETCH carries the UID even if the client did not list it.
  if (cmd.kind == NumKind::kUID) fp.options.UID = true;
  if (fp.options.ModSeq) {  // MODSEQ asked, or CHANGEDSINCE
    if (Error e = useCondStore()) return e;
  }
  // Comes after useCondStore so that the FETCH that turns CONDSTORE on is covered too; from then
  // on a plain FETCH FLAGS also asks the backend for MODSEQ.
  if (condStoreOn()) fp.options.ModSeq = true;
  // The section list is complete by now and was only ever appended to, so each noted index still
  // names its own section.
  for (auto& [index, name] : fp.obsolete) {
    fp.writer.obsolete.emplace_back(fp.options.BodySection[index], std::move(name));
  }
  FetchWriter w(*this, std::move(fp.writer));
  return session_->Fetch(w, numbers, fp.options);
}

}  // namespace tavro::imapserver
