#include "internal/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/thread_annotations.h"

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

// The cost of a hash that usableBcryptHash accepts.
int costOf(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

}  // namespace

std::atomic<int> g_directory_cost{10};

// The "$2$" form as "$2a$"; every other text unchanged.
std::string modernForm(std::string_view hash) {
  if (hash.starts_with("$2$")) return "$2a$" + std::string(hash.substr(3));
  return std::string(hash);
}

bool VerifyPassword(std::string_view stored, std::string_view password) {
  if (stored.empty() || password.empty()) return false;
  const std::string hash = modernForm(stored);
  if (password.find('\0') != std::string_view::npos || !usableBcryptHash(hash)) return false;
  g_directory_cost.store(costOf(hash), std::memory_order_relaxed);

  // crypt_rn wants NUL-terminated texts; bcrypt ignores every byte past the 72nd, and
  // passing at most 72 also keeps long passwords under libxcrypt's own length limit.
  std::string key(password.substr(0, kBcryptMaxKey));
  auto data = std::make_unique<crypt_data>();  // zeroed; too large for a thread's stack
  const char* out = crypt_rn(key.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  bool match = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
               CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

namespace {

// bcrypt's base-64 alphabet.
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A hash of bcrypt's form for `cost` with a random salt and a random result: checking a
// password against it costs what checking against a stored hash of that cost does, and it
// matches no password. Making it costs no hashing, so no login ever pays for it.
std::string madeUpHash(int cost) {
  unsigned char salt[16];
  RAND_bytes(salt, sizeof salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(salt), sizeof salt, setting,
                       sizeof setting) == nullptr) {
    return "";
  }
  std::string hash(setting);
  unsigned char tail[kBcryptHashSize];
  RAND_bytes(tail, sizeof tail);
  for (size_t i = 0; hash.size() < kBcryptHashSize; ++i) {
    hash.push_back(kBcryptAlphabet[tail[i] % kBcryptAlphabet.size()]);
  }
  return hash;
}

Mutex g_made_up_mu;
std::map<int, std::string>& madeUpHashes() TAVRO_REQUIRES(g_made_up_mu) {  // one per cost met
  static auto* hashes = new std::map<int, std::string>;
  return *hashes;
}

const std::string& madeUpHashLocked(int cost) TAVRO_REQUIRES(g_made_up_mu) {
  std::string& h = madeUpHashes()[cost];
  if (h.empty()) h = madeUpHash(cost);
  return h;
}

}  // namespace

int PrepareNoPassword(std::string_view stored_hash) {
  const std::string hash = modernForm(stored_hash);
  if (usableBcryptHash(hash)) g_directory_cost.store(costOf(hash), std::memory_order_relaxed);
  const int cost = g_directory_cost.load(std::memory_order_relaxed);
  MutexLock lk(g_made_up_mu);
  (void)madeUpHashLocked(cost);
  return cost;
}

void VerifyNoPassword(std::string_view password) {
  const int cost = g_directory_cost.load(std::memory_order_relaxed);
  std::string hash;
  {
    MutexLock lk(g_made_up_mu);
    hash = madeUpHashLocked(cost);
  }
  // The check itself runs outside the lock, as a real one does.
  if (!hash.empty()) (void)VerifyPassword(hash, password);
}

}  // namespace tavro::auth
