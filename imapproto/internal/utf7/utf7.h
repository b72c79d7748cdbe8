// Mailbox-name coding on the wire.
//
// Names are UTF-8 inside the system. On the wire they travel either in modified UTF-7
// (printable ASCII stands for itself, "&" opens a shift of modified-base64 UTF-16BE text
// closed by "-", and "&-" stands for "&") or, once a session speaks UTF-8, as plain UTF-8 in
// which "&" is a character like any other.
// The caller handles INBOX before calling any of these. All functions are pure and safe to
// call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::utf7 {

// "utf7: invalid UTF-7", one fixed error value (test with err.Is(ErrInvalidUTF7())).
const Error& ErrInvalidUTF7();
// "invalid UTF-8", one fixed error value.
const Error& ErrInvalidUTF8();

// UTF-8 to modified UTF-7; invalid UTF-8 bytes count as U+FFFD. Never fails.
std::string Encode(std::string_view text);
// Modified UTF-7 (raw UTF-8 is accepted too) to UTF-8; fails with one of the errors above.
Result<std::string> Decode(std::string_view wire);
// The UTF-8 wire form: the text as it is, invalid bytes turned into U+FFFD. Never fails.
std::string ToUTF8(std::string_view text);
// The name a UTF-8 wire form gives: the text as it is; fails with ErrInvalidUTF8 on invalid
// UTF-8.
Result<std::string> FromUTF8(std::string_view wire);

}  // namespace tavro::utf7
