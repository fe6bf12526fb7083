// The chat task's mailbox under publishers: presence publications from 8
// zone threads while 1,000 chat commands are queued ahead of them (the
// executor is held busy, so the queue only grows), beside bare hand-overs of
// the same count into an unbounded mailbox with 1,000 values queued.
#include "chat/chat_runtime.hpp"
#include "chat/chat_state.hpp"
#include "task/mailbox.hpp"
#include "task/signal.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace qv {
namespace {

constexpr int queuedAhead = 1000;
constexpr int persons = 800;
// Publications per thread and run: the held executor keeps every one.
constexpr benchmark::IterationCount perThread = 50'000;

// Holds the executor until released.
class holdExecutor final : public chatCommand {
 public:
  explicit holdExecutor(qv::signal r) : release(std::move(r)) {}
  error execute(chatState&) override {
    release.wait();
    return {};
  }
  qv::signal release;
};

// A queued command that does next to nothing.
class idleCommand final : public chatCommand {
 public:
  error execute(chatState&) override { return {}; }
};

struct chatBench {
  std::shared_ptr<chatRuntime> rt;
  qv::signal release;
};

chatBench* benchChat = nullptr;

void BM_PresencePublications(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::map<std::uint32_t, chatPerson> people;
    for (std::uint32_t id = 1; id <= persons; ++id)
      people[id] = chatPerson{id, "p" + std::to_string(id), "", true, 0, 0, {}, {}};
    auto rt = newChatRuntime(nullptr, databaseWriter(), std::move(people));
    benchChat = new chatBench{*rt, {}};
    benchChat->rt->publish(std::make_shared<holdExecutor>(benchChat->release));
    for (int i = 0; i < queuedAhead; ++i) benchChat->rt->publish(std::make_shared<idleCommand>());
  }
  const std::string name = "zone" + std::to_string(state.thread_index());
  std::uint32_t player = 1 + static_cast<std::uint32_t>(state.thread_index()) * (persons / 8);
  for (auto _ : state) {
    publishChatPresence(*benchChat->rt, player, name, "", true);
    player = player % persons + 1;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    benchChat->release.close();
    benchChat->rt->stop();
    delete benchChat;
    benchChat = nullptr;
  }
}
BENCHMARK(BM_PresencePublications)->Threads(8)->Iterations(perThread)->UseRealTime();

// The bare channel: the same count of hand-overs of a shared value into an
// unbounded mailbox that nobody drains, 1,000 values queued first.
mailbox<std::shared_ptr<int>>* bareBox = nullptr;

void BM_BareHandOvers(benchmark::State& state) {
  if (state.thread_index() == 0) {
    bareBox = new mailbox<std::shared_ptr<int>>();
    for (int i = 0; i < queuedAhead; ++i) (void)bareBox->send(std::make_shared<int>(i));
  }
  for (auto _ : state) (void)bareBox->send(std::make_shared<int>(1));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    (void)bareBox->close();
    delete bareBox;
    bareBox = nullptr;
  }
}
BENCHMARK(BM_BareHandOvers)->Threads(8)->Iterations(perThread)->UseRealTime();

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
