#pragma once
// Game access bans: the one check that every entry point of the game (login,
// world join, chat login, browser routes) runs against `player_bans` and
// `ip_bans`, and the canonical text form in which addresses are stored and
// compared.
#include "database/database_writer.hpp"
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// "Game access is banned." (compare with `is`, never by text).
const error& gameAccessBanned();

// The canonical text of an IP address: dotted decimal for IPv4, also when it
// comes IPv4-mapped; otherwise the shortest IPv6 form (lower case, the
// longest run of two or more zero groups written "::", the first on a tie).
// Empty when `ip` is not a literal IP address (a host name, a zone suffix).
std::string canonicalIP(std::string_view ip);

// The canonical IP of a network address "host:port" or "[host]:port"; empty
// when there is no port or the host is not a literal IP address.
std::string peerIP(std::string_view address);

// Whether `player` (0 for none, which matches nothing) is in player_bans or
// the canonical IP of `remoteAddress` is in ip_bans, in one query: the ban
// error, the query's error, or none.
error checkGameBan(database& db, std::uint32_t player, std::string_view remoteAddress);

// What the login server checks for one packet, in one query: whether the
// address is banned, whether `player` (0: none) is banned and is stored
// still with the creation stamp `stamp` (the very row that was listed, not a
// later character that took its id), and, when asked, whether the world
// holds any player that is not banned.
struct loginPacketCheck {
  bool addressBanned = false;
  bool playerBanned = false;
  bool playerExists = false;
  bool anyUnbannedPlayer = false;
};
result<loginPacketCheck> checkLoginPacket(database& db, std::uint32_t player, std::int64_t stamp,
                                          std::string_view remoteAddress, bool askAnyUnbanned);

// The console's side: the player's stored last address (noRows() without a
// `players` row), the banned addresses in text order, and the writes that set
// and lift bans (setting one twice, or lifting one that is not there, is no
// error).
result<std::string> playerLastIP(database& db, std::uint32_t player);
result<std::vector<std::string>> bannedIPs(database& db);

class playerBanWrite final : public databaseWrite {
 public:
  playerBanWrite(std::uint32_t p, bool b) : player(p), banned(b) {}
  error persist(transaction& tx) override;
  std::uint32_t player;
  bool banned;
};

class ipBanWrite final : public databaseWrite {
 public:
  // `ip` in canonical form.
  ipBanWrite(std::string i, bool b) : ip(std::move(i)), banned(b) {}
  error persist(transaction& tx) override;
  std::string ip;
  bool banned;
};

}  // namespace qv
