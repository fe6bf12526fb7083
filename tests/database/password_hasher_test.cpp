#include "database/password_hasher.hpp"

#include "database_fixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

passwordKey fromHex(std::string_view hex) {
  passwordKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

// Known answers computed once with the reference command-line tool:
//   printf '%s' PASSWORD | argon2 SALT -id -t 2 -k 19456 -p 1 -l 32 -r
TEST(PasswordHasher, MatchesTheReferenceArgon2id) {
  struct vector {
    const char* password;
    const char* salt;
    const char* key;
  };
  for (const auto& v : {
           vector{"correct horse battery staple", "0123456789abcdef",
                  "832e52b959b967b570ee4781f6c7bda7ced019ca266ac781fd2d94d4e853b0cd"},
           vector{"correct horse battery staple", "fedcba9876543210",
                  "b76efae3f25344b8a1871f83bbff07df2dd82c8d1386cc2753934dc43204672f"},
           vector{"p\xc3\xa4ss", "0123456789abcdef",
                  "18c080457ff471004866c0c1d63523e0fccd380e341e431429b2d69205c73849"},
       }) {
    auto key = derivePasswordKey(v.password, bytes(v.salt));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, fromHex(v.key)) << v.password << " / " << v.salt;
  }
}

TEST(PasswordHasher, TheTaskServesRequestsOneAtATime) {
  passwordHasher hasher = passwordHasher::start();
  const auto salt = bytes("0123456789abcdef");
  // Two logins at the same moment each get their own key.
  result<passwordKey> a, b;
  {
    std::jthread ta([&] { a = hasher.derive("correct horse battery staple", salt); });
    std::jthread tb([&] { b = hasher.derive("p\xc3\xa4ss", salt); });
  }
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, fromHex("832e52b959b967b570ee4781f6c7bda7ced019ca266ac781fd2d94d4e853b0cd"));
  EXPECT_EQ(*b, fromHex("18c080457ff471004866c0c1d63523e0fccd380e341e431429b2d69205c73849"));
  // An empty password is derived like any other, the same way every time.
  auto empty1 = hasher.derive("", salt), empty2 = hasher.derive("", salt);
  ASSERT_TRUE(empty1 && empty2);
  EXPECT_EQ(*empty1, *empty2);
  EXPECT_NE(*empty1, *a);
  // A salt the algorithm refuses is an error, not a key.
  EXPECT_FALSE(hasher.derive("x", {}));
  hasher.stop();
  EXPECT_TRUE(hasher.done().closed());
  EXPECT_EQ(hasher.derive("x", salt).error(), closedConnection());
}

TEST(PasswordHasher, KeysCompareWholeAndSaltsAreFresh) {
  const passwordKey k = fromHex("832e52b959b967b570ee4781f6c7bda7ced019ca266ac781fd2d94d4e853b0cd");
  passwordKey other = k;
  other[31] ^= 1;
  EXPECT_TRUE(passwordKeysEqual(k, k));
  EXPECT_FALSE(passwordKeysEqual(k, other));
  EXPECT_FALSE(passwordKeysEqual(k, std::span<const std::uint8_t>(k.data(), 16)));
  EXPECT_FALSE(passwordKeysEqual(k, std::span<const std::uint8_t>()));
  auto s1 = newPasswordSalt(), s2 = newPasswordSalt();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), 16u);
  EXPECT_NE(*s1, *s2);
}

}  // namespace
}  // namespace qv
