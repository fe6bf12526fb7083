/*
 * Brings network addresses into one text form and looks them up, together with player ids, in the
 * ban tables. A remote address passes through peerIP, which takes off the port, and canonicalIP,
 * which parses and prints the host; the queries then compare plain text, so a stored ban matches
 * only when it was written in the same form. An address that cannot be parsed becomes an empty
 * string, for which the queries skip ip_bans. The two write classes set or lift a ban inside the
 * transaction they are given.
 */
#include "database/bans.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace qv {

// Built once, on the first call, and alive until the program ends, so the reference may be kept.
const error& gameAccessBanned() {
  static const error e("Game access is banned.");
  return e;
}

namespace {

// Takes the groups in host byte order. Groups 1, 0, 0, 2, 0, 0, 3, 4 hold two runs of length two;
// the first is shortened, which gives "1::2:0:0:3:4".
std::string formatIPv6(const std::array<std::uint16_t, 8>& g) {
  // The longest run of zero groups of length two or more; the first wins a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so a later run of equal length does not replace the first.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0". No index equals -1, so the loop below then prints all
  // eight groups.
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // One less than the run, since the loop's own ++i takes the last step.
      i += bestLen - 1;
      continue;
    }
    // After "::" the separator is already there; a second colon would spoil the text.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

}  // namespace

std::string canonicalIP(std::string_view ip) {
  // inet_pton reads up to a terminating zero, which a string_view does not promise.
  const std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : std::string();
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
  const std::uint8_t* b = v6.s6_addr;
  static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 peer on a socket that serves both families shows up in this mapped form. Printing its
  // last four bytes as IPv4 lets one ban row cover both ways of connecting.
  if (std::memcmp(b, mappedPrefix, sizeof mappedPrefix) == 0) {
    return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  std::array<std::uint16_t, 8> groups{};
  // The bytes are in network order, high byte first: 0x20 and 0x01 become 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  return formatIPv6(groups);
}

std::string peerIP(std::string_view address) {
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    // The bracket must be followed directly by a colon: "[::1]:80" passes, "[::1]" and "[::1]80"
    // do not. The port's own text is not examined.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return {};
    host = address.substr(1, close - 1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = address.substr(0, colon);
    // An IPv6 address needs brackets before its port.
    if (host.find(':') != std::string_view::npos) return {};
  }
  return canonicalIP(host);
}

error checkGameBan(database& db, std::uint32_t player, std::string_view remoteAddress) {
  const std::string ip = peerIP(remoteAddress);
  // Numbered parameters let the address be bound once and used twice.
  auto banned = db.queryValue<bool>(
      "SELECT EXISTS(SELECT 1 FROM player_bans WHERE player_id = ?1) OR "
      "(?2 <> '' AND EXISTS(SELECT 1 FROM ip_bans WHERE ip = ?2))",
      player, ip);
  // A failed query returns its own error, so a caller that admits only on an empty error refuses
  // then too.
  if (!banned) return banned.error();
  if (banned->value_or(false)) return gameAccessBanned();
  return {};
}

result<loginPacketCheck> checkLoginPacket(database& db, std::uint32_t player, std::int64_t stamp,
                                          std::string_view remoteAddress, bool askAnyUnbanned) {
  const std::string ip = peerIP(remoteAddress);
  loginPacketCheck out;
  bool found = false;
  // A SELECT without FROM gives one row, whose columns must stay in the order of the scan below.
  // The CASE spares the search through players unless it is asked for, so a false
  // anyUnbannedPlayer can also mean that nobody asked.
  error err = db.forEach(
      "SELECT ?2 <> '' AND EXISTS(SELECT 1 FROM ip_bans WHERE ip = ?2), "
      "EXISTS(SELECT 1 FROM player_bans WHERE player_id = ?1), "
      "EXISTS(SELECT 1 FROM players WHERE id = ?1 AND creation_stamp = ?4), "
      "CASE WHEN ?3 THEN EXISTS(SELECT 1 FROM players WHERE id NOT IN (SELECT player_id FROM player_bans)) "
      "ELSE 0 END",
      [&](const statement& row) -> error {
        found = true;
        return row.scan(out.addressBanned, out.playerBanned, out.playerExists, out.anyUnbannedPlayer);
      },
      player, ip, askAnyUnbanned, stamp);
  if (err) return fail(err);
  // Without this, a missing row would pass as the defaults of `out`, which say that nothing is
  // banned.
  if (!found) return fail(noRows());
  return out;
}

result<std::string> playerLastIP(database& db, std::uint32_t player) {
  auto ip = db.queryValue<std::string>("SELECT last_ip FROM players WHERE id = ?", player);
  if (!ip) return fail(ip.error());
  if (!*ip) return fail(noRows());
  return std::move(**ip);
}

result<std::vector<std::string>> bannedIPs(database& db) {
  std::vector<std::string> out;
  error err = db.forEach("SELECT ip FROM ip_bans ORDER BY ip", [&](const statement& row) -> error {
    std::string ip;
    if (error e = row.scan(ip)) return e;
    out.push_back(std::move(ip));
    return {};
  });
  if (err) return fail(err);
  return out;
}

error playerBanWrite::persist(transaction& tx) {
  if (banned) return tx.exec("INSERT OR IGNORE INTO player_bans (player_id) VALUES (?)", player);
  return tx.exec("DELETE FROM player_bans WHERE player_id = ?", player);
}

error ipBanWrite::persist(transaction& tx) {
  // The text is stored as it stands; any form other than canonicalIP's would not be found by the
  // checks above.
  if (banned) return tx.exec("INSERT OR IGNORE INTO ip_bans (ip) VALUES (?)", ip);
  return tx.exec("DELETE FROM ip_bans WHERE ip = ?", ip);
}

}  // namespace qv
