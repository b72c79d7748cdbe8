// Declared names the message and mailbox writes share beyond the generated constants.
#pragma once

#include <string_view>

namespace tavro::mailboxtx {

// The link column of a message row to its mailbox (one of ent::message::ForeignKeys()).
inline constexpr std::string_view kMailboxLink = "mailbox_messages";

// The link column of a mailbox row to its owner (one of ent::mailbox::ForeignKeys()).
inline constexpr std::string_view kMailboxOwner = "user_mailboxes";

// The named reads' links: an ACL row to its mailbox and to its user (ent::acl::ForeignKeys()),
// a user row to its tenant (one of ent::user::ForeignKeys()).
inline constexpr std::string_view kACLMailbox = "mailbox_acl_entries";
inline constexpr std::string_view kACLUser = "user_acl_entries";
inline constexpr std::string_view kUserTenant = "tenant_users";

}  // namespace tavro::mailboxtx
