#include "world/login_admissions.hpp"

namespace qv {

void loginAdmissions::expire(steadyTime now) {
  // Every admission lives equally long, so records expire in the order they
  // were made: only the oldest records are ever looked at.
  while (!order_.empty() && order_.front().until <= now) {
    const recorded oldest = std::move(order_.front());
    order_.pop_front();
    // A renewed or taken admission is no longer this record's.
    const auto it = until_.find(oldest.k);
    if (it != until_.end() && it->second == oldest.until) until_.erase(it);
  }
}

void loginAdmissions::record(std::uint32_t character, const std::string& ip) {
  const steadyTime now = clock_->now();
  std::lock_guard lock(mu_);
  // Dropping expired entries here keeps the table as small as the selections
  // of the last minute, however many never join.
  expire(now);
  const steadyTime until = now + loginAdmissionLifetime;
  key k{character, ip};
  until_[k] = until;
  order_.push_back({std::move(k), until});
}

bool loginAdmissions::take(std::uint32_t character, const std::string& ip) {
  const steadyTime now = clock_->now();
  std::lock_guard lock(mu_);
  const auto it = until_.find(key{character, ip});
  if (it == until_.end()) return false;
  const bool valid = now < it->second;
  until_.erase(it);
  return valid;
}

bool loginAdmissions::holds(std::uint32_t character, const std::string& ip) const {
  const steadyTime now = clock_->now();
  std::lock_guard lock(mu_);
  const auto it = until_.find(key{character, ip});
  return it != until_.end() && now < it->second;
}

std::set<std::uint32_t> loginAdmissions::admitted() const {
  const steadyTime now = clock_->now();
  std::set<std::uint32_t> out;
  std::lock_guard lock(mu_);
  for (const auto& [k, until] : until_) {
    if (now < until) out.insert(k.first);
  }
  return out;
}

std::size_t loginAdmissions::size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

}  // namespace qv
