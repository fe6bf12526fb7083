/*
 * Numbers browser character creations and keeps the player ids reserved for launched visitors. An
 * id leaves `pending_` by `remove`, which just forgets it, or by expiry or replacement, which
 * moves it to `expired_` until `takeExpired` hands it out.
 */
#include "world/browser_visitors.hpp"

#include <atomic>
#include <utility>

namespace qv {

browserCredentials newBrowserCreation() {
  static std::atomic<std::uint64_t> serials{0};
  browserCredentials c;
  c.serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  return c;
}

// The caller must hold `mu_`, which is not recursive and so is not locked again here.
void browserVisitorList::dropExpired() {
  const steadyTime now = clock_->now();
  std::erase_if(pending_, [this, now](const auto& entry) {
    if (now <= entry.second.expires) return false;
    expired_.push_back(entry.second.id);
    return true;
  });
}

void browserVisitorList::add(const std::string& credential, std::uint32_t id) {
  std::lock_guard lock(mu_);
  dropExpired();
  launch& entry = pending_[credential];
  // A new credential starts with id 0, so there is nothing to give back. A relaunch with the same
  // id must not list it either, since it stays reserved.
  if (entry.id != 0 && entry.id != id) expired_.push_back(entry.id);
  entry = launch{id, clock_->now() + browserVisitorLifetime};
}

std::uint32_t browserVisitorList::lookup(const std::string& credential) {
  std::lock_guard lock(mu_);
  const auto it = pending_.find(credential);
  if (it == pending_.end()) return 0;
  if (clock_->now() > it->second.expires) {
    expired_.push_back(it->second.id);
    pending_.erase(it);
    return 0;
  }
  return it->second.id;
}

void browserVisitorList::remove(const std::string& credential) {
  std::lock_guard lock(mu_);
  pending_.erase(credential);
}

std::vector<std::uint32_t> browserVisitorList::takeExpired() {
  std::lock_guard lock(mu_);
  dropExpired();
  return std::exchange(expired_, {});
}

std::size_t browserVisitorList::size() {
  std::lock_guard lock(mu_);
  dropExpired();
  return pending_.size();
}

}  // namespace qv
