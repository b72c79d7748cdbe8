// Declared names the message writes share beyond the generated constants.
#pragma once

#include <string_view>

namespace tavro::mailboxtx {

// The link column of a message row to its mailbox (one of ent::message::ForeignKeys()).
inline constexpr std::string_view kMailboxLink = "mailbox_messages";

}  // namespace tavro::mailboxtx
