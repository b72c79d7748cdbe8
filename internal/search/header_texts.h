// What SEARCH looks in when it searches a header field of a message stored with its whole
// header, shared by the search itself and by the columns that keep those texts lower-cased
// beside the row (search_subject, search_from), so that both agree by construction.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::search {

// Full Unicode lower-casing (ICU's root mapping; plain ASCII texts are mapped without ICU).
std::string LowerText(std::string_view text);

// Calls `f` with each text a search of one value of a field looks in, until it returns
// true, and gives whether one did: the value with its encoded words decoded and, for an
// address field (From, To, Cc, Bcc), each address of the value as the envelope shows it: its
// display name, its local part and mailbox@host (a group's name as a local part without a
// host). A value that is not an address list adds no address.
bool AnyFieldSearchText(std::string_view value, bool addresses,
                        const std::function<bool(std::string_view)>& f);

// Separates the texts of a search column; a text that holds it (or a NUL) leaves the
// column unset, so that a needle without it is found in the column exactly when it is found
// in one of the texts.
inline constexpr char kSearchTextSeparator = '\x1f';

// The search column of the field `key` (lower case): the lower-cased texts of
// AnyFieldSearchText for every value of every field whose name lower-cases to `key`, in
// header order, each followed by kSearchTextSeparator; "" when the header has no such field.
// nullopt when a text holds the separator or a NUL.
std::optional<std::string> SearchColumnText(
    const std::map<std::string, std::vector<std::string>>& headers, std::string_view key,
    bool addresses);

}  // namespace tavro::search
