// Readers of names and dates that commands carry, giving known names in one canonical
// letter case (clients may write \seen, utf8=accept ...; the system compares names
// exactly): flags and mailbox attributes through fixed tables, capabilities in upper case
// except IMAP4rev1 and IMAP4rev2. The tables are built once, thread-safely, on first use.
//
// Name errors wrap the decoder's error ("in flag: <cause>"), so a syntax error stays one.
// Date errors ("in date-time: ...", "in date: ...") are returned, not recorded in the
// decoder; they hold a BadDateError, which the engine answers as the client's syntax error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imapproto/datetime.h"
#include "imapproto/internal/imapwire/decoder.h"
#include "imapproto/names.h"

namespace tavro::imapproto::internal {

// The table's form when the lower-case text is a known flag, else the text unchanged.
std::string canonicalFlag(std::string_view text);
// The same with the mailbox-attribute table.
std::string canonicalMailboxAttr(std::string_view text);
// "IMAP4rev1" / "IMAP4rev2" when the text equals one ignoring case, else the text in upper
// case.
std::string canonicalCap(std::string_view text);

// A flag: an optional backslash, then "*" (only after a backslash) or an atom.
Result<Flag> ExpectFlag(imapwire::Decoder& dec);
// A flag read as a mailbox attribute.
Result<MailboxAttr> ExpectMailboxAttr(imapwire::Decoder& dec);
// A parenthesised list of mailbox attributes, in input order.
Result<std::vector<MailboxAttr>> ExpectMailboxAttrList(imapwire::Decoder& dec);
// An atom as a canonical capability name.
Result<Cap> ExpectCap(imapwire::Decoder& dec);

// A date or date-time that does not parse: "parsing time %q: <what is wrong>".
class BadDateError : public TextError {
 public:
  using TextError::TextError;
};

// An optional quoted date-time "d-Mon-yyyy hh:mm:ss +zzzz" (APPEND); the zero time when no
// quoted string comes next (nothing is consumed).
Result<Time> DecodeDateTime(imapwire::Decoder& dec);
// A date "d-Mon-yyyy" in any string form (SEARCH), as midnight UTC.
Result<Time> ExpectDate(imapwire::Decoder& dec);

// The date parsers behind the two readers; the error is the parser's description.
Result<Time> ParseDateTime(std::string_view text);
Result<Time> ParseDate(std::string_view text);

}  // namespace tavro::imapproto::internal
