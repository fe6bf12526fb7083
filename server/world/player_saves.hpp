#pragma once
// How game code saves a live player. The saved snapshots of the character
// (savedProfile, savedPosition, savedVitals) change only after the database
// accepted the write, so a failed save leaves them as they were and the next
// save tries again with the whole difference.
#include "world/state.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Saves the profile (with the vitals) when it, or the reserved nano, changed.
// The first save of a never-stored player also creates its rows and
// schedules its first position save within 20 s.
error saveUser(server& s, character& c);

// Saves the position and vitals (with the running nano effects) at once;
// the saved position and vitals follow only when the write succeeded.
error savePosition(server& s, character& c);

// Stores the host part of `address` (host and port) as the player's last
// address, directly on the database; an address without a port is ignored.
error savePlayerIP(server& s, std::uint32_t id, std::string_view address);

// Splits "host:port" and "[v6]:port"; nothing for any other form.
std::optional<std::string> addressHost(std::string_view address);

}  // namespace qv
