// The player page: who the character is, whether it is online, its account,
// the whole character editor and read-only tables of everything it carries,
// then the moderation buttons. The account is read on the request side
// first; the page then runs on the zone task that holds the character and
// reads that zone's state directly, into a buffer sent once the zone has
// finished with it.
#include "console/character_editor.hpp"
#include "console/inventory_tables.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "console/player_form.hpp"
#include "database/console_rows.hpp"
#include "gamedata/load.hpp"
#include "web/page.hpp"
#include "web/page_routes.hpp"
#include "world/state.hpp"

#include <fmt/core.h>

#include <string_view>
#include <utility>
#include <vector>

namespace qv {

namespace {

void writeModeration(htmlWriter& w, std::uint32_t id, bool hasClient, const playerAccountFacts& account) {
  w.raw("<h2 id='moderation'>Moderation</h2>");
  if (hasClient) {
    w.print("<form method='post' action='admin/players/{}/kick'><button>Kick player</button></form>", id);
  }
  if (account.banned) {
    w.print("<form method='post' action='admin/players/{}/unban'><button>Unban character</button></form>", id);
  } else {
    w.print("<form method='post' action='admin/players/{}/ban'><button>Ban character</button></form>", id);
  }
  if (!account.lastIP.empty()) {
    w.print(
        "<form method='post' action='admin/players/{}/ban-ip'><input type='hidden' name='ip' value='{}'>"
        "<button>Ban IP {}</button></form>",
        id, account.lastIP, account.lastIP);
  }
  w.print(
      "<form method='post' action='admin/players/{}/delete' onsubmit='return confirm(&#34;Permanently delete this "
      "player and their belongings?&#34;)'><button>Delete player</button></form>",
      id);
}

// The page is long (the editor alone has hundreds of fields): links at the
// top reach its tables and the moderation buttons. The links name the page
// itself, since the console's base address is not the page's.
void writeSectionLinks(htmlWriter& w, std::uint32_t id, bool reclaim) {
  std::vector<std::pair<std::string_view, std::string_view>> sections{
      {"character-data", "Character data"}, {"inventory", "Inventory"}, {"equipment", "Equipment"}, {"bank", "Bank"}};
  if (reclaim) sections.emplace_back("reclaim", "Reclaim");
  sections.emplace_back("moderation", "Moderation");
  w.raw("<nav aria-label='Sections of this page'><p>");
  for (std::size_t i = 0; i < sections.size(); ++i) {
    w.print("{}<a href='admin/players/{}#{}'>{}</a>", i == 0 ? "" : " | ", id, sections[i].first, sections[i].second);
  }
  w.raw("</p></nav>");
}

// The Connected cell: a ready client is in the world. Right after a save that
// sent the client through a reload, it is on its way back rather than gone.
std::string_view connectedText(bool ready, std::string_view saved) {
  if (ready) return "Yes";
  return saved == savedReloading ? "Reconnecting after the save" : "No";
}

}  // namespace

void writeMissingPlayer(pageResponse& res, std::string_view baseURL, std::uint32_t id) {
  adminPageStart(res, baseURL, "Player", sectionPlayers);
  res.status = 404;
  htmlWriter w(res.body);
  w.print(
      "<h1>No such player</h1><p>No player has the ID {}: it was deleted, or never existed.</p>"
      "<p><a href='admin/players'>All players</a></p>",
      id);
  adminPageEnd(res);
}

std::shared_ptr<character> consolePlayer(server& zone, const pageRequest& req, pageResponse& res) {
  const auto id = decimalNumberOf(req.pathValue("character"));
  if (!id) {
    writePlainError(res, 400, "Invalid player");
    return nullptr;
  }
  const auto found = zone.characters.find(*id);
  if (found == zone.characters.end() || !found->second || found->second->npc) {
    writePlainError(res, 404, "404 page not found");
    return nullptr;
  }
  return found->second;
}

result<playerAccountFacts> readUserPage(const server& srv, std::uint32_t id) {
  if (!srv.db) return fail(error("no world database"));
  return readPlayerAccount(*srv.db, id);
}

void writeUserPage(server& zone, pageResponse& res, const pageRequest& req, const result<playerAccountFacts>& account) {
  const std::shared_ptr<character> found = consolePlayer(zone, req, res);
  if (!found) {
    if (res.status == 404) {
      res = pageResponse{};
      writeMissingPlayer(res, zone.baseURL, decimalNumberOf(req.pathValue("character")).value_or(0));
    }
    return;
  }
  const std::uint32_t id = found->id;
  const character& c = *found;
  if (!account) {
    writePlainError(res, 500, account.error().message());
    return;
  }
  const auto client = zone.clients.find(id);
  const bool hasClient = client != zone.clients.end() && client->second;
  const bool connected = hasClient && client->second->ready;
  const characterEditor e = editor(*zone.statTables, c);

  std::string tables;
  {
    htmlWriter t(tables);
    const playerInventory inventory = c.inventory ? *c.inventory : playerInventory{};
    inventoryTables(t, gameData(), inventory, zone.items);
  }

  const formValues query = queryValues(req);
  const std::string_view saved = query.get("saved");
  adminPageStart(res, zone.baseURL, "Player", sectionPlayers);
  htmlWriter w(res.body);
  if (query.get("password") == "saved") w.raw("<p role='status'>Password changed.</p>");
  if (saved == savedInPlace) w.raw("<p role='status'>Saved.</p>");
  if (saved == savedReloading) {
    w.raw("<p role='status'>Saved. The player's client is loading the world again to show the change.</p>");
  }
  w.print(
      "<h1>{}</h1><table><tr><th scope='row'>Player ID</th><td>{}</td></tr><tr><th scope='row'>Connected</th>"
      "<td>{}</td></tr><tr><th scope='row'>Account</th><td>{}</td></tr></table>",
      e.Profile.Name, id, connectedText(connected, saved), account->adopted ? "Adopted" : "Unadopted visitor");
  writeSectionLinks(w, id, c.inventory && !c.inventory->Reclaim.empty());
  w.print("<p><a href='admin/players/{}/teleport'>Teleport</a></p>", id);
  if (account->adopted) w.print("<p><a href='admin/players/{}/password'>Change password</a></p>", id);
  w.raw("<h2 id='character-data'>Character data</h2>");
  renderPlayerForm(w, e);
  w.raw(tables);
  writeModeration(w, id, hasClient, *account);
  adminPageEnd(res);
}

namespace {

ownerRequest routeUserPage(server& srv, const pageRequest& req, pageResponse& refusal) {
  // Filled by `prepare` before the owner is asked, read only there afterwards.
  auto account = std::make_shared<result<playerAccountFacts>>(fail(error("the account was not read")));
  const auto id = decimalNumberOf(req.pathValue("character"));
  auto prepare = [s = &srv, account, id = id.value_or(0)] { *account = readUserPage(*s, id); };
  ownerRequest request = playerRequest(
      req, refusal,
      [account](server& zone, pageResponse& res, const pageRequest& r) { writeUserPage(zone, res, r, *account); },
      std::move(prepare));
  request.missing = [base = srv.baseURL, id = id.value_or(0)](pageResponse& res) { writeMissingPlayer(res, base, id); };
  return request;
}

}  // namespace

page userPage() { return ownerPage{routeUserPage}; }

}  // namespace qv
