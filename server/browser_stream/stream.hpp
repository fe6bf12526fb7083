#pragma once
// One resumable browser stream: the state that outlives its sockets (the
// unacknowledged output, the offsets, the stop code) and every step that
// changes it, each under the stream's lock. The sockets' tasks (the
// gateway's reader and sender) and the output collector drive these steps;
// the stream itself never touches a socket except to close it.
#include "net/socket_handles.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv {

class browserStreamRegistry;
class serviceTasks;
class streamOutputBudget;

// The gate that lets one socket's frame at a time into the pipe. Waiters
// are woken through the function they left; never blocks a thread.
class streamInputGate {
 public:
  // Enters when free (true); otherwise changes nothing and answers false.
  bool tryEnter();
  // Enters when free (true); otherwise keeps `wake`, called once the gate
  // is handed to this waiter, and answers false.
  bool enterOrWait(std::function<void()> wake);
  // Leaves; hands the gate to the next waiter, if any.
  void leave();

 private:
  std::mutex mu_;
  bool busy_ = false;
  std::deque<std::function<void()>> waiters_;
};

class browserStream : public std::enable_shared_from_this<browserStream> {
 public:
  browserStream(std::shared_ptr<browserStreamRegistry> registry, std::shared_ptr<serviceTasks> tasks, std::string id,
                std::uint32_t character, bool chat, std::shared_ptr<closableConn> pipe, std::string ip);
  browserStream(const browserStream&) = delete;
  browserStream& operator=(const browserStream&) = delete;
  ~browserStream();

  const std::string id;
  const std::uint32_t character;
  const bool chat;
  const std::shared_ptr<closableConn> pipe;  // the stream's own end of the pipe
  const std::uint64_t serial;                // creation order: a smaller one is older
  streamInputGate input;                     // `inputMutex`: one frame at a time into the pipe

  // The attach of a socket that resumes at R = `received` (the browser's
  // count of server bytes). `banCheck` and `saveAddress` (world streams
  // only; empty for chat) run under the lock.
  struct attachOutcome {
    enum kind { attached, refused, badOffset, saveFailed } what = attached;
    std::string reason;                         // refused: the ban check's error text
    std::shared_ptr<webSocketHandle> previous;  // attached: the socket it replaced
  };
  attachOutcome attach(const std::shared_ptr<webSocketHandle>& socket, std::uint64_t received,
                       const std::function<error()>& banCheck, const std::function<error()>& saveAddress,
                       std::string ip);

  // The sender's state between its steps.
  struct sendCursor {
    std::uint64_t position = 0;
    bool first = true;
    std::uint64_t lastReceived = 0;
  };
  struct sendStep {
    enum kind { end, acknowledge, frame, wait } what = end;
    std::string acknowledgement;     // acknowledge: the message
    std::vector<std::uint8_t> data;  // frame: the whole frame
    std::uint64_t changes = 0;       // wait: the change count seen, for onChange
  };
  // The next thing the sender of `socket` does; `tick` when its ticker fired
  // since the previous step.
  sendStep nextSend(const webSocketHandle* socket, sendCursor& cursor, bool tick);

  // The `changed` broadcast without a signal per change: keeps `wake` for
  // the next change and answers true, unless a change came after the count
  // `seen` (or the stream closed), when it answers false and keeps nothing.
  // `wake` runs once, under the stream's lock: it may only hand work on.
  bool onChange(std::uint64_t seen, std::function<void()> wake);

  // A control message's "received" (nullopt: it did not parse): takes the
  // acknowledgement when `socket` is current and it lies within the output.
  bool acknowledge(const webSocketHandle* socket, std::optional<std::uint64_t> received);

  // The first half of delivering a browser frame (the gate held): whether to
  // refuse it, ignore it, or write its payload from `skip` on into the pipe.
  struct receivePlan {
    enum kind { refuse, ignore, deliver } what = refuse;
    std::size_t skip = 0;
  };
  receivePlan planReceive(const webSocketHandle* socket, std::span<const std::uint8_t> frame);
  // The second half: `delivered` bytes reached the game connection.
  void finishReceive(std::uint64_t delivered);

  // The collector's append of game output: false when the stream is closed
  // or would pass the output limit (the stream is then closed). Past the
  // process's budget (the registry's), the streams holding the most close
  // first, this one included when it is among them.
  bool appendOutput(std::span<const std::uint8_t> bytes);

  // Detaches `socket` if it is still current: arms the 120 s expiry.
  void detach(const webSocketHandle* socket);
  // The expiry, run by the registry task: ends the stream when `token` is
  // still its armed expiry and no socket came back. Answers whether it did
  // (the caller then deletes the id).
  bool expire(std::uint64_t token);

  // Ends the stream with a stop code (4001, 4003).
  void stop(std::uint16_t code);
  // Ends the stream; idempotent; gives its output's memory back. Hands
  // `remove` to the registry without waiting for it, so it never blocks and
  // may run inside a registry command.
  void close();
  // Closes `socket` with a close handshake; a stop code replaces the code.
  void closeSocket(const std::shared_ptr<webSocketHandle>& socket, std::uint16_t code, std::string reason);

  // Sets the stop code alone, under the lock (the zones, before they end
  // the stream's game connection).
  void setStopCode(std::uint16_t code);

  // For the gateway and tests.
  bool closed() const;
  std::uint16_t stopCode() const;
  std::uint64_t received() const;
  std::uint64_t acknowledged() const;
  std::size_t outputSize() const;
  std::string ip() const;
  std::shared_ptr<webSocketHandle> socket() const;
  bool expiryArmed() const;
  // Detached with its expiry armed: no socket holds it (one just made by a
  // handshake that has not attached yet is held).
  bool unheld() const;

 private:
  void fireChanged();  // under the lock
  void dropFront(std::uint64_t bytes);
  // Under the lock: empties the output into `freed` (destroyed by the caller
  // outside the lock) and leaves the budget.
  void releaseOutput(std::deque<std::vector<std::uint8_t>>& freed);
  // After a release outside the lock: hands large freed amounts back to the
  // system.
  void trimIfDue();
  // Copies the output from position `from` on into all of `into`.
  void copyOutput(std::uint64_t from, std::span<std::uint8_t> into) const;

  const std::weak_ptr<browserStreamRegistry> registry_;
  const std::shared_ptr<serviceTasks> tasks_;
  const std::shared_ptr<streamOutputBudget> budget_;  // null without a registry
  mutable std::mutex mu_;
  std::string ip_;
  std::shared_ptr<webSocketHandle> socket_;
  // Every change counts one; the waiters are woken and dropped at each.
  std::uint64_t changes_ = 0;
  std::vector<std::function<void()>> changeWaiters_;
  // The unacknowledged output in the chunks the collector read; the front
  // chunk's first `frontSkip_` bytes are already acknowledged.
  std::deque<std::vector<std::uint8_t>> output_;
  std::size_t frontSkip_ = 0;
  std::size_t outputSize_ = 0;
  std::uint64_t acknowledged_ = 0;
  std::uint64_t received_ = 0;
  bool closed_ = false;
  std::uint16_t stopCode_ = 0;
  std::uint64_t expiry_ = 0;  // the armed expiry's token; 0 for none
};

// The stop code of a stream as the zones set it (4001 when the character
// joined again elsewhere, 4003 when it was deleted), under the stream's lock.
void setStreamStopCode(browserStream& stream, std::uint16_t code);

}  // namespace qv
