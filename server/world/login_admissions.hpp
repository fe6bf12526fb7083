#pragma once
// Login admissions: a successful character selection on the login port lets
// the same address join that character once on the world port, within a
// short time. Shared by the login and world connection handlers; guarded by
// a lock of its own.
#include "task/clock.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace qv {

// How long a selection stays good for its world join.
inline constexpr std::chrono::seconds loginAdmissionLifetime{60};

class loginAdmissions {
 public:
  explicit loginAdmissions(const clock& clk = systemClock()) : clock_(&clk) {}
  loginAdmissions(const loginAdmissions&) = delete;
  loginAdmissions& operator=(const loginAdmissions&) = delete;

  // Admits one join of `character` from `ip` (canonical text) until the
  // lifetime has passed; a repeated selection renews the time.
  void record(std::uint32_t character, const std::string& ip);
  // Uses the admission up: true when one was there and had not expired.
  bool take(std::uint32_t character, const std::string& ip);
  // Whether an unexpired admission is there (without using it).
  bool holds(std::uint32_t character, const std::string& ip) const;
  // The characters with an unexpired admission from any address: selected
  // on the login port, their world join still to come.
  std::set<std::uint32_t> admitted() const;
  // The admissions kept, expired ones not yet dropped included.
  std::size_t size() const;

 private:
  using key = std::pair<std::uint32_t, std::string>;
  struct keyHash {
    std::size_t operator()(const key& k) const noexcept { return std::hash<std::string>()(k.second) * 31 + k.first; }
  };
  // One record per admission made, oldest first.
  struct recorded {
    key k;
    steadyTime until;
  };
  // Drops expired admissions, oldest first; called with the lock held.
  // Amortised constant time per admission recorded.
  void expire(steadyTime now);

  const clock* clock_;
  mutable std::mutex mu_;
  std::unordered_map<key, steadyTime, keyHash> until_;
  std::deque<recorded> order_;
};

}  // namespace qv
