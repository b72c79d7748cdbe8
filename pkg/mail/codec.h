// Content transfer decoders (base64, quoted-printable) and the base64 encoder.
//
// The decoders read their whole input, or stop as soon as `limit` bytes of output exist
// when `limit` is above zero; input past that point is not looked at, so a fault there
// is not reported.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::mail {

// Standard alphabet with padding. CR and LF anywhere are skipped; any other byte outside
// the alphabet (spaces included), a missing or misplaced pad, or data after the pad fails
// with "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view in, size_t limit = 0);
std::string EncodeBase64(std::string_view in);

// Lenient quoted-printable: "=XX" (either case) gives the byte, "=" at a line end joins the
// lines, blanks before a line end are dropped, and an "=" without two hexadecimal digits
// or bytes above 127 pass through as written. A control byte other than tab, CR or LF
// fails with "quoted-printable: unexpected control byte 0xNN".
Result<std::string> DecodeQuotedPrintable(std::string_view in, size_t limit = 0);

}  // namespace tavro::mail
