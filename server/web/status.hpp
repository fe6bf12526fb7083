#pragma once
// The public status page and its live player list: who is online, where, on
// a world map, without a login.
#include "gamedata/load.hpp"
#include "net/http.hpp"
#include "task/error.hpp"
#include "web/map_player.hpp"
#include "world/player_board.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What the live player list reads of the running world. Both are called on
// the blocking pool (they wait for the world directory and the zones); an
// empty function means nobody is online and no mission is running.
struct statusWorld {
  // Every player of every zone, sorted by id, or the first zone's failure.
  std::function<result<std::vector<mapPlayer>>()> players;
  // The mission whose private world is `world` (the first one the directory
  // names): its template's playfield and position, nullopt when none.
  std::function<std::optional<mapEntrance>(std::uint32_t world)> privateMission;
  // The list the zones publish, read without asking them; nullopt (or an
  // empty function) while no world runs, when `players` is asked instead.
  std::function<std::optional<playerListSnapshot>()> published;
};

// The readable name of a playfield: "ord_smarket_clan_basic" reads "Clan Basic
// Shop", another name has its underscores as blanks, and an unknown playfield
// or an empty name reads "Playfield %d".
std::string statusZoneName(const gameContent& content, std::uint32_t playfield);

// The entries the page shows: only connected players, in the given order,
// each with its zone name; a player inside a private mission world is shown in
// "Private mission in %s #%d" at the mission's entrance.
std::vector<mapPlayer> statusPlayerList(const std::vector<mapPlayer>& all, const gameContent& content,
                                        const std::function<std::optional<mapEntrance>(std::uint32_t)>& privateMission);

// The page, with `baseURL` (escaped for HTML) as its base.
std::string statusPageHTML(std::string_view baseURL);

// GET "status" and "status/".
httpHandler statusPage(std::string baseURL);
// GET "status/map-players": the list as JSON, never cached; 500 "Cannot read
// online players" when the players cannot be read.
httpHandler statusPlayers(statusWorld world, const gameContent& content);

}  // namespace qv
