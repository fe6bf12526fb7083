// The connection output queue and its writer, over a connection that records
// every write call and can hold writes until the test lets them finish.
#include "net/await.hpp"
#include "net/client_output.hpp"
#include "net/client_writer.hpp"
#include "net/fanout_batch.hpp"
#include "net/io_runtime.hpp"
#include "protocol/bytes.hpp"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace qv {
namespace {

namespace asio = boost::asio;

steadyTime outputSoon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

// Records the size and bytes of every write. While held, a write waits (without
// blocking its thread) until released or until the connection is closed.
class recordingConn final : public netConn {
 public:
  explicit recordingConn(bool held = false) : held_(held) {}

  awaitable<result<std::size_t>> read(std::span<std::uint8_t>) override { co_return fail(endOfStream()); }

  awaitable<error> write(std::span<const std::uint8_t> data) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return closedConnection();
      sizes_.push_back(data.size());
      bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    const auto arm = [this](std::function<void()> resume) {
      std::unique_lock lock(mu_);
      if (!held_ || closed_) {
        lock.unlock();
        resume();
        return;
      }
      blocked_.push_back(std::move(resume));
      cv_.notify_all();
    };
    co_await detail::suspendUntil(arm);
    std::lock_guard lock(mu_);
    if (closed_) co_return closedConnection();
    co_return error{};
  }

  void close() override {
    std::vector<std::function<void()>> resumes;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      resumes.swap(blocked_);
      cv_.notify_all();
    }
    for (auto& r : resumes) r();
  }
  netAddress remoteAddress() const override { return {"10.0.0.9", 40000}; }
  netAddress localAddress() const override { return {"127.0.0.1", 7501}; }

  // Waits until a write is held.
  bool waitBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, outputSoon(), [&] { return !blocked_.empty(); });
  }
  // Lets held writes finish; with `hold` false later writes are not held.
  void release(bool hold = false) {
    std::vector<std::function<void()>> resumes;
    {
      std::lock_guard lock(mu_);
      held_ = hold;
      resumes.swap(blocked_);
    }
    for (auto& r : resumes) r();
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  std::vector<std::uint8_t> bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_;
  bool closed_ = false;
  std::vector<std::function<void()>> blocked_;
  std::vector<std::size_t> sizes_;
  std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return v;
}

struct queued {
  netRuntime net{1};
  std::shared_ptr<clientOutput> out = std::make_shared<clientOutput>();
  std::shared_ptr<recordingConn> conn;

  explicit queued(bool held, nanoseconds deadline = clientWriteDeadline) : conn(std::make_shared<recordingConn>(held)) {
    startWriter(out, conn, asio::make_strand(net.context()), deadline);
  }
  // finishWriter for a thread: close the queue and wait for the writer's end.
  bool finish() {
    out->closeWriter();
    return out->writeDone().waitUntil(outputSoon());
  }
};

std::size_t total(const std::vector<std::size_t>& sizes) {
  return std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
}

TEST(ClientOutput, TheLimitAcceptsEightMebibytesExactlyAndCutsOffBeyond) {
  struct row {
    std::size_t extra;
    bool accepted;
  };
  for (const row r : {row{8, true}, row{9, false}}) {
    SCOPED_TRACE(r.extra);
    queued q(true);
    ASSERT_FALSE(q.out->enqueue(*q.conn, pattern(8'388'600)));
    ASSERT_TRUE(q.conn->waitBlocked());  // the writer holds the batch in its first chunk
    EXPECT_EQ(q.out->pendingBytes(), 8'388'600);

    error err = q.out->enqueue(*q.conn, pattern(r.extra));
    if (r.accepted) {
      EXPECT_FALSE(err);
      EXPECT_EQ(q.out->pendingBytes(), 8'388'608);
      q.conn->release();
      ASSERT_TRUE(q.finish());
      EXPECT_EQ(total(q.conn->sizes()), 8'388'608u);
    } else {
      EXPECT_TRUE(is(err, clientOutputFull()));
      EXPECT_EQ(err.message(), "client output queue full");
      EXPECT_EQ(q.out->pendingBytes(), 0);
      EXPECT_TRUE(is(q.out->enqueue(*q.conn, pattern(1)), closedConnection()));
      q.conn->release(true);
      ASSERT_TRUE(q.out->writeDone().waitUntil(outputSoon()));  // ends by itself
      EXPECT_EQ(q.conn->sizes(), std::vector<std::size_t>{32'768});
    }
    EXPECT_TRUE(q.conn->closed());
  }
}

TEST(ClientOutput, ABatchIsWrittenInChunksOfAtMost32KiB) {
  queued q(false);
  ASSERT_FALSE(q.out->enqueue(*q.conn, pattern(100'000)));
  ASSERT_TRUE(q.finish());
  EXPECT_EQ(q.conn->sizes(), (std::vector<std::size_t>{32'768, 32'768, 32'768, 1'696}));
  EXPECT_EQ(q.conn->bytes(), pattern(100'000));
  EXPECT_EQ(q.out->pendingBytes(), 0);
}

TEST(ClientOutput, SendsWhileTheWriterIsBusyBecomeOneBatchAndFinishWritesThemAll) {
  queued q(true);
  std::vector<std::uint8_t> expected = pattern(100);
  ASSERT_FALSE(q.out->enqueue(*q.conn, expected));
  ASSERT_TRUE(q.conn->waitBlocked());
  for (std::uint8_t i = 1; i <= 5; ++i) {
    const auto part = pattern(1000, i);
    ASSERT_FALSE(q.out->enqueue(*q.conn, part));
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(q.out->pendingBytes(), 5'100);
  q.conn->release();
  ASSERT_TRUE(q.finish());
  EXPECT_EQ(q.conn->sizes(), (std::vector<std::size_t>{100, 5'000}));
  EXPECT_EQ(q.conn->bytes(), expected);
  EXPECT_TRUE(q.conn->closed());
  EXPECT_TRUE(is(q.out->enqueue(*q.conn, pattern(4)), closedConnection()));
}

TEST(ClientOutput, ADisconnectDuringABlockedWriteSendsNoFurtherChunk) {
  queued q(true);
  ASSERT_FALSE(q.out->enqueue(*q.conn, pattern(100'000)));
  ASSERT_TRUE(q.conn->waitBlocked());
  q.out->disconnect(*q.conn);
  EXPECT_EQ(q.out->pendingBytes(), 0);
  EXPECT_FALSE(q.conn->closed());  // the writer closes it once its write returns
  q.conn->release(true);
  ASSERT_TRUE(q.out->writeDone().waitUntil(outputSoon()));
  EXPECT_TRUE(q.conn->closed());
  EXPECT_EQ(q.conn->sizes(), std::vector<std::size_t>{32'768});
}

TEST(ClientOutput, AWriteThatPassesItsDeadlineEndsTheWriter) {
  // The held write never finishes by itself: only the deadline's close ends it.
  queued q(true, std::chrono::milliseconds(20));
  ASSERT_FALSE(q.out->enqueue(*q.conn, pattern(40'000)));
  ASSERT_TRUE(q.out->writeDone().waitUntil(outputSoon()));
  EXPECT_TRUE(q.conn->closed());
  EXPECT_EQ(q.conn->sizes(), std::vector<std::size_t>{32'768});
  EXPECT_EQ(q.out->pendingBytes(), 0);
}

TEST(ClientOutput, TheReceiverIsStampedIntoTheCopyOnly) {
  const std::vector<std::uint8_t> packet = pattern(40);
  for (const bool withWriter : {false, true}) {
    SCOPED_TRACE(withWriter);
    auto conn = std::make_shared<recordingConn>();
    auto out = std::make_shared<clientOutput>();
    netRuntime net(1);
    if (withWriter) startWriter(out, conn, asio::make_strand(net.context()));
    ASSERT_FALSE(out->enqueueStamped(*conn, packet, 0x01020304));
    ASSERT_FALSE(out->enqueueStamped(*conn, packet, 77));
    if (withWriter) {
      out->closeWriter();
      ASSERT_TRUE(out->writeDone().waitUntil(outputSoon()));
    }
    const auto written = conn->bytes();
    ASSERT_EQ(written.size(), 80u);
    EXPECT_EQ(getU32(written, 12), 0x01020304u);
    EXPECT_EQ(getU32(written, 52), 77u);
    auto expected = packet;
    putU32(expected, 12, 0x01020304);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin()));
    EXPECT_EQ(packet, pattern(40));
  }
}

// Several packets in one append: each stamped; a packet too short to stamp,
// or one past the limit, ends the append, and what came before it stays. The
// same when the packets lie one after another in one buffer (a packed first
// picture), which goes in as one run.
TEST(ClientOutput, ManyPacketsAreStampedInOneAppendAndARefusedOneEndsIt) {
  // How the packets are given: each its own buffer, views into one buffer,
  // or that buffer handed over (it becomes the queue when the queue is empty).
  enum form { separate, packed, handedOver };
  struct row {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t queuedBefore;  // bytes already waiting in the writer's held chunk
    std::size_t keptPackets;   // the packets written, in order
    bool full;                 // the append cut the connection off
    bool shortPacket;
    form given = separate;
    std::size_t waiting = 0;  // bytes queued behind the held chunk, not yet taken
  };
  const row rows[] = {
      {"all fit", {40, 16, 64}, 0, 3, false, false},
      {"a short packet ends it", {40, 15, 64}, 0, 1, false, true},
      {"past the limit ends it", {40, 64}, 8'388'600, 0, true, false},
      {"packed, all fit", {40, 16, 64, 36}, 0, 4, false, false, packed},
      {"packed, a short packet inside the run ends it", {40, 16, 15, 64}, 0, 2, false, true, packed},
      {"packed, past the limit ends it", {40, 64}, 8'388'600, 0, true, false, packed},
      {"handed over, all fit", {40, 16, 64, 36}, 0, 4, false, false, handedOver},
      {"handed over while the writer holds earlier bytes", {40, 16}, 100, 2, false, false, handedOver},
      {"handed over behind bytes still queued", {40, 16, 64}, 100, 3, false, false, handedOver, 20},
      {"handed over, a short packet inside the run ends it", {40, 16, 15, 64}, 0, 2, false, true, handedOver},
      {"handed over, past the limit ends it", {40, 64}, 8'388'600, 0, true, false, handedOver},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    queued q(r.queuedBefore != 0);
    std::vector<std::uint8_t> before;
    if (r.queuedBefore != 0) {
      before = pattern(r.queuedBefore);
      ASSERT_FALSE(q.out->enqueue(*q.conn, before));
      ASSERT_TRUE(q.conn->waitBlocked());
    }
    if (r.waiting != 0) {
      const auto waiting = pattern(r.waiting, 99);
      ASSERT_FALSE(q.out->enqueue(*q.conn, waiting));
      before.insert(before.end(), waiting.begin(), waiting.end());
    }
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t i = 0; i < r.sizes.size(); ++i)
      packets.push_back(pattern(r.sizes[i], static_cast<std::uint8_t>(i)));
    std::vector<std::uint8_t> together;
    std::vector<std::size_t> starts;
    for (const auto& p : packets) {
      starts.push_back(together.size());
      together.insert(together.end(), p.begin(), p.end());
    }
    std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
    if (r.given == packed) {
      for (std::size_t i = 0; i < packets.size(); ++i) {
        spans[i] = std::span<const std::uint8_t>(together).subspan(starts[i], packets[i].size());
      }
    }
    const error err = r.given == handedOver ? q.out->enqueueStampedRun(*q.conn, std::move(together), starts, 0x0A0B0C0D)
                                            : q.out->enqueueStampedAll(*q.conn, spans, 0x0A0B0C0D);
    EXPECT_EQ(is(err, clientOutputFull()), r.full);
    EXPECT_EQ(!err.ok() && !r.full, r.shortPacket);
    if (r.full) {
      q.conn->release(true);
      ASSERT_TRUE(q.out->writeDone().waitUntil(outputSoon()));
      continue;
    }
    q.conn->release();
    ASSERT_TRUE(q.finish());
    std::vector<std::uint8_t> expected = before;
    for (std::size_t i = 0; i < r.keptPackets; ++i) {
      auto p = packets[i];
      putU32(p, 12, 0x0A0B0C0D);
      expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_EQ(q.conn->bytes(), expected);
    EXPECT_EQ(q.out->pendingBytes(), 0);
  }
}

TEST(ClientOutput, DeferredWakesOfManyWritersOnTwoContextsEachWriteTheirBytes) {
  // More writers than one bulk post takes, on two contexts, and one woken
  // alone on its context: every writer sends what was queued for it, without
  // a close to push it out.
  netRuntime first(2), second(1);
  struct one {
    std::shared_ptr<clientOutput> out = std::make_shared<clientOutput>();
    std::shared_ptr<recordingConn> conn = std::make_shared<recordingConn>();
  };
  std::vector<one> writers(deferredWakes::wakesPerPost * 2 + 10);
  for (std::size_t i = 0; i < writers.size(); ++i) {
    netRuntime& net = i + 1 == writers.size() ? second : first;
    startWriter(writers[i].out, writers[i].conn, asio::make_strand(net.context()));
  }
  const auto wrote = [&](std::size_t bytes) {
    const auto until = outputSoon();
    for (const one& w : writers) {
      while (w.conn->bytes().size() < bytes) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  };
  // Twice: the second round finds every writer parked after its first write.
  for (std::size_t round = 1; round <= 2; ++round) {
    {
      const deferredWakes wakes;
      for (std::size_t i = 0; i < writers.size(); ++i) {
        ASSERT_FALSE(writers[i].out->enqueue(*writers[i].conn, pattern(10, static_cast<std::uint8_t>(i + round))));
      }
    }
    ASSERT_TRUE(wrote(10 * round)) << round;
  }
  for (std::size_t i = 0; i < writers.size(); ++i) {
    auto expected = pattern(10, static_cast<std::uint8_t>(i + 1));
    const auto more = pattern(10, static_cast<std::uint8_t>(i + 2));
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(writers[i].conn->bytes(), expected) << i;
    writers[i].out->closeWriter();
    ASSERT_TRUE(writers[i].out->writeDone().waitUntil(outputSoon()));
  }
}

TEST(ClientOutput, WithoutAWriterSendsAreWrittenAtOnceAndDisconnectCloses) {
  auto conn = std::make_shared<recordingConn>();
  clientOutput out;
  ASSERT_FALSE(out.enqueue(*conn, pattern(70'000)));
  EXPECT_EQ(conn->sizes(), std::vector<std::size_t>{70'000});  // one direct write
  out.disconnect(*conn);
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(is(out.enqueue(*conn, pattern(4)), closedConnection()));
}

// A message of `n` bytes (at least 16) whose bytes 12..15 a stamp replaces.
std::vector<std::uint8_t> message(std::size_t n, std::uint8_t seed) { return pattern(n, seed); }

std::vector<std::uint8_t> stamped(std::vector<std::uint8_t> m, std::uint32_t receiver) {
  putU32(m, 12, receiver);
  return m;
}

// A batch of messages, each for the slots given (and translated when `later`
// bytes are given).
struct batchOf {
  std::shared_ptr<fanoutBatch> batch = std::make_shared<fanoutBatch>();
  void add(const std::vector<std::uint8_t>& plain, std::vector<std::uint32_t> slots,
           const std::vector<std::uint8_t>& later = {}) {
    fanoutBatch::message m;
    m.plain = batch->keep(plain);
    m.later = batch->keep(later);
    if (slots.size() == 1) {
      m.single = slots[0];
    } else {
      std::vector<std::uint64_t> words;
      for (std::uint32_t s : slots) {
        if (words.size() <= s / 64) words.resize(s / 64 + 1);
        words[s / 64] |= std::uint64_t{1} << (s % 64);
      }
      m.words = batch->keep(words);
    }
    batch->append(m);
  }
  // With its bytes counted, as a zone counts them.
  fanoutReference ref(std::uint32_t from, std::uint32_t to, std::uint32_t slot, std::uint32_t receiver,
                      bool later = false) const {
    fanoutReference r{.batch = batch, .from = from, .to = to, .slot = slot, .receiver = receiver, .later = later};
    std::vector<std::uint8_t> copy;
    r.bytes = copyReferenced(r, copy);
    return r;
  }
};

TEST(ClientOutput, ReferencesAreCopiedStampedInTheirPlacesAmongQueuedBytes) {
  // One client (slot 70, id 7) among others; its writer copies the messages
  // meant for it, in their places between the bytes queued directly, with
  // the translation when it takes the later layout.
  const auto m0 = message(40, 1), m1 = message(32, 2), m2 = message(20, 3), m3 = message(24, 4);
  const auto t1 = message(36, 9);
  batchOf b;
  b.add(m0, {70, 3});
  b.add(m1, {3, 70, 130}, t1);
  b.add(m2, {3});  // not for it
  b.add(m3, {70});
  const auto d1 = message(18, 5), d2 = message(16, 6);
  struct row {
    const char* name;
    bool writer;
    bool later;
  };
  for (const row r : {row{"writer, classic", true, false}, row{"writer, later layout", true, true},
                      row{"no writer yet", false, false}}) {
    SCOPED_TRACE(r.name);
    auto conn = std::make_shared<recordingConn>(r.writer);
    netRuntime net{1};
    auto out = std::make_shared<clientOutput>();
    if (r.writer) startWriter(out, conn, asio::make_strand(net.context()), clientWriteDeadline);
    ASSERT_FALSE(out->enqueueReference(*conn, b.ref(0, 2, 70, 7, r.later)));
    ASSERT_FALSE(out->enqueueStamped(*conn, d1, 7));
    ASSERT_FALSE(out->enqueueReference(*conn, b.ref(2, 4, 70, 7, r.later)));
    ASSERT_FALSE(out->enqueue(*conn, d2));
    std::vector<std::uint8_t> expected;
    for (const auto& p : {stamped(m0, 7), stamped(r.later ? t1 : m1, 7), stamped(d1, 7), stamped(m3, 7), d2})
      expected.insert(expected.end(), p.begin(), p.end());
    if (r.writer) {
      conn->release();
      out->closeWriter();
      ASSERT_TRUE(out->writeDone().waitUntil(outputSoon()));
    }
    EXPECT_EQ(conn->bytes(), expected);
    EXPECT_EQ(b.batch.use_count(), 1) << "the queue keeps no batch it has copied";
  }
}

TEST(ClientOutput, ReferencedBytesCountAgainstTheLimitWhenTheReferenceIsQueued) {
  // While the writer is busy the queue gets bytes and then a reference: 8 MiB
  // exactly is accepted and written; one byte more is refused there and then,
  // and the queue is discarded without copying a byte of the batch.
  struct row {
    std::size_t message;
    bool accepted;
  };
  for (const row r : {row{16, true}, row{17, false}}) {
    SCOPED_TRACE(r.message);
    queued q(true);
    ASSERT_FALSE(q.out->enqueue(*q.conn, pattern(16)));
    ASSERT_TRUE(q.conn->waitBlocked());
    ASSERT_FALSE(q.out->enqueue(*q.conn, pattern(8'388'592 - 16)));
    batchOf b;
    b.add(message(r.message, 1), {0});
    const error err = q.out->enqueueReference(*q.conn, b.ref(0, 1, 0, 9));
    EXPECT_EQ(is(err, clientOutputFull()), !r.accepted);
    EXPECT_EQ(q.out->pendingBytes(), r.accepted ? 16 + 8'388'592 : 0);
    EXPECT_EQ(b.batch.use_count(), r.accepted ? 2 : 1);
    q.conn->release();
    if (r.accepted) {
      ASSERT_TRUE(q.finish());
      EXPECT_EQ(total(q.conn->sizes()), 16u + 8'388'592u);
    } else {
      ASSERT_TRUE(q.out->writeDone().waitUntil(outputSoon()));  // ends by itself
      EXPECT_EQ(total(q.conn->sizes()), 16u);
      EXPECT_TRUE(is(q.out->enqueueReference(*q.conn, b.ref(0, 1, 0, 9)), closedConnection()));
    }
    EXPECT_EQ(q.out->pendingBytes(), 0);
    EXPECT_TRUE(q.conn->closed());
  }
}

TEST(ClientOutput, ADisconnectDropsTheReferencesItHeld) {
  queued q(true);
  ASSERT_FALSE(q.out->enqueue(*q.conn, pattern(100)));
  ASSERT_TRUE(q.conn->waitBlocked());
  batchOf b;
  b.add(message(30, 1), {0, 1});
  ASSERT_FALSE(q.out->enqueueReference(*q.conn, b.ref(0, 1, 1, 4)));
  EXPECT_EQ(b.batch.use_count(), 2);
  q.out->disconnect(*q.conn);
  EXPECT_EQ(b.batch.use_count(), 1);
  EXPECT_TRUE(is(q.out->enqueueReference(*q.conn, b.ref(0, 1, 1, 4)), closedConnection()));
  q.conn->release(true);
  ASSERT_TRUE(q.out->writeDone().waitUntil(outputSoon()));
  EXPECT_EQ(q.conn->sizes(), std::vector<std::size_t>{100});
}

TEST(ClientOutput, AWriterHeldInAWriteKeepsAFewBatchesAliveAndTakesItsShareOfTheRestAsCopies) {
  // A slow reader's writer is held in a write while the zone hands it a
  // small share of many large batches, with direct packets between them (and
  // a second reference into the same batch now and then): the queue keeps
  // only the first few batches, and the bytes written are the same, in order.
  queued q(true);
  const auto first = pattern(100);
  ASSERT_FALSE(q.out->enqueue(*q.conn, first));
  ASSERT_TRUE(q.conn->waitBlocked());
  std::vector<std::uint8_t> want(first);
  const auto expect = [&want](const std::vector<std::uint8_t>& p) { want.insert(want.end(), p.begin(), p.end()); };
  constexpr std::size_t count = 3 * clientHeldBatches + 2;
  std::vector<batchOf> batches(count);
  for (std::size_t i = 0; i < count; ++i) {
    batchOf& b = batches[i];
    const auto mine = message(20 + i, static_cast<std::uint8_t>(i)), other = message(4000, 7);
    b.add(other, {5});
    b.add(mine, {2, 5});
    ASSERT_FALSE(q.out->enqueueReference(*q.conn, b.ref(0, 2, 2, 9)));
    expect(stamped(mine, 9));
    const auto direct = message(16, static_cast<std::uint8_t>(100 + i));
    ASSERT_FALSE(q.out->enqueueStamped(*q.conn, direct, 9));
    expect(stamped(direct, 9));
    if (i % 3 == 0) {
      const auto more = message(24, static_cast<std::uint8_t>(200 + i));
      b.add(more, {2});
      ASSERT_FALSE(q.out->enqueueReference(*q.conn, b.ref(2, 3, 2, 9)));
      expect(stamped(more, 9));
    }
  }
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(batches[i].batch.use_count() > 1, i < clientHeldBatches) << i;
  EXPECT_EQ(q.out->pendingBytes(), std::int64_t(want.size()));
  q.conn->release();
  ASSERT_TRUE(q.finish());
  EXPECT_EQ(q.conn->bytes(), want);
  for (const batchOf& b : batches) EXPECT_EQ(b.batch.use_count(), 1);
}

TEST(ClientOutput, AZoneAppendsToItsBatchWhileTheWriterCopiesWhatWasReferenced) {
  // A zone thread appends to one batch and hands references (and direct
  // packets) to a queue whose writer copies on a network thread while the
  // zone goes on appending: every byte arrives once, in order (a thread
  // sanitizer build also reports any access both make unordered).
  queued q(false);
  auto batch = std::make_shared<fanoutBatch>();
  std::vector<std::uint8_t> want;  // slot 0 gets all but every third message
  std::thread zone([&] {
    std::uint32_t from = 0;
    std::size_t counted = 0;  // slot 0's bytes since its last reference
    for (int i = 0; i < 3000; ++i) {
      if (batch->full()) break;
      const auto m = message(16 + static_cast<std::size_t>(i % 50), static_cast<std::uint8_t>(i));
      fanoutBatch::message entry;
      entry.plain = batch->keep(m);
      const std::uint64_t words[] = {i % 3 == 0 ? 0b10u : 0b11u};
      entry.words = batch->keep(words);
      batch->append(entry);
      if (i % 3 != 0) {
        const auto s = stamped(m, 5);
        want.insert(want.end(), s.begin(), s.end());
        counted += m.size();
      }
      if (i % 7 == 6) {
        ASSERT_FALSE(q.out->enqueueReference(*q.conn, {.batch = batch,
                                                       .from = from,
                                                       .to = batch->size(),
                                                       .slot = 0,
                                                       .receiver = 5,
                                                       .later = false,
                                                       .bytes = std::exchange(counted, 0)}));
        from = batch->size();
        const auto d = message(16, static_cast<std::uint8_t>(i + 100));
        ASSERT_FALSE(q.out->enqueueStamped(*q.conn, d, 5));
        const auto sd = stamped(d, 5);
        want.insert(want.end(), sd.begin(), sd.end());
      }
    }
    ASSERT_FALSE(q.out->enqueueReference(*q.conn, {.batch = batch,
                                                   .from = from,
                                                   .to = batch->size(),
                                                   .slot = 0,
                                                   .receiver = 5,
                                                   .later = false,
                                                   .bytes = counted}));
  });
  zone.join();
  ASSERT_TRUE(q.finish());
  EXPECT_EQ(q.conn->bytes(), want);
}

}  // namespace
}  // namespace qv
