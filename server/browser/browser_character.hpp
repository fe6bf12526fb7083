#pragma once
// New characters chosen in a browser: the player-name rule and the check of
// a creation choice (head, profession, side, build, height), which builds
// the character that is then named, equipped and stored.
#include "net/http.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct worldServices;

// A requested player name in its stored form: only its ASCII letters and
// digits kept, 4 to 12 of them, letters first (at least four), digits only
// at the end, the first letter upper case and the rest lower case. nullopt
// when the name cannot be made to follow the rule (or holds a NUL).
std::optional<std::string> browserPlayerName(std::string_view requested);

// The character of a creation choice, placed at its side's training ground
// with the creation template's values (level 1, running, breed default
// stats, full health). Fails "choose an original player head" for a head
// mesh not in the player head table, "choose a profession, side, build and
// height" for a profession outside 1-12, a side or build above 2 or a height
// other than 90, 100 or 110, before anything is reserved. Id, name and
// credential are the caller's.
result<character> creationCharacter(const worldServices& services, std::uint32_t headMesh, std::uint16_t profession,
                                    std::uint16_t side, std::uint16_t build, std::uint16_t height);

// The creation form of a request body ("head_mesh", "profession", "side",
// "build", "height", URL-encoded; the first value of each counts), checked
// by creationCharacter.
result<character> browserCreation(const worldServices& services, const httpRequest& req);

}  // namespace qv
