#pragma once
// A netConn over a script of incoming chunks, for the packet reader and the
// login conversation: each read hands out (part of) the next chunk, then the
// stream ends (or, held open, the read waits until the connection is
// closed); everything written is kept. Its coroutines are compiled once, in
// the support library, so that a test that only scripts a connection never
// parses Asio.
#include "net/conn.hpp"
#include "task/signal.hpp"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qv::testing {

class scriptedConn final : public netConn {
 public:
  explicit scriptedConn(std::vector<std::vector<std::uint8_t>> chunks, std::string remoteIP = "10.1.2.3",
                        bool holdOpen = false);

  awaitable<result<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  awaitable<error> write(std::span<const std::uint8_t> data) override;
  void close() override;
  netAddress remoteAddress() const override { return remote_; }
  netAddress localAddress() const override { return {"127.0.0.1", 7500}; }
  // With `leavesAfterScript`, a peer that has sent its whole script has gone.
  void watchPeerGone(std::function<void()> gone) override;
  bool leavesAfterScript = false;
  // Run once, on the reading thread, right before the chunk of that index is
  // first read, when everything before it has been answered: what happens
  // between two of the client's packets. It may rewrite the chunk (a packet
  // built from an earlier answer).
  std::map<std::size_t, std::function<void(std::vector<std::uint8_t>& chunk)>> beforeChunk;

  std::vector<std::uint8_t> written() const;
  std::size_t bytesRead() const;
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t front_ = 0;  // the index of chunks_.front() in the script
  netAddress remote_;
  std::vector<std::uint8_t> written_;
  std::size_t bytesRead_ = 0;
  bool closed_ = false;
  bool holdOpen_ = false;
  signal closedSignal_;
};

// A packet header (first words 1, 1, 1) with the given length field, then
// `body` (the opcode word and what follows), padded with zeros to `padTo` bytes.
inline std::vector<std::uint8_t> framed(std::uint16_t length, std::vector<std::uint8_t> body, std::size_t padTo = 0) {
  std::vector<std::uint8_t> p = {
      0, 1, 0, 1, 0, 1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0,
      0, 1, 0, 0, 0, 0};
  p.insert(p.end(), body.begin(), body.end());
  if (p.size() < padTo) p.resize(padTo, 0);
  return p;
}

inline std::vector<std::uint8_t> word(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

}  // namespace qv::testing
