#pragma once
// How game code saves a live player. The saved snapshots of the character
// (savedProfile, savedPosition, savedVitals) change only after the database
// accepted the write, so a failed save leaves them as they were and the next
// save tries again with the whole difference.
#include "world/state.hpp"
#include "task/error.hpp"
#include "task/reply.hpp"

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

// What a world join records of the player (recordLastConnected, and the
// address as savePlayerIP stores it when `address` is given), queued on the
// database writer with whatever else is due rather than committed alone on
// the zone's thread; the reply carries the outcome. Without a writer they run
// at once on the zone's database and the reply is already answered.
reply<error> submitJoinRecords(server& s, std::uint32_t id, wallTime now, std::int64_t presentAt,
                               std::optional<std::string_view> address);

// Holds what the client is sent until the join's records are stored, when
// `recorded` has not answered yet and the client's writer runs: its output
// (the first picture and all behind it) then goes out once they are, and a
// failure drops it and ends the connection, whose leave undoes the join. False
// when nothing was held: the caller waits for the answer itself.
bool holdOutputUntilStored(worldClient& client, const reply<error>& recorded);

// Splits "host:port" and "[v6]:port"; nothing for any other form.
std::optional<std::string> addressHost(std::string_view address);

}  // namespace qv
