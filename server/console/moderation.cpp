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
#include "net/await.hpp"
#include "session/player_kick.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"
#include "world/player_kick.hpp"
#include "world/state.hpp"
#include "world/world_runtime.hpp"

#include <fmt/core.h>

#include <memory>

namespace qv {

namespace {

const error& moderationAddressChanged() {
  static const error e("The player's address changed. Reload the player page.");
  return e;
}

// Every zone (observing: a sleeping zone stays asleep), then chat, then the
// browser streams; the first failure ends the kick.
error kickEverywhere(server& srv, const worldServices& services, const kickTarget& target) {
  const auto kick = std::make_shared<playerKick>(target);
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
        return commitWrite(coordinator, lift);
      }
      case moderationAction::banIP: {
        // The page showed the stored address; a player who has moved on
        // since is not the one the administrator meant.
        const std::string stored = canonicalIP(*lastIP);
        if (stored.empty() || stored != ip) return moderationAddressChanged();
        ipBanWrite ban(ip, true);
        if (error err = commitWrite(coordinator, ban)) return err;
        break;
      }
    }
    return kickEverywhere(srv, coordinator, {player, action == moderationAction::banIP ? ip : std::string()});
  });
}

awaitable<void> serveModeratePlayer(server* srv, moderationAction action, httpRequest& req, httpResponse& res) {
  const auto id = playerIDOf(req.pathValue("character"));
  if (!id || *id == 0 || *id >= firstNPCID) {
    writeNotFound(res);
    co_return;
  }
  const error readErr = co_await readBody(req, consoleFormLimit);
  std::string ip;
  if (action == moderationAction::banIP) {
    const auto form = requestForm(req, readErr);
    ip = form ? canonicalIP(form->get("ip")) : std::string();
    if (ip.empty()) {
      writePlainError(res, 400, "Invalid IP address");
      co_return;
    }
  }
  // Named first: a lambda made inside the co_await expression has its
  // captured text moved wrongly by this compiler.
  const auto work = [srv, action, player = *id, ip] { return moderate(*srv, action, player, ip); };
  const error err = co_await offload(work);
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

awaitable<void> serveIPBans(server* srv, httpRequest&, httpResponse& res) {
  const auto db = srv->db;
  const auto read = [db]() -> result<std::vector<std::string>> {
    if (!db) return fail(error("no world database"));
    return bannedIPs(*db);
  };
  auto banned = co_await offload(read);
  if (!banned) {
    writePlainError(res, 500, banned.error().message());
    co_return;
  }
  adminPageStart(res, srv->baseURL, "IP bans", sectionIPBans);
  htmlWriter w(res.body);
  w.print("<h1>IP bans</h1>");
  if (banned->empty()) w.print("<p>No banned IP addresses.</p>");
  for (const std::string& ip : *banned) {
    w.print("<form method='post' action='admin/ip-bans/unban'><button name='ip' value='{}'>Unban {}</button></form>",
            ip, ip);
  }
  adminPageEnd(res);
}

awaitable<void> serveUnbanIP(server* srv, httpRequest& req, httpResponse& res) {
  const error readErr = co_await readBody(req, consoleFormLimit);
  const auto form = requestForm(req, readErr);
  const std::string ip = form ? canonicalIP(form->get("ip")) : std::string();
  if (ip.empty()) {
    writePlainError(res, 400, "Invalid IP address");
    co_return;
  }
  const auto lift = [srv, ip] {
    ipBanWrite write(ip, false);
    return commitWrite(*srv, write);
  };
  const error err = co_await offload(lift);
  if (err) {
    writePlainError(res, 500, err.message());
    co_return;
  }
  writeRedirect(req, res, srv->baseURL + "admin/ip-bans", 303);
}

}  // namespace

httpHandler moderatePlayer(server& srv, moderationAction action) {
  server* s = &srv;
  return [s, action](httpRequest& req, httpResponse& res) { return serveModeratePlayer(s, action, req, res); };
}

httpHandler ipBansPage(server& srv) {
  server* s = &srv;
  return [s](httpRequest& req, httpResponse& res) { return serveIPBans(s, req, res); };
}

httpHandler unbanIP(server& srv) {
  server* s = &srv;
  return [s](httpRequest& req, httpResponse& res) { return serveUnbanIP(s, req, res); };
}

}  // namespace qv
