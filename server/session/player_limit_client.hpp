#pragma once
// The player limit taking a connected client: its character is the client's.
#include "world/state.hpp"
#include "session/player_limit.hpp"

#include <memory>

namespace qv {

inline bool admit(playerLimit* limit, const worldClient& client) { return admit(limit, client.id, &client); }
inline void release(playerLimit* limit, const worldClient& client) { release(limit, client.id, &client); }
inline bool admit(const std::shared_ptr<playerLimit>& limit, const worldClient& client) {
  return admit(limit.get(), client);
}
inline void release(const std::shared_ptr<playerLimit>& limit, const worldClient& client) {
  release(limit.get(), client);
}

}  // namespace qv
