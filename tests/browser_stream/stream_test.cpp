#include "browser_stream/stream.hpp"

#include "browser_stream/stream_protocol.hpp"
#include "browser_stream/stream_registry.hpp"
#include "task/clock.hpp"
#include "task/service_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct fakeSocket final : webSocketHandle {
  std::mutex mu;
  bool droppedAtOnce = false;
  std::uint16_t code = 0;
  std::string reason;
  void closeNow() override {
    std::lock_guard g(mu);
    droppedAtOnce = true;
  }
  void closeWith(std::uint16_t c, std::string r) override {
    std::lock_guard g(mu);
    if (code == 0) {
      code = c;
      reason = std::move(r);
    }
  }
  std::uint16_t closedWith() {
    std::lock_guard g(mu);
    return code;
  }
};

struct fakePipe final : closableConn {
  std::atomic<bool> closed{false};
  void close() override { closed = true; }
};

// Waits (bounded) until `done` holds.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

std::vector<std::uint8_t> bytesOf(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

const std::string streamID(36, 'a');

struct streamFixture : ::testing::Test {
  manualClock clock;
  std::shared_ptr<browserStreamRegistry> registry = std::make_shared<browserStreamRegistry>(clock, 120s);
  std::shared_ptr<fakePipe> pipe = std::make_shared<fakePipe>();
  std::shared_ptr<browserStream> stream =
      std::make_shared<browserStream>(registry, nullptr, streamID, 7, false, pipe, "1.2.3.4");

  void SetUp() override {
    registry->submit([s = stream](browserStreamMap& m) { m[s->id] = s; });
  }
  std::shared_ptr<fakeSocket> attached(std::uint64_t r = 0) {
    auto sock = std::make_shared<fakeSocket>();
    const auto out = stream->attach(sock, r, {}, {}, "1.2.3.4");
    EXPECT_EQ(out.what, browserStream::attachOutcome::attached);
    return sock;
  }
  bool registered() {
    bool found = false;
    registry->submit([&](browserStreamMap& m) { found = m.contains(streamID); });
    return found;
  }
};

TEST_F(streamFixture, TheSenderAcknowledgesFirstThenSendsOutputInFramesOf32KiB) {
  auto sock = attached();
  ASSERT_TRUE(stream->appendOutput(bytesOf(40000)));
  browserStream::sendCursor cursor;
  auto step = stream->nextSend(sock.get(), cursor, false);
  ASSERT_EQ(step.what, browserStream::sendStep::acknowledge);
  EXPECT_EQ(step.acknowledgement, R"({"received":"0"})");
  step = stream->nextSend(sock.get(), cursor, false);
  ASSERT_EQ(step.what, browserStream::sendStep::frame);
  EXPECT_EQ(step.data.size(), streamFrameHeader + streamFramePayload);
  EXPECT_EQ(streamFramePosition(step.data), 0u);
  step = stream->nextSend(sock.get(), cursor, false);
  ASSERT_EQ(step.what, browserStream::sendStep::frame);
  EXPECT_EQ(streamFramePosition(step.data), streamFramePayload);
  EXPECT_EQ(step.data.size(), streamFrameHeader + 40000 - streamFramePayload);
  EXPECT_EQ(step.data[8], static_cast<std::uint8_t>(streamFramePayload));  // byte 32768 of the output
  step = stream->nextSend(sock.get(), cursor, false);
  EXPECT_EQ(step.what, browserStream::sendStep::wait);
  // The ticker brings an acknowledgement even with nothing new.
  step = stream->nextSend(sock.get(), cursor, true);
  EXPECT_EQ(step.what, browserStream::sendStep::acknowledge);
  // Another socket's sender ends.
  fakeSocket other;
  EXPECT_EQ(stream->nextSend(&other, cursor, false).what, browserStream::sendStep::end);
}

TEST_F(streamFixture, AcknowledgementsReleaseTheFrontAndAResumeSendsFromTheBrowsersCount) {
  auto first = attached();
  stream->appendOutput(bytesOf(100));
  stream->appendOutput(bytesOf(100, 100));
  EXPECT_FALSE(stream->acknowledge(first.get(), 201));  // beyond the end
  EXPECT_FALSE(stream->acknowledge(first.get(), std::nullopt));
  ASSERT_TRUE(stream->acknowledge(first.get(), 150));
  EXPECT_EQ(stream->acknowledged(), 150u);
  EXPECT_EQ(stream->outputSize(), 50u);
  EXPECT_FALSE(stream->acknowledge(first.get(), 149));  // behind what was acknowledged
  // A new socket resumes at 160: the old one is handed back to be dropped.
  auto second = std::make_shared<fakeSocket>();
  auto out = stream->attach(second, 160, {}, {}, "5.6.7.8");
  ASSERT_EQ(out.what, browserStream::attachOutcome::attached);
  EXPECT_EQ(out.previous, first);
  EXPECT_EQ(stream->ip(), "5.6.7.8");
  EXPECT_FALSE(stream->acknowledge(first.get(), 170));  // no longer current
  browserStream::sendCursor cursor;
  cursor.position = 160;
  ASSERT_EQ(stream->nextSend(second.get(), cursor, false).what, browserStream::sendStep::acknowledge);
  const auto step = stream->nextSend(second.get(), cursor, false);
  ASSERT_EQ(step.what, browserStream::sendStep::frame);
  EXPECT_EQ(streamFramePosition(step.data), 160u);
  EXPECT_EQ(step.data.size(), 8u + 40u);
  EXPECT_EQ(step.data[8], 160);
  // Resuming at the very end is fine; one byte beyond is not.
  EXPECT_EQ(stream->attach(std::make_shared<fakeSocket>(), 200, {}, {}, "").what,
            browserStream::attachOutcome::attached);
  EXPECT_EQ(stream->attach(std::make_shared<fakeSocket>(), 201, {}, {}, "").what,
            browserStream::attachOutcome::badOffset);
}

TEST_F(streamFixture, BrowserFramesDeliverOnlyWhatIsNew) {
  auto sock = attached();
  const auto frame = [](std::uint64_t pos, std::size_t n) { return streamFrame(pos, std::vector<std::uint8_t>(n, 1)); };
  auto plan = stream->planReceive(sock.get(), frame(0, 10));
  ASSERT_EQ(plan.what, browserStream::receivePlan::deliver);
  EXPECT_EQ(plan.skip, 0u);
  stream->finishReceive(10);
  plan = stream->planReceive(sock.get(), frame(4, 10));  // overlaps: the last 4 are new
  ASSERT_EQ(plan.what, browserStream::receivePlan::deliver);
  EXPECT_EQ(plan.skip, 6u);
  EXPECT_EQ(stream->planReceive(sock.get(), frame(2, 8)).what, browserStream::receivePlan::ignore);
  EXPECT_EQ(stream->planReceive(sock.get(), frame(11, 1)).what, browserStream::receivePlan::refuse);  // a gap
  const std::vector<std::uint8_t> shortFrame(7);
  EXPECT_EQ(stream->planReceive(sock.get(), shortFrame).what, browserStream::receivePlan::refuse);
  fakeSocket other;
  EXPECT_EQ(stream->planReceive(&other, frame(10, 1)).what, browserStream::receivePlan::refuse);
}

TEST_F(streamFixture, OutputBeyondEightMiBClosesTheStreamWithItsSocket) {
  auto sock = attached();
  const auto chunk = bytesOf(streamFramePayload);
  for (std::size_t i = 0; i < streamOutputLimit / streamFramePayload; ++i) ASSERT_TRUE(stream->appendOutput(chunk));
  EXPECT_EQ(stream->outputSize(), streamOutputLimit);
  const std::vector<std::uint8_t> one{1};
  EXPECT_FALSE(stream->appendOutput(one));
  EXPECT_TRUE(stream->closed());
  EXPECT_TRUE(pipe->closed);
  EXPECT_EQ(sock->closedWith(), 1000);
  EXPECT_EQ(sock->reason, "Game connection ended");
  EXPECT_FALSE(registered());
}

TEST_F(streamFixture, ADetachedStreamExpiresAfter120SecondsUnlessASocketComesBack) {
  // Each registry command is a barrier: expiries that are due run before it.
  auto sock = attached();
  stream->detach(sock.get());
  EXPECT_TRUE(stream->expiryArmed());
  clock.advance(60s);
  auto back = attached();
  EXPECT_FALSE(stream->expiryArmed());
  clock.advance(120s);
  EXPECT_TRUE(registered());
  EXPECT_FALSE(stream->closed());
  // Detached again, for good this time.
  stream->detach(back.get());
  EXPECT_TRUE(registered());
  clock.advance(119s);
  EXPECT_TRUE(registered());
  EXPECT_FALSE(stream->closed());
  clock.advance(1s);
  EXPECT_FALSE(registered());
  EXPECT_TRUE(stream->closed());
  EXPECT_TRUE(pipe->closed);
}

TEST_F(streamFixture, AStreamRefusedAtItsFirstAttachStillExpires) {
  auto sock = std::make_shared<fakeSocket>();
  const auto out = stream->attach(
      sock, 0, [] { return error("Game access is banned."); }, {}, "");
  ASSERT_EQ(out.what, browserStream::attachOutcome::refused);
  EXPECT_EQ(out.reason, "Game access is banned.");
  EXPECT_TRUE(stream->expiryArmed());
  EXPECT_TRUE(registered());
  clock.advance(120s);
  EXPECT_FALSE(registered());
  EXPECT_TRUE(stream->closed());
}

TEST_F(streamFixture, AStopCodeReplacesEveryLaterCloseAndRefusesAResume) {
  auto sock = attached();
  stream->setStopCode(streamTakenOver);
  stream->closeSocket(sock, 1002, "Invalid stream data");
  EXPECT_EQ(sock->closedWith(), 4001);
  EXPECT_EQ(sock->reason, "Character connected elsewhere");
  EXPECT_EQ(stream->attach(std::make_shared<fakeSocket>(), 0, {}, {}, "").what,
            browserStream::attachOutcome::badOffset);
  auto other = std::make_shared<fakeSocket>();
  stream->setStopCode(streamEndedByAdministrator);
  stream->closeSocket(other, 1000, "Game connection ended");
  EXPECT_EQ(other->closedWith(), 4003);
  EXPECT_EQ(other->reason, "An administrator ended this session");
}

TEST_F(streamFixture, StopClosesTheStreamOnATaskOfItsOwnFromInsideACommand) {
  auto tasks = newServiceTasks();
  auto s = std::make_shared<browserStream>(registry, tasks, std::string(36, 'b'), 9, true, pipe, "");
  auto sock = std::make_shared<fakeSocket>();
  ASSERT_EQ(s->attach(sock, 0, {}, {}, "").what, browserStream::attachOutcome::attached);
  registry->submit([s](browserStreamMap& m) {
    m[s->id] = s;
    s->stop(streamEndedByAdministrator);
  });
  ASSERT_TRUE(eventually([&] { return sock->closedWith() != 0; }));
  EXPECT_EQ(sock->closedWith(), 4003);
  EXPECT_TRUE(pipe->closed);
  // The close task leaves the service registry once it is done.
  tasks->stopping().close();
  EXPECT_TRUE(tasks->done().waitUntil(std::chrono::steady_clock::now() + 10s));
}

TEST_F(streamFixture, RemovalSparesANewerStreamUnderTheSameID) {
  auto newer = std::make_shared<browserStream>(registry, nullptr, streamID, 7, false, std::make_shared<fakePipe>(), "");
  registry->submit([newer](browserStreamMap& m) { m[newer->id] = newer; });
  stream->close();
  EXPECT_TRUE(registered());
}

TEST(BrowserStreamRegistry, AStoppedRegistryRunsNoCommandAndNobodyBlocks) {
  auto registry = std::make_shared<browserStreamRegistry>();
  bool ran = false;
  EXPECT_TRUE(registry->submit([&](browserStreamMap&) { ran = true; }));
  EXPECT_TRUE(ran);
  registry->stop();
  EXPECT_TRUE(registry->done().closed());
  ran = false;
  EXPECT_FALSE(registry->submit([&](browserStreamMap&) { ran = true; }));
  EXPECT_FALSE(ran);
  auto pipe = std::make_shared<fakePipe>();
  auto s = std::make_shared<browserStream>(registry, nullptr, streamID, 1, false, pipe, "");
  auto sock = std::make_shared<fakeSocket>();
  s->attach(sock, 0, {}, {}, "");
  s->detach(sock.get());  // arming an expiry does nothing now
  s->close();             // and neither does the removal
  EXPECT_TRUE(s->closed());
}

}  // namespace
}  // namespace qv
