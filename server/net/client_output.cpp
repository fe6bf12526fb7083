#include "net/client_output.hpp"

#include "net/client_writer.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cassert>
#include <utility>

namespace qv {

namespace asio = boost::asio;

const error& clientOutputFull() {
  static const error e("client output queue full");
  return e;
}

error writeClientPacket(netConn& conn, std::span<const std::uint8_t> bytes, nanoseconds deadline) {
  // The caller is a task thread, not a coroutine: run the write on a context
  // of this thread's own. The socket's own I/O threads complete it.
  asio::io_context ctx;
  error result;
  asio::co_spawn(ctx, writeWithDeadline(conn, bytes, deadline), [&result](std::exception_ptr e, error err) {
    result = e ? errorf("client write failed") : std::move(err);
  });
  ctx.run();
  return result;
}

namespace {

thread_local deferredWakes* deferring = nullptr;

}  // namespace

deferredWakes::deferredWakes() {
  if (deferring) return;
  outermost_ = true;
  deferring = this;
}

deferredWakes::~deferredWakes() {
  if (!outermost_) return;
  deferring = nullptr;
  // Grouped by context in the order they came; a writer without a poster,
  // or alone, is resumed from here.
  std::vector<std::function<void()>> batch;
  for (std::size_t i = 0; i < resumes_.size(); ++i) {
    pending& first = resumes_[i];
    if (!first.resume) continue;
    // Held here: a posted batch may end its writers (and their queues).
    const std::shared_ptr<const wakePoster> poster = first.poster;
    if (!poster || !poster->post) {
      std::exchange(first.resume, nullptr)();
      continue;
    }
    batch.clear();
    for (std::size_t j = i; j < resumes_.size(); ++j) {
      pending& p = resumes_[j];
      if (!p.resume || !p.poster || p.poster->context != poster->context) continue;
      batch.push_back(std::exchange(p.resume, nullptr));
      if (batch.size() == wakesPerPost) {
        poster->post([run = std::exchange(batch, {})] {
          for (const auto& r : run) r();
        });
      }
    }
    if (batch.size() == 1) {
      batch.front()();
    } else if (!batch.empty()) {
      poster->post([run = std::exchange(batch, {})] {
        for (const auto& r : run) r();
      });
    }
  }
}

immediateWakes::immediateWakes() : suspended_(std::exchange(deferring, nullptr)) {}

immediateWakes::~immediateWakes() { deferring = suspended_; }

void clientOutput::wake(std::function<void()> resume) const {
  if (!resume) return;
  if (deferring) {
    deferring->resumes_.push_back({std::move(resume), poster_});
    return;
  }
  resume();
}

bool clientOutput::writerStarted() const {
  std::lock_guard lock(mutex_);
  return writerStarted_;
}

std::int64_t clientOutput::pendingBytes() const {
  std::lock_guard lock(mutex_);
  return pendingBytes_;
}

std::function<void()> clientOutput::wakeLocked() {
  if (!writerStarted_) return {};
  if (waiting_) {
    wakeIssued_ = true;
    return std::exchange(waiting_, nullptr);
  }
  // A writer already woken takes everything queued at its next take; one
  // busy writing gets one more look (a wake already pending is enough).
  if (!wakeIssued_) wakePending_ = true;
  return {};
}

void clientOutput::discardLocked() {
  writeClosed_ = true;
  writeDiscarded_ = true;
  std::vector<std::uint8_t>().swap(outgoing_);  // releases the storage
  std::vector<reference>().swap(references_);
  heldBatches_ = 0;
  pendingBytes_ = 0;
}

error clientOutput::admitLocked(std::size_t bytes) {
  if (writeClosed_) return closedConnection();
  if (static_cast<std::int64_t>(bytes) + pendingBytes_ > clientOutputLimit) {
    discardLocked();
    return clientOutputFull();
  }
  return {};
}

error clientOutput::appendLocked(std::span<const std::uint8_t> bytes) {
  if (error err = admitLocked(bytes.size())) return err;
  outgoing_.insert(outgoing_.end(), bytes.begin(), bytes.end());
  pendingBytes_ += static_cast<std::int64_t>(bytes.size());
  return {};
}

error clientOutput::enqueueLocked(std::span<const std::uint8_t> bytes, std::function<void()>& resume) {
  const bool open = !writeClosed_;
  error err = appendLocked(bytes);
  if (open) resume = wakeLocked();
  return err;
}

error clientOutput::enqueue(netConn& conn, std::span<const std::uint8_t> bytes) {
  std::function<void()> resume;
  error err;
  {
    std::lock_guard lock(mutex_);
    // Without a writer the write happens under the lock, which keeps direct
    // writes of several tasks from interleaving.
    if (!writerStarted_) return writeClientPacket(conn, bytes);
    err = enqueueLocked(bytes, resume);
  }
  wake(std::move(resume));
  return err;
}

error clientOutput::enqueueStamped(netConn& conn, std::span<const std::uint8_t> packet, std::uint32_t receiver) {
  if (packet.size() < receiverOffset + 4) return errorf("packet of {} bytes has no receiver field", packet.size());
  std::function<void()> resume;
  error err;
  {
    std::lock_guard lock(mutex_);
    if (!writerStarted_) {
      std::vector<std::uint8_t> copy(packet.begin(), packet.end());
      putU32(copy, receiverOffset, receiver);
      return writeClientPacket(conn, copy);
    }
    const std::size_t at = outgoing_.size();
    err = enqueueLocked(packet, resume);
    if (!err) putU32(outgoing_, at + receiverOffset, receiver);
  }
  wake(std::move(resume));
  return err;
}

namespace {

// Appends `packets` to `into` through `append`, each with `receiver` in its
// receiver field. Packets that lie one after another in memory (a packed
// first picture) go in as one run; the first packet too short for the field
// ends it with its error, the packets before it kept.
template <class Append>
error appendStamped(std::span<const std::span<const std::uint8_t>> packets, std::uint32_t receiver,
                    std::vector<std::uint8_t>& into, Append append) {
  std::size_t i = 0;
  while (i < packets.size()) {
    std::size_t end = i;
    std::size_t bytes = 0;
    while (end < packets.size() && packets[end].size() >= receiverOffset + 4 &&
           (end == i || packets[end].data() == packets[end - 1].data() + packets[end - 1].size())) {
      bytes += packets[end].size();
      ++end;
    }
    if (end == i) return errorf("packet of {} bytes has no receiver field", packets[i].size());
    std::size_t at = into.size();
    if (error err = append(std::span<const std::uint8_t>(packets[i].data(), bytes))) return err;
    for (; i < end; ++i) {
      putU32(into, at + receiverOffset, receiver);
      at += packets[i].size();
    }
  }
  return {};
}

}  // namespace

error clientOutput::enqueueStampedAll(netConn& conn, std::span<const std::span<const std::uint8_t>> packets,
                                      std::uint32_t receiver) {
  std::size_t total = 0;
  for (const auto& p : packets) total += p.size();
  std::function<void()> resume;
  error err;
  {
    std::lock_guard lock(mutex_);
    if (!writerStarted_) {
      // One direct write of everything that may go.
      std::vector<std::uint8_t> all;
      all.reserve(total);
      err = appendStamped(packets, receiver, all, [&all](std::span<const std::uint8_t> run) {
        all.insert(all.end(), run.begin(), run.end());
        return error{};
      });
      if (all.empty()) return err;
      if (error written = writeClientPacket(conn, all)) return written;
      return err;
    }
    // One growth and one wake for all of them (a first picture is thousands
    // of packets).
    const bool open = !writeClosed_;
    if (open) outgoing_.reserve(outgoing_.size() + total);
    err = appendStamped(packets, receiver, outgoing_,
                        [this](std::span<const std::uint8_t> run) { return appendLocked(run); });
    if (open) resume = wakeLocked();
  }
  wake(std::move(resume));
  return err;
}

error clientOutput::enqueueStampedRun(netConn& conn, std::vector<std::uint8_t>&& run,
                                      std::span<const std::size_t> starts, std::uint32_t receiver) {
  if (starts.empty()) return {};
  const auto packetAt = [&run, starts](std::size_t i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : run.size();
    return std::span<const std::uint8_t>(run).subspan(starts[i], end - starts[i]);
  };
  bool handOver = starts.front() == 0;
  for (std::size_t i = 0; handOver && i < starts.size(); ++i) handOver = packetAt(i).size() >= receiverOffset + 4;
  if (handOver) {
    for (std::size_t at : starts) putU32(run, at + receiverOffset, receiver);
    std::function<void()> resume;
    error err;
    {
      std::lock_guard lock(mutex_);
      handOver = writerStarted_ && outgoing_.empty();
      if (handOver) {
        if (writeClosed_) return closedConnection();
        err = admitLocked(run.size());
        if (!err) {
          pendingBytes_ += static_cast<std::int64_t>(run.size());
          outgoing_.swap(run);
        }
        resume = wakeLocked();
      }
    }
    if (handOver) {
      wake(std::move(resume));
      return err;
    }
  }
  // Behind queued bytes, before the writer started, or with a packet too
  // short to stamp: the copying append, with its rules.
  std::vector<std::span<const std::uint8_t>> packets;
  packets.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) packets.push_back(packetAt(i));
  return enqueueStampedAll(conn, packets, receiver);
}

error clientOutput::enqueueReference(netConn& conn, fanoutReference ref) {
  if (!ref.batch || ref.from >= ref.to) return {};
  std::function<void()> resume;
  error err;
  {
    std::lock_guard lock(mutex_);
    if (!writerStarted_) {
      // The caller is the batch's own zone: nothing is appended meanwhile.
      std::vector<std::uint8_t> bytes;
      copyReferenced(ref, bytes);
      return bytes.empty() ? error{} : writeClientPacket(conn, bytes);
    }
    if (writeClosed_) return closedConnection();
    err = admitLocked(ref.bytes);
    const bool another = references_.empty() || references_.back().ref.batch != ref.batch;
    if (!err && another && heldBatches_ >= clientHeldBatches) {
      // A writer this far behind would keep every batch the zone makes alive
      // for as long as its write takes, however small its share of them: the
      // share is copied now (by the batch's own zone, behind the references
      // queued before it) and the batch is not kept.
      const std::size_t copied = copyReferenced(ref, outgoing_);
      assert(copied == ref.bytes);
      pendingBytes_ += static_cast<std::int64_t>(copied);
    } else if (!err) {
      heldBatches_ += another ? 1 : 0;
      pendingBytes_ += static_cast<std::int64_t>(ref.bytes);
      references_.push_back({outgoing_.size(), std::move(ref)});
    }
    resume = wakeLocked();
  }
  wake(std::move(resume));
  return err;
}

void clientOutput::disconnect(netConn& conn) {
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    if (!writerStarted_) {
      conn.close();
      return;
    }
    discardLocked();
    resume = wakeLocked();
  }
  if (resume) resume();
}

void clientOutput::closeWriter() {
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    writeClosed_ = true;
    resume = wakeLocked();
  }
  if (resume) resume();
}

bool clientOutput::hold() {
  std::lock_guard lock(mutex_);
  if (!writerStarted_) return false;
  held_ = true;
  return true;
}

void clientOutput::release() {
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    if (!held_) return;
    held_ = false;
    if (!outgoing_.empty() || !references_.empty() || writeClosed_) resume = wakeLocked();
  }
  wake(std::move(resume));
}

bool clientOutput::attachWriter(std::shared_ptr<const wakePoster> poster) {
  std::lock_guard lock(mutex_);
  if (writerStarted_) return false;
  writerStarted_ = true;
  poster_ = std::move(poster);
  return true;
}

void clientOutput::onWake(std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (!wakePending_) {
      waiting_ = std::move(resume);
      return;
    }
    wakePending_ = false;
  }
  resume();
}

clientOutput::next clientOutput::takeBatch(std::vector<std::uint8_t>& batch) {
  std::vector<reference> refs;
  {
    std::lock_guard lock(mutex_);
    // This take sees everything queued so far: the wakes asked for it are answered.
    wakeIssued_ = false;
    wakePending_ = false;
    if (writeDiscarded_) return next::end;
    if (held_) return next::idle;
    if (outgoing_.empty() && references_.empty()) return writeClosed_ ? next::end : next::idle;
    batch.clear();
    outgoing_.swap(batch);
    if (references_.empty()) return next::batch;
    refs.swap(references_);
    heldBatches_ = 0;
  }
  // The referenced messages are copied on this thread, outside the lock, in
  // their places among the queued bytes.
  std::vector<std::uint8_t> out;
  std::size_t direct = 0;
  std::size_t referenced = 0, counted = 0;
  for (const reference& r : refs) {
    out.insert(out.end(), batch.begin() + static_cast<std::ptrdiff_t>(direct),
               batch.begin() + static_cast<std::ptrdiff_t>(r.at));
    direct = r.at;
    referenced += copyReferenced(r.ref, out);
    counted += r.ref.bytes;
  }
  out.insert(out.end(), batch.begin() + static_cast<std::ptrdiff_t>(direct), batch.end());
  refs.clear();  // the batches go as soon as they are copied
  // The zone counted every reference's bytes when it was queued; a miscount
  // would let the limit slip, and is put right here so pendingBytes stays true.
  assert(referenced == counted);
  std::lock_guard lock(mutex_);
  if (writeDiscarded_) return next::end;
  pendingBytes_ += static_cast<std::int64_t>(referenced) - static_cast<std::int64_t>(counted);
  batch.swap(out);
  return next::batch;
}

bool clientOutput::discarded() const {
  std::lock_guard lock(mutex_);
  return writeDiscarded_;
}

void clientOutput::wrote(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!writeDiscarded_) pendingBytes_ -= static_cast<std::int64_t>(n);
}

void clientOutput::writerEnded() {
  std::lock_guard lock(mutex_);
  writeClosed_ = true;
  std::vector<std::uint8_t>().swap(outgoing_);
  std::vector<reference>().swap(references_);
  heldBatches_ = 0;
  pendingBytes_ = 0;
  waiting_ = nullptr;
}

}  // namespace qv
