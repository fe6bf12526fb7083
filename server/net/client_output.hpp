#pragma once
// The output queue of one world or chat connection. Zone, chat and
// connection tasks put bytes on it without waiting on the network; a writer
// task of its own (net/client_writer.hpp) drains it in chunks with a write
// deadline. A peer that falls 8 MiB behind is cut off instead of waited for.
// Besides bytes, the queue holds references into a zone's fan-out batches
// (net/fanout_batch.hpp), copied by the writer when it takes its output.
//
// Free of Asio, so game code can hold and feed a queue; only the writer
// names the network's coroutines.
#include "net/fanout_batch.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "task/signal.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qv {

class netConn;

// Most bytes accepted and not yet written; a total of exactly this is accepted.
inline constexpr std::int64_t clientOutputLimit = 8 * 1024 * 1024;
// Most bytes per write call.
inline constexpr std::size_t clientWriteChunk = 32 * 1024;
// A taken batch whose storage is at most this large is reused as the queue.
inline constexpr std::size_t clientSpareCapacity = 8 * 1024;
// Most fan-out batches a queue keeps alive by reference; a reference to
// another one is copied when it is queued, so that a writer that falls
// behind keeps its own share of the zone's output, not every batch of it.
inline constexpr std::size_t clientHeldBatches = 4;
// Every write call must finish this long after it starts.
inline constexpr nanoseconds clientWriteDeadline = std::chrono::seconds(5);

// "client output queue full": the peer fell too far behind.
const error& clientOutputFull();

// One direct write with the deadline, blocking the calling thread. Used while
// a queue has no writer; a deadline that passes closes the connection.
error writeClientPacket(netConn& conn, std::span<const std::uint8_t> bytes, nanoseconds deadline = clientWriteDeadline);

// How the writers of one network context are woken in bulk: `post` runs a
// function on a thread of that context. Set by the writer (net/client_writer).
struct wakePoster {
  const void* context = nullptr;  // the context, to group the wakes by
  std::function<void(std::function<void()>)> post;
};

// While one lives on a thread, the writers that thread's sends wake are woken
// when it ends (the outermost one, when nested), each once: a zone request or
// tick that sends to many clients wakes every writer once, after its work.
// Many wakes for writers of one context are handed over in a few posts that
// the network's threads run, instead of one post (and thread wake-up) each
// from this thread.
class deferredWakes {
 public:
  deferredWakes();
  ~deferredWakes();
  deferredWakes(const deferredWakes&) = delete;
  deferredWakes& operator=(const deferredWakes&) = delete;

  // Resumes handed over in one post; a few posts let several network threads
  // share a crowd's wakes.
  static constexpr std::size_t wakesPerPost = 64;

 private:
  friend class clientOutput;
  struct pending {
    std::function<void()> resume;
    std::shared_ptr<const wakePoster> poster;
  };
  bool outermost_ = false;
  std::vector<pending> resumes_;
};

// While one lives on a thread, that thread's sends wake their writers at
// once, also inside a deferredWakes: what one client waits for (a joining
// player's first picture) goes out while the rest of the work goes on.
class immediateWakes {
 public:
  immediateWakes();
  ~immediateWakes();
  immediateWakes(const immediateWakes&) = delete;
  immediateWakes& operator=(const immediateWakes&) = delete;

 private:
  deferredWakes* suspended_;
};

class clientOutput {
 public:
  clientOutput() = default;
  clientOutput(const clientOutput&) = delete;
  clientOutput& operator=(const clientOutput&) = delete;

  // Queues `bytes`; before the writer started, writes them at once.
  // closedConnection() once the queue is closed; clientOutputFull() when
  // the bytes would pass the limit, which discards the queue and ends the
  // connection.
  error enqueue(netConn& conn, std::span<const std::uint8_t> bytes);
  // The same for a packet (at least 16 bytes) with `receiver` written,
  // big-endian, into bytes 12..15 of the queued or written copy: the caller's
  // packet is never changed, so one packet may go to any number of clients.
  error enqueueStamped(netConn& conn, std::span<const std::uint8_t> packet, std::uint32_t receiver);
  // The same for several packets in one append (room made for all first).
  // The first packet refused (too short, or past the limit) ends the append
  // with its error; the packets before it stay queued.
  error enqueueStampedAll(netConn& conn, std::span<const std::span<const std::uint8_t>> packets,
                          std::uint32_t receiver);
  // The same for packets that lie one after another in `run`, each starting
  // at its entry of `starts`, handed over: into an empty queue the buffer
  // itself becomes the queue, stamped in place, without a copy (a first
  // picture is a megabyte).
  error enqueueStampedRun(netConn& conn, std::vector<std::uint8_t>&& run, std::span<const std::size_t> starts,
                          std::uint32_t receiver);
  // Queues a reference to messages of a fan-out batch, in order with the
  // bytes queued around it; before the writer started, copies and writes
  // them at once. Its bytes (`ref.bytes`, as the zone counted them) count
  // against the limit here, like any other bytes queued: clientOutputFull()
  // when they would pass it, closedConnection() once the queue is closed.
  // A reference to a batch past clientHeldBatches is copied here instead
  // (the caller is the batch's zone: nothing is appended meanwhile).
  error enqueueReference(netConn& conn, fanoutReference ref);
  // Drops what is queued and ends the connection without waiting: the writer
  // closes it, or it is closed at once when there is no writer.
  void disconnect(netConn& conn);
  // Closes the queue for new bytes; the writer still sends what is queued
  // (unless discarded) and then ends. Wait on writeDone() for the end.
  void closeWriter();

  // Keeps the queue from the writer until release() (what is queued meanwhile
  // waits behind it), as a join's picture waits for its records to be stored
  // without holding up the zone. False, holding nothing, before the writer
  // started. A disconnect still discards the queue and ends the writer.
  bool hold();
  void release();

  bool writerStarted() const;
  std::int64_t pendingBytes() const;
  // Closed by the writer once it has ended and closed the connection.
  signal writeDone() const { return writeDone_; }

  // --- The writer task's side (net/client_writer.cpp). ---
  // Marks the queue as drained by a writer; false when one was started already.
  // `poster`, when given, lets deferred wakes of this writer go in bulk.
  bool attachWriter(std::shared_ptr<const wakePoster> poster = nullptr);
  // Runs `resume` once a wake is pending (at once when one already is) and
  // consumes that wake. Several wakes before it count as one.
  void onWake(std::function<void()> resume);
  enum class next { batch, idle, end };
  // Takes the whole queue into `batch` (whose storage, emptied, becomes the
  // queue's unless references were copied in): `batch` when there were bytes
  // or references, `end` when the queue is closed and empty or discarded,
  // `idle` otherwise.
  next takeBatch(std::vector<std::uint8_t>& batch);
  // Whether the queue was discarded: the writer sends no further chunk.
  bool discarded() const;
  // Accounts for a written chunk.
  void wrote(std::size_t n);
  // The writer has ended: the queue is closed for good and emptied.
  void writerEnded();

 private:
  // The caller holds mutex_; answers the resume function of a waiting writer
  // to be run after unlocking.
  std::function<void()> wakeLocked();
  // Runs a writer's resume now, or at the end of the thread's deferredWakes.
  void wake(std::function<void()> resume) const;
  // Appends, or discards the queue when the bytes pass the limit; no wake.
  // Whether `bytes` more may be queued: closed, or past the limit (which
  // discards the queue), refuses.
  error admitLocked(std::size_t bytes);
  error appendLocked(std::span<const std::uint8_t> bytes);
  error enqueueLocked(std::span<const std::uint8_t> bytes, std::function<void()>& resume);
  void discardLocked();

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> outgoing_;
  // References, each sitting before the byte of `outgoing_` at `at`.
  struct reference {
    std::size_t at = 0;
    fanoutReference ref;
  };
  std::vector<reference> references_;
  std::size_t heldBatches_ = 0;  // distinct batches of references_ (a zone's come one after another)
  std::int64_t pendingBytes_ = 0;
  bool writerStarted_ = false;                // the wake channel exists
  bool wakePending_ = false;                  // the one slot of the wake channel
  bool wakeIssued_ = false;                   // the waiting writer's resume was handed out and it has not taken yet
  std::function<void()> waiting_;             // the writer's resume while it waits for a wake
  std::shared_ptr<const wakePoster> poster_;  // set with the writer, never changed
  signal writeDone_;
  bool writeClosed_ = false;
  bool writeDiscarded_ = false;
  bool held_ = false;  // hold(): the writer takes nothing (a discard still ends it)
};

}  // namespace qv
