// GETMETADATA (in its current syntax, options before the mailbox, and the older one with the
// options after it) and SETMETADATA. Entry names and values pass through unchecked.
#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

namespace {

Error parseDepth(const std::string& value, GetMetadataOptions& options) {
  std::string v = asciiLower(value);
  if (v == "0") {
    options.Depth = 0;
  } else if (v == "1") {
    options.Depth = 1;
  } else if (v == "infinity") {
    // -1 marks unlimited depth, so code using Depth has to test for it before comparing it as a
    // number.
    options.Depth = -1;
  } else {
    return clientBug("GETMETADATA DEPTH: must be 0, 1, or infinity");
  }
  return Error();
}

// The value of a DEPTH or MAXSIZE option whose name (upper case) has been read; other
// names take no value.
Error parseOptionValue(imapwire::Decoder& dec, const std::string& name,
                       GetMetadataOptions& options) {
  if (name == "DEPTH") {
    std::string value;
    if (!dec.ExpectSP() || !dec.ExpectAtom(&value)) return dec.Err();
    return parseDepth(value, options);
  }
  if (name == "MAXSIZE") {
    uint32_t size = 0;
    if (!dec.ExpectSP() || !dec.ExpectNumber(&size)) return dec.Err();
    options.MaxSize = size;
  }
  // An unknown option name also ends here: it is accepted and leaves the options unchanged.
  return Error();
}

Error parseMetadataOption(imapwire::Decoder& dec, GetMetadataOptions& options) {
  std::string name;
  if (!dec.ExpectAtom(&name)) return dec.Err();
  return parseOptionValue(dec, asciiUpper(std::move(name)), options);
}

// The options after "(" up to and including ")".
Error parseMetadataOptionList(imapwire::Decoder& dec, GetMetadataOptions& options) {
  // An empty "()" is accepted. Past this point an option must follow the parenthesis and each
  // space, so "(DEPTH 1 )" fails.
  if (dec.Special(')')) return Error();
  for (;;) {
    if (Error e = parseMetadataOption(dec, options)) return e;
    if (dec.Special(')')) return Error();
    if (!dec.ExpectSP()) return dec.Err();
  }
}

// A parenthesised list of entry names, or one name.
Error parseMetadataEntries(imapwire::Decoder& dec, std::vector<std::string>& entries) {
  auto read = [&]() -> Error {
    std::string e;
    if (!dec.ExpectAString(&e)) return dec.Err();
    entries.push_back(std::move(e));
    return Error();
  };
  auto [is_list, err] = dec.List(read);
  // When a list was read without error, err is empty and returning it reports success. Only when
  // no parenthesis was found does the single name get read below.
  if (err || is_list) return err;
  return read();
}

// What follows the mailbox in the older syntax: one entry name, or a list that is either
// the options (then a space and the entries) or the entries themselves.
Error parseLegacyMetadataTail(imapwire::Decoder& dec, GetMetadataOptions& options,
                              std::vector<std::string>& entries) {
  if (!dec.Special('(')) {
    std::string e;
    if (!dec.ExpectAString(&e)) return dec.Err();
    entries.push_back(std::move(e));
    return Error();
  }
  // After "(" the first word decides what the list is, and it cannot be put back once read, so it
  // is kept in first and used either as an option name or as the first entry.
  std::string first;
  // Option names are atoms, so only an unquoted word can start the options: (DEPTH 1) is an option
  // list, while ("DEPTH") falls to ExpectAString and names an entry.
  if (dec.Atom(&first)) {
    std::string upper = asciiUpper(first);
    if (upper == "DEPTH" || upper == "MAXSIZE") {
      // The name is already consumed, so only its value is read here; later options go through
      // parseMetadataOption, which reads both. For "(MAXSIZE 1024 DEPTH 1) /shared/comment" this
      // call takes 1024, the loop takes DEPTH 1, and the entries follow the closing parenthesis
      // and a space.
      if (Error e = parseOptionValue(dec, upper, options)) return e;
      while (!dec.Special(')')) {
        if (!dec.ExpectSP()) return dec.Err();
        if (Error e = parseMetadataOption(dec, options)) return e;
      }
      if (!dec.ExpectSP()) return dec.Err();
      return parseMetadataEntries(dec, entries);
    }
  } else if (!dec.ExpectAString(&first)) {
    return dec.Err();
  }
  entries.push_back(std::move(first));
  while (!dec.Special(')')) {
    std::string e;
    if (!dec.ExpectSP() || !dec.ExpectAString(&e)) return dec.Err();
    entries.push_back(std::move(e));
  }
  return Error();
}

Error writeMetadata(Conn& conn, const GetMetadataData& data) {
  ResponseEncoder re(conn);
  re->Atom("*").SP().Atom("METADATA").SP().Mailbox(data.Mailbox).SP();
  auto list = re->BeginList();
  for (const auto& [name, value] : data.Entries) {
    auto& enc = list.Item().String(name).SP();
    // A missing value goes out as NIL, which keeps it distinct from an entry whose value is an
    // empty string.
    if (value) {
      enc.String(*value);
    } else {
      enc.NIL();
    }
  }
  list.End();
  return re->CRLF();
}

}  // namespace

Error Conn::handleGetMetadata(Command& cmd) {
  auto& dec = cmd.dec;
  GetMetadataOptions options;
  std::vector<std::string> entries;
  std::string mailbox;
  if (!dec.ExpectSP()) return dec.Err();
  // A bare "(" cannot begin a mailbox name, so finding one here settles that the options come
  // first; otherwise the older order is read.
  if (dec.Special('(')) {
    if (Error e = parseMetadataOptionList(dec, options)) return e;
    if (!dec.ExpectSP() || !dec.ExpectMailbox(&mailbox) || !dec.ExpectSP()) return dec.Err();
    if (Error e = parseMetadataEntries(dec, entries)) return e;
  } else {
    if (!dec.ExpectMailbox(&mailbox) || !dec.ExpectSP()) return dec.Err();
    if (Error e = parseLegacyMetadataTail(dec, options, entries)) return e;
  }
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;
  auto data = ext_.metadata->GetMetadata(mailbox, entries, options);
  // The backend's result is checked before anything is written, so a failure sends no METADATA
  // line.
  if (!data) return data.error();
  return writeMetadata(*this, *data);
}

Error Conn::handleSetMetadata(Command& cmd) {
  auto& dec = cmd.dec;
  std::string mailbox;
  if (!dec.ExpectSP() || !dec.ExpectMailbox(&mailbox) || !dec.ExpectSP()) return dec.Err();
  // Keyed by name, so the backend gets the entries in name order rather than the client's, and a
  // repeated name keeps its last value: (/a "x" /a NIL) leaves /a with no value.
  std::map<std::string, std::optional<std::string>> entries;
  Error err = dec.ExpectList([&]() -> Error {
    std::string name, value;
    if (!dec.ExpectAString(&name) || !dec.ExpectSP()) return dec.Err();
    if (dec.String(&value)) {
      entries[name] = std::move(value);
    } else if (dec.Err() || !dec.ExpectNIL()) {
      return dec.Err();
    } else {
      // NIL is stored as nullopt, which in the METADATA extension asks for the entry to be
      // removed; an empty string is a value and stays one.
      entries[name] = std::nullopt;
    }
    return Error();
  });
  if (err) return err;
  if (!dec.ExpectCRLF()) return dec.Err();
  if (Error e = admit(cmd)) return e;
  return ext_.metadata->SetMetadata(mailbox, entries);
}

}  // namespace tavro::imapserver
