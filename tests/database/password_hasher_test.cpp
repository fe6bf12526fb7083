#include "database/password_hasher.hpp"

#include "database_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace qv {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

passwordKey fromHex(std::string_view hex) {
  passwordKey k{};
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = std::uint8_t(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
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

// Records the order in which queued derivations are answered.
struct answerLog {
  std::mutex mu;
  std::vector<std::string> order;
  void watch(const pendingDerivation& p, std::string name) {
    p.done.onReady([this, name = std::move(name)] {
      std::lock_guard g(mu);
      order.push_back(name);
    });
  }
  std::vector<std::string> taken() {
    std::lock_guard g(mu);
    return order;
  }
};

TEST(PasswordHasher, RequestersTakeTurnsWithinTheirShareAndTheWholeBound) {
  answerLog log;  // outlives the hasher, whose thread writes to it
  passwordHasher hasher = passwordHasher::start({.perRequester = 3, .total = 6, .workers = 1});
  const auto salt = bytes("0123456789abcdef");
  std::vector<pendingDerivation> all;
  const auto queue = [&](const std::string& who, const std::string& name) -> error {
    auto p = hasher.submit("pw " + name, salt, who);
    if (!p) return p.error();
    log.watch(*p, name);
    all.push_back(*p);
    return {};
  };
  // One requester fills its share; its fourth request is refused at once.
  for (const char* name : {"a1", "a2", "a3"}) ASSERT_FALSE(queue("10.0.0.1", name));
  EXPECT_EQ(queue("10.0.0.1", "a4"), passwordQueueFull());
  // Others still get in, up to the whole bound (one of the six may already
  // be in progress, which frees its place in the queue but not its share).
  ASSERT_FALSE(queue("10.0.0.2", "b1"));
  ASSERT_FALSE(queue("10.0.0.3", "c1"));
  for (auto& p : all) ASSERT_TRUE(p.done.get());
  hasher.stop();  // the last answer's callback has run once the task ended
  // b1 and c1 came after a3 but are not served after it: each requester
  // takes one turn in each round.
  const auto order = log.taken();
  ASSERT_EQ(order.size(), 5u);
  const auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(at("b1"), at("a3"));
  EXPECT_LT(at("c1"), at("a3"));
  EXPECT_LT(at("a1"), at("a2"));
}

TEST(PasswordHasher, WithdrawnAndStoppedRequestsAreAnsweredWithoutDerivation) {
  passwordHasher hasher = passwordHasher::start({.perRequester = 400, .total = 300, .workers = 1});
  const auto salt = bytes("0123456789abcdef");
  std::vector<pendingDerivation> queued;
  for (int i = 0; i < 300; ++i) {
    auto p = hasher.submit("pw", salt, "10.0.0.1");
    ASSERT_TRUE(p) << i;
    queued.push_back(*p);
  }
  // Once the task has served the address, a full queue refuses it, while an
  // address not served lately takes the place of its newest request (unless
  // the task freed a place meanwhile: then it tops up and tries again).
  for (int i = 0; i < 500 && hasher.queued() == 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  bool displaced = false;
  for (int round = 0; round < 20 && !displaced; ++round) {
    for (;;) {
      auto p = hasher.submit("pw", salt, "10.0.0.1");
      if (!p) {
        EXPECT_EQ(p.error(), passwordQueueFull());
        break;
      }
      queued.push_back(*p);
    }
    auto fresh = hasher.submit("pw", salt, "10.0.0.2");
    ASSERT_TRUE(fresh) << round;
    displaced = std::erase_if(queued, [](const pendingDerivation& p) {
                  const auto answer = p.done.tryGet();
                  return answer && !*answer && answer->error() == passwordQueueFull();
                }) == 1;
    queued.push_back(*fresh);
  }
  EXPECT_TRUE(displaced);
  // A withdrawn request is answered with the closed-connection error and
  // leaves the queue; withdrawing it again, or one unknown, does nothing.
  const std::size_t before = hasher.queued();
  hasher.withdraw(queued.back().id);
  auto withdrawn = queued.back().done.tryGet();
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->error(), closedConnection());
  EXPECT_LT(hasher.queued(), before);
  hasher.withdraw(queued.back().id);
  hasher.withdraw(999999);
  queued.pop_back();
  // The stop answers every request still queued the same way: at most the
  // few already taken by the task got a key.
  hasher.stop();
  std::size_t derived = 0, refused = 0;
  for (auto& p : queued) {
    auto answer = p.done.tryGet();
    ASSERT_TRUE(answer) << "every request is answered by the time the stop returns";
    if (*answer) {
      ++derived;
    } else {
      EXPECT_EQ(answer->error(), closedConnection());
      ++refused;
    }
  }
  EXPECT_LT(derived, queued.size() / 2) << "derived " << derived << " of " << queued.size();
  EXPECT_EQ(derived + refused, queued.size());
  EXPECT_TRUE(hasher.done().closed());
  EXPECT_EQ(hasher.submit("pw", salt, "10.0.0.1").error(), closedConnection());
}

TEST(PasswordHasher, AQuietBlockGoesAheadOfABusyBlocksQueue) {
  answerLog log;
  passwordHasher hasher = passwordHasher::start({.perRequester = 2, .total = 16, .workers = 1});
  const auto salt = bytes("0123456789abcdef");
  std::vector<pendingDerivation> all;
  const auto queue = [&](const std::string& who, const std::string& name) {
    auto p = hasher.submit("pw", salt, who);
    ASSERT_TRUE(p) << name;
    log.watch(*p, name);
    all.push_back(*p);
  };
  // Many addresses of one /24, each within its share, and many of one /64.
  for (int a = 1; a <= 4; ++a) {
    for (int k = 0; k < 2; ++k) queue("10.1.1." + std::to_string(a), "v4-" + std::to_string(a) + std::to_string(k));
  }
  for (int a = 1; a <= 3; ++a) queue("2001:db8::" + std::to_string(a), "v6-" + std::to_string(a));
  // Fresh addresses of other blocks, and a fresh one inside the busy /24.
  queue("10.2.2.2", "quiet-v4");
  queue("2001:db8:0:1::1", "quiet-v6");
  queue("10.1.1.99", "quiet-in-busy");
  for (auto& p : all) ASSERT_TRUE(p.done.get());
  hasher.stop();
  const auto order = log.taken();
  ASSERT_EQ(order.size(), all.size());
  const auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  // At most the one derivation already under way goes before the quiet
  // blocks; the quiet address of the busy /24 goes before that block's
  // busier addresses' second requests; the busy /24, which asked most,
  // comes after the busy /64.
  EXPECT_LE(at("quiet-v4"), 2);
  EXPECT_LE(at("quiet-v6"), 2);
  for (int a = 1; a <= 4; ++a) EXPECT_LT(at("quiet-in-busy"), at("v4-" + std::to_string(a) + "1")) << a;
  for (int a = 1; a <= 3; ++a) EXPECT_LT(at("v6-" + std::to_string(a)), at("v4-41")) << a;
}

TEST(PasswordHasher, AFullQueueRefusesTheBusiestAndTakesAQuietBlock) {
  passwordHasher hasher = passwordHasher::start({.perRequester = 2, .total = 8, .workers = 1});
  const auto salt = bytes("0123456789abcdef");
  std::vector<pendingDerivation> busy;
  bool shown = false;
  // The worker may free a place at any moment: each round tops the queue up
  // from the busy /64 first.
  for (int round = 0; round < 20 && !shown; ++round) {
    for (int a = 1;; ++a) {
      auto p = hasher.submit("pw", salt, "2001:db8::" + std::to_string(round * 1000 + a));
      if (!p) break;  // full, and this fresh address of the block ranks no lower than its queued neighbours
      busy.push_back(*p);
    }
    // The block's busiest address is refused outright.
    const bool refusedBusy = hasher.fullFor("2001:db8::" + std::to_string(round * 1000 + 1));
    auto quiet = hasher.submit("pw", salt, "192.0.2." + std::to_string(round + 1));
    ASSERT_TRUE(quiet) << round;
    const auto displaced = std::count_if(busy.begin(), busy.end(), [](const pendingDerivation& p) {
      const auto answer = p.done.tryGet();
      return answer && !*answer && answer->error() == passwordQueueFull();
    });
    shown = refusedBusy && displaced == 1;
    if (!shown) (void)quiet->done.get();
    std::erase_if(busy, [](const pendingDerivation& p) { return p.done.tryGet().has_value(); });
  }
  EXPECT_TRUE(shown);
  hasher.stop();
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
