// STATUS, and the STATUS item reader and line writer that LIST-STATUS shares.
#include <array>

#include "imapproto/imapserver/conn.h"
#include "imapproto/imapserver/mailbox_wire.h"
#include "imapproto/imapserver/server.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver {

using imapproto::StatusData;
using imapproto::StatusOptions;
using imapproto::StatusResponseType;

namespace {

// The item's value as written; absent when the item is left out of the line.
using ItemValue = std::optional<std::string> (*)(const StatusData& d);

// An absent value drops its item from the line, but a present 0 is written as "0". Fields that are
// plain numbers are wrapped in an optional by the caller, so they are written whenever requested.
template <class T>
std::optional<std::string> number(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// One row serves both directions: readStatusItem matches the name and sets the flag,
// encodeStatusLine tests the flag and calls value. Names must be upper case, because the reader
// compares them with folded input.
struct StatusItem {
  std::string_view name;
  bool StatusOptions::* flag;
  ItemValue value;
};

// In the order the line is written, whatever the order of the request.
const std::array<StatusItem, 11> kStatusItems = {{
    {"MESSAGES", &StatusOptions::NumMessages,
     [](const StatusData& d) { return number(d.NumMessages); }},
    {"UIDNEXT", &StatusOptions::UIDNext,
     [](const StatusData& d) { return number(std::optional(d.UIDNext)); }},
    {"UIDVALIDITY", &StatusOptions::UIDValidity,
     [](const StatusData& d) { return number(std::optional(d.UIDValidity)); }},
    {"UNSEEN", &StatusOptions::NumUnseen, [](const StatusData& d) { return number(d.NumUnseen); }},
    {"DELETED", &StatusOptions::NumDeleted,
     [](const StatusData& d) { return number(d.NumDeleted); }},
    {"SIZE", &StatusOptions::Size, [](const StatusData& d) { return number(d.Size); }},
    {"APPENDLIMIT", &StatusOptions::AppendLimit,
     [](const StatusData& d) { return std::optional(number(d.AppendLimit).value_or("NIL")); }},
    {"DELETED-STORAGE", &StatusOptions::DeletedStorage,
     [](const StatusData& d) { return number(d.DeletedStorage); }},
    {"RECENT", &StatusOptions::NumRecent, [](const StatusData& d) { return number(d.NumRecent); }},
    {"HIGHESTMODSEQ", &StatusOptions::HighestModSeq,
     [](const StatusData& d) { return number(std::optional(d.HighestModSeq)); }},
    {"MAILBOXID", &StatusOptions::MailboxID,
     [](const StatusData& d) -> std::optional<std::string> {
       // An empty id leaves the item out instead of writing an empty pair of parentheses.
       if (d.MailboxID.empty()) return std::nullopt;
       return "(" + d.MailboxID + ")";
     }},
}};

Error unknownStatusItem() {
  return imapproto::NewIMAPError(StatusResponseType::kBAD, "", "Unknown STATUS data item");
}

}  // namespace

// An item is written only when it was requested and has a value. With MESSAGES and UNSEEN
// requested, 3 messages and no unseen count, the list is (MESSAGES 3). The line end is left to the
// caller, as in writeStatus.
void encodeStatusLine(imapwire::Encoder& enc, const StatusData& data,
                      const StatusOptions& options) {
  enc.Atom("*").SP().Atom("STATUS").SP().Mailbox(data.Mailbox).SP().Special('(');
  // Tracks what was written, not the table position, so that skipped items leave no stray space.
  bool first = true;
  for (const auto& item : kStatusItems) {
    if (!(options.*item.flag)) continue;
    auto value = item.value(data);
    if (!value) continue;
    if (!first) enc.SP();
    first = false;
    enc.Atom(item.name).SP().Atom(*value);
  }
  enc.Special(')');
}

// Called once per list element. It only sets flags, so a repeated item changes nothing.
Error readStatusItem(imapwire::Decoder& dec, StatusOptions& options) {
  std::string name;
  if (!dec.ExpectAtom(&name)) return dec.Err();
  name = asciiUpper(std::move(name));
  for (const auto& item : kStatusItems) {
    if (item.name == name) {
      options.*item.flag = true;
      return Error();
    }
  }
  return unknownStatusItem();
}

Error writeStatus(Conn& conn, const StatusData& data, const StatusOptions& options) {
  ResponseEncoder re(conn);
  encodeStatusLine(re.enc(), data, options);
  return re->CRLF();
}

Error Conn::handleStatus(Command& cmd) {
  auto& dec = cmd.dec;
  std::string mailbox;
  if (!dec.ExpectSP() || !dec.ExpectMailbox(&mailbox) || !dec.ExpectSP()) return dec.Err();
  StatusOptions options;
  if (Error e = dec.ExpectList([&] { return readStatusItem(dec, options); })) return e;
  if (!dec.ExpectCRLF()) return dec.Err();
  // The table accepts RECENT for every caller, so STATUS itself turns it down here when the server
  // lacks IMAP4rev1, with the same BAD answer as an unknown name. The line has been read to its
  // end by then.
  if (options.NumRecent && !server_->caps().Has(imapproto::kCapIMAP4rev1)) {
    return unknownStatusItem();
  }
  if (Error e = admit(cmd)) return e;
  auto data = session_->Status(mailbox, options);
  if (!data) return data.error();
  return writeStatus(*this, *data, options);
}

}  // namespace tavro::imapserver
