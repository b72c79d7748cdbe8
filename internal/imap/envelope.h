// The FETCH ENVELOPE of a message, built from the header-derived columns of its row (filled
// at delivery), never from the message file.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imapproto/message.h"
#include "internal/imap/message_rows.h"
#include "pkg/mail/address.h"

namespace tavro::imap {

// Needs the row's kColDate, kColSubject, kColFrom, kColRecipients, kColHeaders and
// kColIdentifiers. Sender and Reply-To come from the stored headers, else From; message
// identifiers lose one pair of angle brackets (the writer puts one back).
imapproto::Envelope buildEnvelope(const MessageRow& row);
inline constexpr unsigned kEnvelopeColumns =
    kColDate | kColSubject | kColFrom | kColRecipients | kColHeaders | kColIdentifiers;

// Each non-empty trimmed text as an address list (quoted and encoded display names decoded,
// group members joining the list); a text that does not parse is one address split at its
// last "@".
std::vector<imapproto::Address> parseEnvelopeAddresses(std::span<const std::string> texts);
imapproto::Address toIMAPAddress(const mail::Address& address);
imapproto::Address splitRawAddress(std::string_view text);

// The values of a stored header field: under the exact name, else under a name equal to it
// without case; none when absent.
std::vector<std::string> messageHeader(const MessageRow& row, std::string_view name);

}  // namespace tavro::imap
