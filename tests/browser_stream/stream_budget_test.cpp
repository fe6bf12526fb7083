// The process-wide budget of stream output and the caps on live streams.
#include "browser_stream/stream_budget.hpp"

#include "browser_stream/stream.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "browser_stream/stream_registry.hpp"
#include "task/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct quietSocket final : webSocketHandle {
  std::atomic<std::uint16_t> code{0};
  void closeNow() override {}
  void closeWith(std::uint16_t c, std::string) override { code = c; }
};

struct quietPipe final : closableConn {
  std::atomic<bool> closed{false};
  void close() override { closed = true; }
};

// Gives 36 characters that differ in the last one; n from 0 to 25 ends in A to Z, and callers stay
// in that range.
std::string idOf(int n) { return std::string(35, 'a') + static_cast<char>('A' + n); }

struct budgetFixture : ::testing::Test {
  manualClock clock;
  // 1 MiB for all streams together.
  std::shared_ptr<browserStreamRegistry> registry = std::make_shared<browserStreamRegistry>(clock, 120s, 1u << 20);

  std::shared_ptr<browserStream> make(int n, std::uint32_t character = 7, bool chat = false,
                                      const std::string& ip = "1.2.3.4") {
    auto s =
        std::make_shared<browserStream>(registry, nullptr, idOf(n), character, chat, std::make_shared<quietPipe>(), ip);
    // The stream is entered in the map under its id, so the registry holds a reference too and the
    // stream outlives a caller that drops its own, as attach(*make(3)) does.
    registry->submit([s](browserStreamMap& m) { m[s->id] = s; });
    return s;
  }
  static std::shared_ptr<quietSocket> attach(browserStream& s) {
    auto sock = std::make_shared<quietSocket>();
    EXPECT_EQ(s.attach(sock, 0, {}, {}, s.ip()).what, browserStream::attachOutcome::attached);
    return sock;
  }
  // False means that the bytes were not taken because the append closed the stream itself.
  static bool append(browserStream& s, std::size_t n) { return s.appendOutput(std::vector<std::uint8_t>(n, 1)); }
  // n is captured by reference and read right after, so submit must have run the function before
  // it returns.
  std::size_t registered() {
    std::size_t n = 0;
    registry->submit([&](browserStreamMap& m) { n = m.size(); });
    return n;
  }
};

TEST_F(budgetFixture, PastTheBudgetTheStreamsHoldingTheMostCloseFirst) {
  auto big = make(0), middle = make(1), small = make(2);
  auto bigSocket = attach(*big);
  attach(*middle);
  attach(*small);
  ASSERT_TRUE(append(*big, 500'000));
  ASSERT_TRUE(append(*middle, 300'000));
  ASSERT_TRUE(append(*small, 100'000));
  EXPECT_EQ(registry->outputBudget()->total(), 900'000u);
  // The small stream's next 200,000 pass the budget: the largest goes, and
  // its memory leaves the count at once.
  ASSERT_TRUE(append(*small, 200'000));
  // 1,100,000 would be 51,424 too many. Big holds 500,000 against 300,000 for each of the other
  // two, and closing it alone brings the total down to 600,000.
  EXPECT_TRUE(big->closed());
  EXPECT_EQ(big->outputSize(), 0u);
  EXPECT_EQ(bigSocket->code, 1000);
  EXPECT_FALSE(middle->closed());
  EXPECT_FALSE(small->closed());
  EXPECT_EQ(registry->outputBudget()->total(), 600'000u);
  EXPECT_EQ(registered(), 2u);

  // A stream that would hold the most after its append is itself the one
  // that closes; the others keep what they hold.
  ASSERT_FALSE(append(*middle, 600'000));
  // Middle's 300,000 and the 600,000 asked for make 900,000, more than small holds, so middle is
  // the one to go and its append returns false. Small's 300,000 remain.
  EXPECT_TRUE(middle->closed());
  EXPECT_FALSE(small->closed());
  EXPECT_EQ(registry->outputBudget()->total(), 300'000u);

  // Acknowledged output leaves the budget; a closed stream counts nothing.
  auto sock = attach(*make(3));
  auto fresh = make(4);
  auto freshSocket = attach(*fresh);
  ASSERT_TRUE(append(*fresh, 400'000));
  ASSERT_TRUE(fresh->acknowledge(freshSocket.get(), 150'000));
  // 300,000 of small and 400,000 of fresh, less the 150,000 acknowledged through the socket that
  // is attached.
  EXPECT_EQ(registry->outputBudget()->total(), 550'000u);
  small->close();
  EXPECT_EQ(registry->outputBudget()->total(), 250'000u);
  // Big and middle were closed by the budget; small's own close() is not counted.
  EXPECT_EQ(registry->outputBudget()->evictions(), 2u);
}

TEST_F(budgetFixture, AStreamChosenToCloseNeverGrowsAgain) {
  // A budget of its own, apart from the registry's: the streams serve here just to be charged, and
  // the test plays the caller that has to close the victims.
  streamOutputBudget budget(1000, 1u << 30);
  auto a = make(0), b = make(1);
  std::vector<std::shared_ptr<browserStream>> victims;
  ASSERT_TRUE(budget.charge(a.get(), a, 700, victims));
  // 700 + 600 passes 1000, and a holds more, so a is listed and b's charge goes through.
  ASSERT_TRUE(budget.charge(b.get(), b, 600, victims));
  ASSERT_EQ(victims.size(), 1u);
  EXPECT_EQ(victims.front(), a);
  // Before its close comes, the chosen stream's next charge is refused and
  // its acknowledgements change nothing.
  victims.clear();
  EXPECT_FALSE(budget.charge(a.get(), a, 1, victims));
  budget.release(a.get(), 700);
  // a's 700 left the total when it was chosen. Neither the release above nor the leave below may
  // subtract them again, or the total would fall below b's 600.
  EXPECT_EQ(budget.total(), 600u);
  budget.leave(a.get());
  budget.leave(b.get());
  EXPECT_EQ(budget.total(), 0u);
  EXPECT_TRUE(victims.empty());
}

TEST_F(budgetFixture, FreedMemoryIsTrimmedOnlyAfterLargeReleases) {
  // The second number, 1000, is how much must be freed by leaving streams before a trim is due.
  streamOutputBudget budget(1u << 20, 1000);
  auto a = make(0), b = make(1);
  std::vector<std::shared_ptr<browserStream>> victims;
  ASSERT_TRUE(budget.charge(a.get(), a, 600, victims));
  ASSERT_TRUE(budget.charge(b.get(), b, 600, victims));
  budget.release(a.get(), 600);  // acknowledged: the stream reuses it
  EXPECT_FALSE(budget.trimDue());
  budget.leave(b.get());
  // b's leave frees 600. If a's acknowledged 600 counted too, the sum would be 1,200 and a trim
  // would be due already.
  EXPECT_FALSE(budget.trimDue());
  ASSERT_TRUE(budget.charge(a.get(), a, 500, victims));
  budget.leave(a.get());
  // 600 and 500 make 1,100, past the 1000. Asking resets the answer, so the second call is false.
  EXPECT_TRUE(budget.trimDue());
  EXPECT_FALSE(budget.trimDue());
}

TEST_F(budgetFixture, StreamCapsTakeTheOldestUnheldStreamOrRefuse) {
  // At most 2 streams of one character and kind, and at most 3 from one address.
  const streamCaps caps{2, 3};
  struct row {
    std::string name;
    // Streams already there: character, kind, address, held by a socket.
    struct existing {
      std::uint32_t character;
      bool chat;
      std::string ip;
      bool held;
    };
    std::vector<existing> streams;
    std::uint32_t character;
    bool chat;
    std::string ip;
    bool admitted;
    std::string refusal;
    std::vector<int> evicted;  // indices into `streams`
  };
  const std::vector<row> rows = {
      {"room for one more", {{7, false, "1.1.1.1", true}}, 7, false, "1.1.1.1", true, "", {}},
      {"the other kind and another character do not count",
       {{7, true, "1.1.1.1", true}, {7, true, "2.2.2.2", true}, {8, false, "3.3.3.3", true}},
       7,
       false,
       "4.4.4.4",
       true,
       "",
       {}},
      {"identity full: the oldest unheld goes",
       {{7, false, "1.1.1.1", true}, {7, false, "1.1.1.1", false}},
       7,
       false,
       "5.5.5.5",
       true,
       "",
       {1}},
      {"identity full of held streams",
       {{7, false, "1.1.1.1", true}, {7, false, "2.2.2.2", true}},
       7,
       false,
       "1.1.1.1",
       false,
       "Too many streams for this browser",
       {}},
      {"address full: its oldest unheld goes, whoever's",
       {{1, false, "9.9.9.9", false}, {2, false, "9.9.9.9", false}, {3, true, "9.9.9.9", true}},
       4,
       false,
       "9.9.9.9",
       true,
       "",
       {0}},
      {"address full of held streams",
       {{1, false, "9.9.9.9", true}, {2, false, "9.9.9.9", true}, {3, true, "9.9.9.9", true}},
       4,
       false,
       "9.9.9.9",
       false,
       "Too many streams from this address",
       {}},
      {"one eviction frees both the identity and the address",
       {{7, false, "9.9.9.9", false}, {7, false, "9.9.9.9", true}, {3, true, "9.9.9.9", true}},
       7,
       false,
       "9.9.9.9",
       true,
       "",
       {0}},
      {"both full: one of each goes",
       {{7, false, "1.1.1.1", false},
        {7, false, "2.2.2.2", true},
        {1, true, "9.9.9.9", false},
        {2, true, "9.9.9.9", false},
        {3, true, "9.9.9.9", true}},
       7,
       false,
       "9.9.9.9",
       true,
       "",
       {0, 2}},
      // An IPv6 host holds a whole /64: its addresses share one cap.
      {"addresses of one /64 share the address cap",
       {{1, false, "2001:db8:1:2::a", true}, {2, false, "2001:db8:1:2::b", true}, {3, true, "2001:db8:1:2::c", true}},
       4,
       false,
       "2001:db8:1:2:ffff::d",
       false,
       "Too many streams from this address",
       {}},
      {"another /64 has a cap of its own",
       {{1, false, "2001:db8:1:2::a", true}, {2, false, "2001:db8:1:2::b", true}, {3, true, "2001:db8:1:2::c", true}},
       4,
       false,
       "2001:db8:1:3::a",
       true,
       "",
       {}},
      {"a mapped IPv4 address is that address",
       {{1, false, "::ffff:9.9.9.9", false}, {2, false, "9.9.9.9", true}, {3, true, "9.9.9.9", true}},
       4,
       false,
       "9.9.9.9",
       true,
       "",
       {0}},
      {"each IPv4 address has a cap of its own",
       {{1, false, "9.9.9.8", true}, {2, false, "9.9.9.8", true}, {3, true, "9.9.9.8", true}},
       4,
       false,
       "9.9.9.9",
       true,
       "",
       {}},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    browserStreamMap map;
    std::vector<std::shared_ptr<browserStream>> made;
    for (const auto& e : r.streams) {
      auto s = std::make_shared<browserStream>(registry, nullptr, idOf(n++ % 26), e.character, e.chat,
                                               std::make_shared<quietPipe>(), e.ip);
      auto sock = std::make_shared<quietSocket>();
      ASSERT_EQ(s->attach(sock, 0, {}, {}, e.ip).what, browserStream::attachOutcome::attached);
      // Each stream is attached first, and an unheld one is a stream whose socket has left again.
      if (!e.held) s->detach(sock.get());
      // Ids start again after 26 streams, counted over the whole table; the suffix is the index
      // within the row and keeps the keys of one row distinct.
      map[s->id + std::to_string(made.size())] = s;
      made.push_back(s);
    }
    const streamCapDecision d = admitNewStream(map, r.character, r.chat, r.ip, caps);
    EXPECT_EQ(d.admitted, r.admitted);
    EXPECT_EQ(d.refusal, r.refusal);
    std::vector<std::shared_ptr<browserStream>> expected;
    for (const int i : r.evicted) expected.push_back(made[static_cast<std::size_t>(i)]);
    EXPECT_EQ(d.evicted, expected);
  }
}

}  // namespace
}  // namespace qv
