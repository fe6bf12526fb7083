/*
 * Keeps the admitted characters with their connections in one map under one mutex: admit and
 * release change it, full only reads it.
 */
#include "session/player_limit.hpp"

namespace qv {

bool admit(playerLimit* limit, std::uint32_t characterID, const worldClient* client) {
  if (limit == nullptr) return true;
  std::lock_guard g(limit->mutex);
  if (auto it = limit->clients.find(characterID); it != limit->clients.end() && !it->second.empty()) {
    it->second.insert(client);
    return true;
  }
  // Reached only by a character without a connection: with a maximum of 2 and characters 5 and 9
  // admitted, 5 may connect again but 12 is refused.
  if (static_cast<std::int64_t>(limit->clients.size()) >= limit->maximum) return false;
  limit->clients[characterID].insert(client);
  return true;
}

void release(playerLimit* limit, std::uint32_t characterID, const worldClient* client) {
  if (limit == nullptr) return;
  std::lock_guard g(limit->mutex);
  auto it = limit->clients.find(characterID);
  if (it == limit->clients.end()) return;
  it->second.erase(client);
  // An emptied set left behind would keep counting towards the maximum.
  if (it->second.empty()) limit->clients.erase(it);
}

bool full(playerLimit* limit, std::uint32_t characterID) {
  if (limit == nullptr) return false;
  std::lock_guard g(limit->mutex);
  if (static_cast<std::int64_t>(limit->clients.size()) < limit->maximum) return false;
  auto it = limit->clients.find(characterID);
  return it == limit->clients.end() || it->second.empty();
}

}  // namespace qv
