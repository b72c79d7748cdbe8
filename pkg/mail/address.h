// Address lists of header fields (From, To, Cc, Sender, Reply-To).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pkg/mail/encoded_word.h"

namespace tavro::mail {

struct Address {
  std::string name;    // display name, unquoted, encoded words decoded; may be empty
  std::string local;   // local part, unquoted
  std::string domain;  // domain, or "[literal]"
  // The obsolete source route before the addr-spec in angle brackets, blanks removed
  // ("@relay.example,@b.example"); empty when there is none.
  std::string route;

  // The addr-spec: local "@" domain, the local part quoted when it is not a dot-atom.
  std::string Spec() const;
  // "name <spec>" when there is a display name, else the spec alone.
  std::string Display() const;
};

// Parses a comma-separated list of mailboxes ("a@b", "Name <a@b>", "\"Q. Name\" <a@b>")
// and groups ("team: a@b, c@d;", whose members join the list; an empty group adds
// nothing). Comments and folding blanks are skipped, obsolete routes in angle brackets
// are kept apart in `route`, empty list entries are skipped, and UTF-8 is accepted in atoms.
// Encoded words of display names are decoded with the given charsets. Fails on anything else, e.g.
// an addr-spec without "@", a missing ">" or text after an address.
Result<std::vector<Address>> ParseAddressList(std::string_view text,
                                              WordCharsets charsets = WordCharsets::kAny);

// The same, with each group kept in place: before its members an entry whose local part is
// the group's display name and whose domain is empty, after them an entry with every text
// empty (the form of groups in an IMAP envelope).
Result<std::vector<Address>> ParseAddressListWithGroups(std::string_view text,
                                                        WordCharsets charsets = WordCharsets::kAny);

// The list must hold exactly one address.
Result<Address> ParseAddress(std::string_view text, WordCharsets charsets = WordCharsets::kAny);

}  // namespace tavro::mail
