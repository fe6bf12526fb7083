#include "world/login_admissions.hpp"

namespace qv {

void loginAdmissions::expire(steadyTime now) {
  std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
}

void loginAdmissions::record(std::uint32_t character, const std::string& ip) {
  const steadyTime now = clock_->now();
  std::lock_guard lock(mu_);
  // Dropping expired entries here keeps the table as small as the selections
  // of the last minute, however many never join.
  expire(now);
  until_[key{character, ip}] = now + loginAdmissionLifetime;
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

std::size_t loginAdmissions::size() const {
  std::lock_guard lock(mu_);
  return until_.size();
}

}  // namespace qv
