// Strict standard base64 (RFC 4648 alphabet, "=" padding), as the SASL exchanges of IMAP
// and LMTP carry it: one encoding per value, so a decoded text re-encodes to what was sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// The padded standard encoding of `data`.
std::string Base64Encode(std::string_view data);

// Decodes padded standard base64. Refuses (nullopt) a length that is not a multiple of four,
// any byte outside the alphabet (blanks and line ends included), padding anywhere but the end
// of the last group or more than two "=", and padding that leaves non-zero bits behind.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tavro
