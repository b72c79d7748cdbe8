// Password checks against stored bcrypt hashes.
//
// A stored hash has bcrypt's usual text form: "$2", a minor-version letter ("a", "b" or
// "y"), "$", a two-digit cost from 04 to 31, "$", then 22 characters of salt and 31 of hash
// in bcrypt's base-64 alphabet. The oldest form, "$2$" without a letter, is checked as
// "$2a$", which computes the same hash for every password such a hash can have been made of.
// Nothing here hashes, stores or logs a password or a hash.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavro::auth {

// True only when password matches the stored hash. An empty hash or password, a password or
// hash holding a NUL byte, and a hash that is not a usable bcrypt hash all give false. Only
// the first 72 bytes of the password take part, as in bcrypt itself. The final comparison
// takes the same time wherever the two results differ.
bool VerifyPassword(std::string_view hash, std::string_view password);

// Spends the time of one check of `password` against a hash of the cost the directory's
// hashes have (the cost of the last stored hash checked; 10 before any), matching nothing:
// a login that names no user then costs as much as a wrong password, so response times do
// not tell which logins exist.
void VerifyNoPassword(std::string_view password);

// Called at start, before any login: takes the cost of the directory from one stored hash
// (when it is a usable bcrypt hash; "" keeps the cost of 10) and makes the hash that
// VerifyNoPassword checks against, so that from the first login on an unknown user costs
// what a known user's wrong password does. Returns the cost in use.
int PrepareNoPassword(std::string_view stored_hash);

// The shortest password a future password change would accept.
inline constexpr int kMinPasswordLength = 8;
// "password must be at least 8 characters".
extern const Error ErrPasswordTooShort;

}  // namespace tavro::auth
