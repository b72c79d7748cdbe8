#include "internal/auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

namespace tavro::auth {
namespace {

// A fresh hash of password, made by libxcrypt the way provisioning tools make them.
std::string makeHash(const char* prefix, const std::string& password, unsigned long cost = 4) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt), nullptr) << prefix;
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), salt, &data, sizeof data);
  EXPECT_NE(out, nullptr);
  return out ? out : "";
}

struct Case {
  const char* name;
  std::string hash;
  std::string password;
  bool want;
};

TEST(VerifyPassword, KnownHashes) {
  const std::string long72 =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const Case cases[] = {
      {"vector 1", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"vector 2", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*", true},
      {"vector 3", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U", true},
      {"wrong password", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*",
       false},
      {"bytes past 72 ignored", "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       long72 + "chars after 72 are ignored", true},
      {"first 72 bytes alone", "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui",
       long72, true},
      {"y and b minors agree", "$2y$04$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6e",
       "correct horse", true},
      {"b minor", "$2b$04$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6e", "correct horse",
       true},
      // The stored hash of the empty text never lets an empty password in.
      {"empty password", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", "", false},
      {"empty hash", "", "U*U", false},
      // Hashes of other schemes are never handed to the hashing library.
      {"sha512-crypt",
       "$6$abc$"
       "dv7vAygfDghQeO8lNAuLv4y4HAQXw9d6a14dcjFGfTijFc0S6MgzM7g53hZv6MaGDXhNpGxhpXakWuTlqHtzn.",
       "correct horse", false},
      {"md5-crypt", "$1$abc$mEYYKBYwc4Odg5SoPgnFr/", "correct horse", false},
      {"major version 3", "$3b$04$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6e",
       "correct horse", false},
      {"x minor", "$2x$04$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6e", "correct horse",
       false},
      {"cost 03", "$2b$03$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6e", "correct horse",
       false},
      {"cost 32", "$2b$32$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6e", "correct horse",
       false},
      {"truncated", "$2b$04$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6", "correct horse",
       false},
      {"trailing bytes", "$2b$04$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6ex",
       "correct horse", false},
      {"no dollar", "x2b$04$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6e", "correct horse",
       false},
      {"plain text", "correct horse", "correct horse", false},
      {"NUL in password", "$2b$04$abcdefghijklmnopqrstuujydOTSfIH/d5oUHpsygqV5X9xJLQc6e",
       std::string("correct horse\0extra", 19), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyPassword(c.hash, c.password), c.want) << c.name;
  }
}

TEST(VerifyPassword, FreshHashesOfEveryMinorVersion) {
  const std::string long_password(1000, 'p');  // far past the library's own length limit
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    SCOPED_TRACE(prefix);
    std::string hash = makeHash(prefix, "s3cret pass");
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_TRUE(VerifyPassword(hash, "s3cret pass"));
    EXPECT_FALSE(VerifyPassword(hash, "s3cret pasS"));
    EXPECT_FALSE(VerifyPassword(hash, "s3cret pass "));

    std::string long_hash = makeHash(prefix, long_password.substr(0, 72));
    EXPECT_TRUE(VerifyPassword(long_hash, long_password));
    EXPECT_TRUE(VerifyPassword(long_hash, long_password.substr(0, 72) + "different tail"));
    EXPECT_FALSE(VerifyPassword(long_hash, long_password.substr(0, 71)));
  }
  EXPECT_TRUE(VerifyPassword(makeHash("$2b$", "x", 6), "x"));  // another cost
}

// The check of an unknown login takes the cost of a stored hash given at start; a text that
// is not a usable bcrypt hash leaves the cost as it was.
TEST(VerifyNoPassword, TakesTheCostOfTheStoredHashes) {
  EXPECT_EQ(PrepareNoPassword(makeHash("$2b$", "secret", 5)), 5);
  EXPECT_EQ(PrepareNoPassword(""), 5);
  EXPECT_EQ(PrepareNoPassword("$2b$99$not-a-hash"), 5);
  EXPECT_EQ(PrepareNoPassword(makeHash("$2y$", "secret", 4)), 4);
  VerifyNoPassword("secret");  // against the made-up hash: matches nothing, fails nothing
  // A real check of another cost moves it too.
  EXPECT_FALSE(VerifyPassword(makeHash("$2b$", "secret", 6), "wrong"));
  EXPECT_EQ(PrepareNoPassword(""), 6);
}

TEST(VerifyPassword, ShortPasswordErrorText) {
  EXPECT_EQ(ErrPasswordTooShort.Message(), "password must be at least 8 characters");
}

}  // namespace
}  // namespace tavro::auth
