#include "internal/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>

namespace tavro::auth {

const Error ErrPasswordTooShort =
    Errorf("password must be at least {} characters", kMinPasswordLength);

namespace {

// bcrypt reads at most this many bytes of a password.
constexpr size_t kBcryptMaxKey = 72;
// "$2b$10$" followed by 22 characters of salt and 31 of hash.
constexpr size_t kBcryptHashSize = 60;

// Whether hash has the shape of a bcrypt hash with a supported minor version and cost. Only
// such hashes reach crypt_rn, so another scheme's hash can never be taken for a match.
bool usableBcryptHash(std::string_view hash) {
  if (hash.size() != kBcryptHashSize || hash.substr(0, 2) != "$2" || hash[3] != '$' ||
      hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  return cost >= 4 && cost <= 31;
}

}  // namespace

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || password.empty()) return false;
  if (password.find('\0') != std::string_view::npos || !usableBcryptHash(hash)) return false;

  // crypt_rn wants NUL-terminated texts; bcrypt ignores every byte past the 72nd, and
  // passing at most 72 also keeps long passwords under libxcrypt's own length limit.
  std::string key(password.substr(0, kBcryptMaxKey));
  std::string setting(hash);
  auto data = std::make_unique<crypt_data>();  // zeroed; too large for a thread's stack
  const char* out = crypt_rn(key.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  bool match = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
               CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

}  // namespace tavro::auth
