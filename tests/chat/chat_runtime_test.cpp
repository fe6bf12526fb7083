// The chat runtime: requests and publications through the mailbox, the
// order they run in, the stop, and the buddy lists it starts with.
#include "chat/chat_runtime.hpp"

#include "chat/chat_state.hpp"
#include "database/world_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qv {
namespace {

// Runs `fn` on the chat task.
class runtimeProbe final : public chatCommand {
 public:
  explicit runtimeProbe(std::function<error(chatState&)> f) : fn(std::move(f)) {}
  error execute(chatState& state) override { return fn(state); }
  std::function<error(chatState&)> fn;
};

// The command is shared, so it lives on in the mailbox after the caller lets go of it. The lambdas
// passed in mostly capture locals by reference, so those locals have to outlive the run.
std::shared_ptr<chatCommand> probe(std::function<error(chatState&)> fn) {
  return std::make_shared<runtimeProbe>(std::move(fn));
}

std::shared_ptr<chatRuntime> emptyRuntime() {
  auto rt = newChatRuntime(nullptr, databaseWriter(), {});
  EXPECT_TRUE(rt) << rt.error().message();
  return rt ? *rt : nullptr;
}

// Even numbers are published and odd ones submitted, so the order is checked across both ways into
// the mailbox and not within each alone.
TEST(ChatRuntime, RequestsAndPublicationsRunInArrivalOrder) {
  auto rt = emptyRuntime();
  std::vector<int> ran;
  for (int i = 0; i < 50; ++i) {
    if (i % 2 == 0) {
      rt->publish(probe([&ran, i](chatState&) {
        ran.push_back(i);
        // This error must not hold up what is queued behind it: the numbers after it still have to
        // run.
        return error("a failed publication is only logged");
      }));
    } else {
      ASSERT_TRUE(rt->submit(probe([&ran, i](chatState&) {
        ran.push_back(i);
        return error{};
      })));
    }
  }
  // The call stands behind the 50 commands, so its return means they have run. Only then can this
  // thread read the vector, which has no lock.
  EXPECT_EQ(rt->call(probe([](chatState&) { return error("the sender gets it"); })).message(), "the sender gets it");
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
}

TEST(ChatRuntime, AStopRunsWhatWasTakenAndRefusesWhatComesLater) {
  auto rt = emptyRuntime();
  qv::signal release, blocking;
  std::atomic<int> ran{0};
  // This command holds the chat task until the release, so what is queued after it is certain to
  // be still waiting when the stop begins.
  ASSERT_TRUE(rt->submit(probe([&](chatState&) {
    blocking.close();
    release.wait();
    return error{};
  })));
  blocking.wait();
  std::vector<reply<error>> queued;
  for (int i = 0; i < 3; ++i) {
    auto r = rt->submit(probe([&](chatState&) {
      ++ran;
      return error{};
    }));
    ASSERT_TRUE(r);
    queued.push_back(*r);
  }
  rt->publish(probe([&](chatState&) {
    ++ran;
    return error{};
  }));
  // The stop gets its own thread, because this one still has to offer the late commands and then
  // release the held one.
  std::thread stopper([&] { rt->stop(); });
  while (!rt->stopping().closed()) std::this_thread::yield();
  // Taken from now on: never run.
  auto late = rt->submit(probe([&](chatState&) {
    ran += 100;
    return error{};
  }));
  rt->publish(probe([&](chatState&) {
    ran += 100;
    return error{};
  }));
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), closedConnection()));
  release.close();
  stopper.join();
  EXPECT_TRUE(rt->done().closed());
  // Three submitted commands and one published make 4. One late command would make it 104, so a
  // wrong run cannot pass for a right one.
  EXPECT_EQ(ran.load(), 4);
  for (auto& r : queued) EXPECT_FALSE(r.get());
  const error after = rt->call(probe([](chatState&) { return error{}; }));
  EXPECT_TRUE(is(after, closedConnection()));
  EXPECT_EQ(after.message(), "use of closed network connection");
}

struct ChatRuntimeStart : worldTest {};

TEST_F(ChatRuntimeStart, BuddyListsAreLoadedIntoThePersons) {
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (5, 'Alice'), (6, 'Bob'), (7, 'Carol')"));
  ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (5), (6), (7)"));
  // A row belongs to the player in its first column: (5, 6) puts Bob on Alice's list only. Empty
  // metadata must still give an entry, unlike Carol, who has no row.
  ASSERT_FALSE(
      db->exec("INSERT INTO buddies (player_id, buddy_id, metadata) VALUES (5, 6, x'01'), (5, 7, x''), "
               "(6, 5, x'00ff')"));
  std::map<std::uint32_t, chatPerson> persons;
  for (std::uint32_t id : {5u, 6u, 7u}) persons[id].id = id;
  auto rt = newChatRuntime(db, databaseWriter(), std::move(persons));
  ASSERT_TRUE(rt) << rt.error().message();
  std::map<std::uint32_t, std::map<std::uint32_t, std::vector<std::uint8_t>>> lists;
  // The lists are copied on the chat task, and this thread reads the copy after the call has
  // returned.
  ASSERT_FALSE((*rt)->call(probe([&](chatState& s) {
    for (const auto& [id, p] : s.people) lists[id] = p.buddies;
    return error{};
  })));
  using meta = std::vector<std::uint8_t>;
  EXPECT_EQ(lists[5], (std::map<std::uint32_t, meta>{{6, meta{1}}, {7, meta{}}}));
  EXPECT_EQ(lists[6], (std::map<std::uint32_t, meta>{{5, meta{0, 0xFF}}}));
  EXPECT_TRUE(lists[7].empty());

  // A list that cannot be read must fail the start, not leave a runtime with empty lists.
  ASSERT_FALSE(db->exec("DROP TABLE buddies"));
  EXPECT_FALSE(newChatRuntime(db, databaseWriter(), {}));
}

}  // namespace
}  // namespace qv
