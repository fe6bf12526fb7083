// Kicks and bans from the player page, and the IP bans page. Each player
// action is one world operation: the stored change first, then the kick in
// every zone, in chat and among the browser streams. A ban stays stored even
// when the kick after it fails; the answer then says so with a 500.
#include "chat/chat_kick.hpp"
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/bans.hpp"
#include "database/identities.hpp"
#include "session/player_kick.hpp"
#include "web/page.hpp"
#include "world/player_kick.hpp"
#include "world/state.hpp"
#include "world/world_runtime.hpp"

#include <fmt/core.h>

#include <memory>

namespace qv {

namespace {

// One shared value that moderate returns and serveModeratePlayer recognises with is(), so that
// this case answers 409 instead of the general 500.
const error& moderationAddressChanged() {
  static const error e("The player's address changed. Reload the player page.");
  return e;
}

// Every zone (observing: a sleeping zone stays asleep), then chat, then the
// browser streams; the first failure ends the kick.
error kickEverywhere(server& srv, const worldServices& services, const kickTarget& target) {
  const auto kick = std::make_shared<playerKick>(target);
  // With a running world each zone in the snapshot gets the same command; without one, the command
  // runs directly on the server's own state.
  if (const auto world = srv.world) {
    auto zones = snapshot(*world);
    if (!zones) return zones.error();
    for (const auto& [playfield, zone] : zones->zones) {
      if (error err = sendZoneRequest(*zone, kick, true)) return err;
    }
  } else {
    (void)kick->execute(srv);
  }
  if (services.chatService) {
    if (error err = services.chatService->call(std::make_shared<kickChat>(target))) return err;
  }
  return stopKickedStreams(srv, target);
}

error moderate(server& srv, moderationAction action, std::uint32_t player, const std::string& ip) {
  return accountOperation(srv, [&](worldCoordinator& coordinator) -> error {
    if (!coordinator.db) return error("no world database");
    // Read for every action, although only the IP ban uses the address: an error here, such as
    // noRows, ends the operation before anything is written, and noRows becomes a 404 in
    // serveModeratePlayer.
    auto lastIP = playerLastIP(*coordinator.db, player);
    if (!lastIP) return lastIP.error();
    switch (action) {
      case moderationAction::kick:
        break;
      case moderationAction::ban: {
        playerBanWrite ban(player, true);
        if (error err = commitWrite(coordinator, ban)) return err;
        break;
      }
      case moderationAction::unban: {
        playerBanWrite lift(player, false);
        // Lifting a ban returns at once, as there is nobody to kick. The plain kick and both bans
        // leave the switch and go on to kickEverywhere.
        return commitWrite(coordinator, lift);
      }
      case moderationAction::banIP: {
        // The page showed the stored address; a player who has moved on
        // since is not the one the administrator meant.
        const std::string stored = canonicalIP(*lastIP);
        // Both addresses have been through canonicalIP, so different spellings of one address
        // still compare equal. A stored address that yields no canonical form is refused as well.
        if (stored.empty() || stored != ip) return moderationAddressChanged();
        ipBanWrite ban(ip, true);
        if (error err = commitWrite(coordinator, ban)) return err;
        break;
      }
    }
    // The target carries an address only for an IP ban; for the other actions it names the player
    // alone.
    return kickEverywhere(srv, coordinator, {player, action == moderationAction::banIP ? ip : std::string()});
  });
}

void serveModeratePlayer(server* srv, moderationAction action, const pageRequest& req, pageResponse& res) {
  const auto id = decimalNumberOf(req.pathValue("character"));
  // Ids from firstNPCID upwards are outside the player range and, like 0 or text that is not a
  // number, answer 404 without starting a world operation.
  if (!id || *id == 0 || *id >= firstNPCID) {
    writeNotFound(res);
    return;
  }
  std::string ip;
  // Only the IP ban reads the form. An unreadable form and an invalid address both end as an empty
  // string and answer 400, so moderate never gets an empty address for this action.
  if (action == moderationAction::banIP) {
    const auto form = requestForm(req, req.bodyError);
    ip = form ? canonicalIP(form->get("ip")) : std::string();
    if (ip.empty()) {
      writePlainError(res, 400, "Invalid IP address");
      return;
    }
  }
  const error err = moderate(*srv, action, *id, ip);
  // The two expected errors must be told apart before the general test, which would turn them into
  // a 500.
  if (is(err, noRows())) {
    writeNotFound(res);
  } else if (is(err, moderationAddressChanged())) {
    writePlainError(res, 409, err.message());
  } else if (err) {
    writePlainError(res, 500, err.message());
  } else {
    writeRedirect(req, res, fmt::format("{}admin/players/{}", srv->baseURL, *id), 303);
  }
}

void serveIPBans(server* srv, const pageRequest&, pageResponse& res) {
  const auto db = srv->db;
  const auto read = [db]() -> result<std::vector<std::string>> {
    if (!db) return fail(error("no world database"));
    return bannedIPs(*db);
  };
  auto banned = read();
  // The list is read before the page frame is started, so an error replaces the page instead of
  // landing in the middle of it.
  if (!banned) {
    writePlainError(res, 500, banned.error().message());
    return;
  }
  adminPageStart(res, srv->baseURL, "IP bans", sectionIPBans);
  htmlWriter w(res.body);
  w.print("<h1>IP bans</h1>");
  if (banned->empty()) w.print("<p>No banned IP addresses.</p>");
  // Each address gets its own form, and the pressed button itself submits the address as `ip`, so
  // no hidden input is needed.
  for (const std::string& ip : *banned) {
    w.print("<form method='post' action='admin/ip-bans/unban'><button name='ip' value='{}'>Unban {}</button></form>",
            ip, ip);
  }
  adminPageEnd(res);
}

void serveUnbanIP(server* srv, const pageRequest& req, pageResponse& res) {
  const auto form = requestForm(req, req.bodyError);
  // Put in canonical form like the address of a new ban, so that the unban names the same entry.
  const std::string ip = form ? canonicalIP(form->get("ip")) : std::string();
  if (ip.empty()) {
    writePlainError(res, 400, "Invalid IP address");
    return;
  }
  // Lifting an IP ban concerns no single player, so this writes directly and does not go through
  // accountOperation or a kick.
  const auto lift = [srv, ip] {
    ipBanWrite write(ip, false);
    return commitWrite(*srv, write);
  };
  const error err = lift();
  if (err) {
    writePlainError(res, 500, err.message());
    return;
  }
  // The redirect leads back to the list, which is read afresh and no longer depends on this POST.
  writeRedirect(req, res, srv->baseURL + "admin/ip-bans", 303);
}

}  // namespace

// The action is fixed when the page is created and copied into the handler, so one function serves
// all four actions and a request cannot choose another.
page moderatePlayer(moderationAction action) {
  return plainPage{
      [action](server& s, const pageRequest& req, pageResponse& res) { serveModeratePlayer(&s, action, req, res); },
      consoleFormLimit};
}

page ipBansPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveIPBans(&s, req, res); }};
}

page unbanIP() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveUnbanIP(&s, req, res); },
                   consoleFormLimit};
}

}  // namespace qv
