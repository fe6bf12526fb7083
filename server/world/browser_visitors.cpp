#include "world/browser_visitors.hpp"

#include <atomic>

namespace qv {

browserCredentials newBrowserCreation() {
  static std::atomic<std::uint64_t> serials{0};
  browserCredentials c;
  c.serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  return c;
}

void browserVisitorList::dropExpired() {
  const steadyTime now = clock_->now();
  std::erase_if(pending_, [now](const auto& entry) { return now > entry.second.expires; });
}

void browserVisitorList::add(const std::string& credential, std::uint32_t id) {
  std::lock_guard lock(mu_);
  dropExpired();
  pending_[credential] = launch{id, clock_->now() + browserVisitorLifetime};
}

std::uint32_t browserVisitorList::lookup(const std::string& credential) {
  std::lock_guard lock(mu_);
  const auto it = pending_.find(credential);
  if (it == pending_.end()) return 0;
  if (clock_->now() > it->second.expires) {
    pending_.erase(it);
    return 0;
  }
  return it->second.id;
}

void browserVisitorList::remove(const std::string& credential) {
  std::lock_guard lock(mu_);
  pending_.erase(credential);
}

std::size_t browserVisitorList::size() {
  std::lock_guard lock(mu_);
  dropExpired();
  return pending_.size();
}

}  // namespace qv
