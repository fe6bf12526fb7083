#pragma once
// The browsers that launched a visitor whose character is not stored yet:
// the player id reserved for each browser credential, good for one hour.
// One list is shared by every copy of the world services; it has a lock of
// its own, and every read and write of it holds that lock.
#include "database/sql.hpp"
#include "task/clock.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

// A browser character creation that was started (a launch with "create=1")
// and what it has chosen so far: empty until the name and password are
// reserved.
struct browserCredentials {
  std::uint64_t serial = 0;  // which launch opened it: a later launch's entry is another one
  std::string name;
  blob salt;
  blob hash;
};

// A new, empty pending creation with a serial no other one has had.
browserCredentials newBrowserCreation();

// How long a launch keeps its reserved id.
inline constexpr std::chrono::hours browserVisitorLifetime{1};

class browserVisitorList {
 public:
  explicit browserVisitorList(const clock& clk = systemClock()) : clock_(&clk) {}
  browserVisitorList(const browserVisitorList&) = delete;
  browserVisitorList& operator=(const browserVisitorList&) = delete;

  // Reserves `id` for `credential` until the lifetime has passed; a later
  // launch of the same browser replaces the entry (the id it held counts as
  // expired). Entries whose time has passed are dropped first.
  void add(const std::string& credential, std::uint32_t id);
  // The id reserved for `credential`, 0 when none. An entry whose time has
  // passed is deleted here and answers 0.
  std::uint32_t lookup(const std::string& credential);
  // Drops the entry of `credential` (its visitor joined the world).
  void remove(const std::string& credential);
  // The entries whose time has not passed (the others are dropped here).
  std::size_t size();
  // The ids of entries dropped because their time passed (their visitors
  // never joined), each once: nobody can store a visitor under them any
  // more, so they may be given back.
  std::vector<std::uint32_t> takeExpired();

 private:
  struct launch {
    std::uint32_t id = 0;
    steadyTime expires{};
  };
  const clock* clock_;
  std::mutex mu_;
  std::map<std::string, launch> pending_;
  std::vector<std::uint32_t> expired_;

  void dropExpired();
};

}  // namespace qv
