#pragma once
// What a watcher saw of a mover: the gaps between the relays of its
// movement, shared by the load tools that watch a player's view.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace qv {

// A gap a player notices: the mover seems to stop.
constexpr auto noticedGap = std::chrono::milliseconds(300);

struct relayGaps {
  double longest = 0;  // s
  std::size_t over = 0;
  double overTotal = 0;  // s
  std::size_t relays = 0;
};

// The gaps between relays within [from, to]; the stretch from the last relay
// to `to` counts as one too, and with `fromStart` the stretch from `from` to
// the first relay (a watcher that sees nothing has one gap, the whole span).
inline relayGaps gapsOf(const std::vector<std::chrono::steady_clock::time_point>& arrivals,
                        std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to,
                        bool fromStart = false) {
  relayGaps g;
  std::optional<std::chrono::steady_clock::time_point> previous;
  if (fromStart) previous = from;
  const auto gap = [&g](std::chrono::steady_clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    g.longest = std::max(g.longest, s);
    if (d > noticedGap) ++g.over, g.overTotal += s;
  };
  for (const auto t : arrivals) {
    if (t < from || t > to) continue;
    ++g.relays;
    if (previous) gap(t - *previous);
    previous = t;
  }
  if (previous) gap(to - *previous);
  return g;
}

}  // namespace qv
