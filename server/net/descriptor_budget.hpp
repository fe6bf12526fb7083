#pragma once
// One budget of descriptors for the whole process, so that no port's
// clients can take the last descriptors from another, or from the database
// and the log files.
//
// The budget is read from the process's descriptor limit at start: what was
// open then, a reserve for the database and the log files and a few for each
// listener's accepts are set aside, and the rest is shared by the
// connections of every port. A connection holds a place from its accept to
// its close. Until it has proven something (a login port connection its
// first packet, a chat connection its login, a world connection its
// admission, an HTTP connection its first request, a browser socket its
// session check) its place is also counted against its port and its address:
// each port may hold only a share of the budget in such connections, each
// address only a few on a port. When a port's share is taken, a newcomer
// takes a place: from the busiest address block (an IPv4 /24, an IPv6 /48)
// when that holds at least two more than the newcomer's; a newcomer whose
// block holds some already is refused; one of a block holding none takes the
// port's oldest. A flood from a few blocks, or from thousands of blocks,
// never keeps a fresh client out.
#include "task/refusal_log.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

struct descriptorLimits {
  // Connections the process may hold at once, on every port together.
  std::size_t connections = 0;
  // Connections that have not proven anything, per port and per address
  // (an IPv6 /64 counts as one address) on a port.
  std::size_t unprovenPerPort = 0;
  std::size_t unprovenPerAddress = 0;
};

// Descriptors set aside for the database (its file, journal and shared
// memory per pooled connection), the log files and the profile uploads.
inline constexpr std::size_t descriptorFileReserve = 64;
// Descriptors set aside for each listener: an accept that will be refused
// still needs one for a moment.
inline constexpr std::size_t descriptorAcceptReserve = 4;

// The limits for a process whose descriptor limit is `limit`, with `open`
// descriptors open now and `listeners` listeners still to open.
descriptorLimits descriptorLimitsFor(std::size_t limit, std::size_t open, std::size_t listeners);
// The process's descriptor limit (the soft one), and the descriptors it has
// open now.
std::size_t processDescriptorLimit();
std::size_t processOpenDescriptors();

// One connection's place in the budget; given back when released or
// destroyed. Thread-safe.
class connectionPlace {
 public:
  virtual ~connectionPlace() = default;
  // The connection has proven itself: it no longer counts against its port's
  // and its address's bounds, and is never displaced.
  virtual void prove() = 0;
  // Gives the place back (the connection is closed). Idempotent.
  virtual void release() = 0;
};

class descriptorBudget {
 public:
  descriptorBudget(descriptorLimits limits, const clock& clk);
  ~descriptorBudget();
  descriptorBudget(const descriptorBudget&) = delete;
  descriptorBudget& operator=(const descriptorBudget&) = delete;

  struct admission {
    std::shared_ptr<connectionPlace> place;  // null when refused
    std::string refusal;                     // why, when refused
  };
  // A place for a connection just accepted on `port` from `ip`. `displace`
  // closes that connection; it runs at most once, outside the budget's
  // lock, when a newcomer takes its place before it has proven itself.
  admission admit(int port, std::string_view ip, std::function<void()> displace);

  const descriptorLimits& limits() const;
  // Places held, and those not yet proven on `port`.
  std::size_t held() const;
  std::size_t unproven(int port) const;
  // The log of refusals at accept: a line a minute per address block.
  refusalLog& refusals();

  struct state;

 private:
  std::shared_ptr<state> st_;
  refusalLog refusals_;
};

// Texts of the refusals.
inline constexpr std::string_view refusedForAddress = "too many unproven connections from this address";
inline constexpr std::string_view refusedForPort = "too many unproven connections on this port";
inline constexpr std::string_view refusedForProcess = "no descriptors left for new connections";

}  // namespace qv
