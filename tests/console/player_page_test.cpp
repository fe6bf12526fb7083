// The player page behind the real front: the account header, the editor,
// the item tables and the moderation buttons, as the zone sees the player.
#include "console_fixture.hpp"

#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "world/item_store.hpp"

#include <fmt/core.h>

namespace qv {
namespace {

// Requests the player page through the console front and compares the returned HTML with literal
// fragments. A test player has up to three independent parts: addPlayer puts the character and its
// items into the zone's memory, store writes its database rows, and attach gives it a client.
// Leaving a part out is how the tests reach the page's error and idle branches. The tests add
// players, call start(), then take the session from setUp() and send it with their requests.
// Clients and bans change which moderation buttons are expected.
constexpr std::uint32_t pikeTemplate = 300001, pageSatchelTemplate = 300030;

// The shipped game content as the process-wide tables, loaded once.
void loadShippedContent() { loadShippedGameData(); }

struct PlayerPage : consoleTest {
  // Empty until a test assigns the result of setUp(), which needs a started server; the requests
  // after that carry it.
  std::string session;

  void SetUp() override {
    consoleTest::SetUp();
    // addPlayer records items against gameData(), so the tables have to be loaded before a test
    // adds its first player.
    loadShippedContent();
  }

  // Fills only the zone's memory. A player added here without a later store() has no database
  // rows, which the refusal test relies on.
  std::shared_ptr<character> addPlayer(std::uint32_t id, std::string name, playerInventory inv = {}) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = std::move(name);
    c->level = 12;
    c->playfield = 950;
    // Items are entered one by one under their ID. A container's contents are looked up by the
    // container's own ID, and an item without an entry in Containers is recorded with an empty
    // list.
    for (const ownedItem& i : allItems(inv)) {
      const auto contents = inv.Containers.find(i.ID);
      srv->items[i.ID] =
          recordItem(gameData(), i, contents == inv.Containers.end() ? std::vector<ownedItem>{} : contents->second);
    }
    // The inventory is moved away here, so this must stay after the loop, which still reads both
    // the items and the container map from it.
    c->inventory = box<playerInventory>::of(std::move(inv));
    srv->characters[id] = c;
    return c;
  }
  // Salt and hash are either both filled or both empty, and that is how the page tells an adopted
  // player from a visitor. An ASSERT that fails in here leaves only this helper; the calling test
  // runs on.
  void store(std::uint32_t id, std::string_view name, bool adopted, std::string_view lastIP = "") {
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, password_salt, password_hash) VALUES (?, ?, ?, ?)", id,
                          std::string(name), std::string(adopted ? "s" : ""), std::string(adopted ? "h" : "")));
    // An empty last_ip is the default, and for such a player the page is expected to offer no "Ban
    // IP" button.
    ASSERT_FALSE(db->exec("INSERT INTO players (id, last_ip) VALUES (?, ?)", id, std::string(lastIP)));
  }
  // Replaces a client the player may already have. With ready false it stands for a client that is
  // connected but still loading the world.
  void attach(std::uint32_t id, bool ready) {
    auto client = std::make_shared<worldClient>();
    client->ready = ready;
    srv->clients[id] = client;
  }
};

TEST_F(PlayerPage, RefusesWhatIsNoPlayer) {
  addPlayer(5, "Hale");
  auto npc = addPlayer(1000001, "Guard");
  // The character is in the zone under this ID, so only the flag makes the page answer as if there
  // were no such player.
  npc->npc = true;
  addPlayer(6, "Unstored");  // in the zone, but without its account rows
  start();
  session = setUp();
  // An id that parses but names no player (deleted, never made, an NPC) is
  // answered inside the console's frame, with the way back to the list.
  const auto missing = [](std::string_view id) {
    return fmt::format(
        "<h1>No such player</h1><p>No player has the ID {}: it was deleted, or never existed.</p>"
        "<p><a href='admin/players'>All players</a></p></main>",
        id);
  };
  struct refusal {
    std::string target;
    int status;
    std::string text;
  };
  // Two kinds of refusal: an ID that is no unsigned 32-bit number gets 400, and one that parses
  // but names no player gets 404. 4294967296 is 2^32, one more than the largest such number, so it
  // must be refused and not wrap round to 0.
  for (const refusal& r : std::vector<refusal>{{"/admin/players/abc", 400, "Invalid player\n"},
                                               {"/admin/players/4294967296", 400, "Invalid player\n"},
                                               {"/admin/players/-5", 400, "Invalid player\n"},
                                               {"/admin/players/1000001", 404, missing("1000001")},
                                               {"/admin/players/7", 404, missing("7")}}) {
    const httpResponse res = get(r.target, session);
    EXPECT_EQ(res.status, r.status) << r.target;
    // The 400 answer is plain text and is compared whole. The 404 text sits inside a full console
    // page, so it is only searched for, together with the navigation.
    if (r.status == 400) {
      EXPECT_EQ(res.body, r.text) << r.target;
    } else {
      EXPECT_NE(res.body.find("<nav"), std::string::npos) << r.target << ": the console's frame\n" << res.body;
      EXPECT_NE(res.body.find(r.text), std::string::npos) << r.target << "\n" << res.body;
    }
    expectConsoleHeaders(res, r.target);
  }
  // Character 6 passes the lookup in the zone and fails only when its account rows are read. The
  // answer must then be a bare 500, so nothing of the page may have been put into the body by that
  // time.
  const httpResponse unstored = get("/admin/players/6", session);
  EXPECT_EQ(unstored.status, 500);
  EXPECT_EQ(unstored.body.find("<html"), std::string::npos) << "no partial page";
}

TEST_F(PlayerPage, AnIdlePlayerShowsItsAccountEditorTablesAndButtons) {
  playerInventory inv;
  // Slots are numbered from zero inside and from one on the page: slot 64 is the first inventory
  // slot and shows as inventory_slot_1, while slot 3 inside the satchel shows as slot_4.
  inv.Items = {
      ownedItem{.ID = 20, .Type = 51018, .Template = pikeTemplate, .Quality = 1, .Slot = 64, .Count = 1},
      ownedItem{.ID = 21, .Type = 51017, .Template = pageSatchelTemplate, .Quality = 1, .Slot = 65, .Count = 1}};
  // The key must equal the satchel's item ID, 21, because that ties the contents to the item and
  // gives the "Container" heading its link and ID.
  inv.Containers[21] = {
      ownedItem{.ID = 22, .Type = 51018, .Template = pikeTemplate, .Quality = 1, .Slot = 3, .Count = 1}};
  addPlayer(5, "Ha<l>e", inv);
  store(5, "Ha<l>e", true, "192.0.2.7");
  addPlayer(6, "Visitor");
  store(6, "Visitor", false);
  ASSERT_FALSE(db->exec("INSERT INTO player_bans (player_id) VALUES (6)"));
  start();
  session = setUp();

  // The same query that the password form's redirect carries after a successful change; it makes
  // the page show "Password changed."
  httpResponse res = get("/admin/players/5?password=saved", session);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  expectConsoleHeaders(res, "player page");
  const std::string& page = res.body;
  // Each fragment is searched for on its own, so order is checked only within a fragment. The
  // longer ones pin down the neighbours of an element, for example that nothing stands between the
  // ban button and the IP ban form.
  for (const std::string_view part : {
           "<title>Player - DU Zurar</title>",
           "<a href='admin/players' aria-current='page'>Players</a>",
           "<p role='status'>Password changed.</p><h1>Ha&lt;l&gt;e</h1><table><tr><th scope='row'>Player ID</th>"
           "<td>5</td></tr><tr><th scope='row'>Connected</th><td>No</td></tr><tr><th scope='row'>Account</th>"
           "<td>Adopted</td></tr></table><nav aria-label='Sections of this page'><p><a "
           "href='admin/players/5#character-data'>Character data</a> | <a "
           "href='admin/players/5#inventory'>Inventory</a>"
           " | <a href='admin/players/5#equipment'>Equipment</a> | <a href='admin/players/5#bank'>Bank</a> | <a "
           "href='admin/players/5#moderation'>Moderation</a></p></nav><p><a href='admin/players/5/teleport'>Teleport"
           "</a></p><p><a "
           "href='admin/players/5/password'>Change password</a></p><h2 id='character-data'>Character data</h2>",
           "<form class='player-editor' method='post' action='admin/players/5'>",
           "name='inventory.slots.inventory_slot_1' value='20'",
           "<h2 id='inventory'>Inventory</h2>",
           "<h2 id='equipment'>Equipment</h2>",
           "<h2 id='bank'>Bank</h2>",
           "<td>inventory_slot_1</td><td><img class='item-icon' src='admin/item-icons/9001'",
           "<h2>Container <a href='admin/items/21'><img class='item-icon' src='admin/item-icons/9006' width='32' "
           "height='32' alt='' loading='lazy'>Canvas Satchel (ID 21)</a></h2>",
           "<tr><td>slot_4</td><td><img class='item-icon' src='admin/item-icons/9001'",
           "<h2 id='moderation'>Moderation</h2><form method='post' action='admin/players/5/ban'><button>Ban "
           "character</button></form>"
           "<form method='post' action='admin/players/5/ban-ip'><input type='hidden' name='ip' value='192.0.2.7'>"
           "<button>Ban IP 192.0.2.7</button></form><form method='post' action='admin/players/5/delete'",
           "onsubmit='return confirm(&#34;Permanently delete this player and their belongings?&#34;)'><button>",
           "<button>Delete player</button></form></main></body></html>",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // The editor's fields: 298 without reclaim entries.
  const auto form = page.substr(page.find("<form class='player-editor'"));
  std::size_t labels = 0;
  // Counts up to the first closing form tag, so labels of later forms do not matter. When no label
  // is left, find gives npos, which is larger than the position of the closing tag, and the loop
  // ends.
  for (auto at = form.find("<label>"); at < form.find("</form>"); at = form.find("<label>", at + 1)) ++labels;
  EXPECT_EQ(labels, 298u);
  EXPECT_EQ(page.find("<h2 id='reclaim'>Reclaim</h2>"), std::string::npos);
  // No client was attached to player 5, so there is nobody to kick.
  EXPECT_EQ(page.find("Kick player"), std::string::npos);

  // Player 6 is the opposite case: unadopted, banned, without a last IP and without containers.
  // The password link, the IP ban and the container tables must be gone, and "Unban" replaces
  // "Ban".
  res = get("/admin/players/6", session);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("<td>Unadopted visitor</td>"), std::string::npos);
  EXPECT_EQ(res.body.find("Change password"), std::string::npos);
  EXPECT_EQ(res.body.find("Password changed."), std::string::npos);
  EXPECT_NE(res.body.find("<form method='post' action='admin/players/6/unban'><button>Unban character</button>"),
            std::string::npos);
  EXPECT_EQ(res.body.find("Ban IP"), std::string::npos);
  EXPECT_EQ(res.body.find("<h2>Container"), std::string::npos);
}

TEST_F(PlayerPage, ConnectedOnlyWhenReadyKickWithAnyClient) {
  addPlayer(5, "Hale");
  store(5, "Hale", true);
  start();
  session = setUp();
  // After an editor save (the `saved` value of its redirect) the page says
  // so; a client the save sent through a reload is on its way back.
  struct clientCase {
    const char* what;
    // Three states: nullopt means no client at all, false a client that is still loading, true one
    // that is ready.
    std::optional<bool> ready;
    std::string connected;
    bool kick;
    std::string query = "";
    // The status paragraph expected on the page; empty means that "Saved." must not appear
    // anywhere.
    std::string line = "";
  };
  const std::string reloading =
      "<p role='status'>Saved. The player's client is loading the world again to show the "
      "change.</p>";
  // "Reconnecting after the save" needs both saved=reload and a client that is missing or not
  // ready; once it is ready the cell says "Yes" though the query is unchanged. The kick button
  // ignores readiness and follows only whether a client exists.
  for (const clientCase& c :
       {clientCase{"no client", std::nullopt, "No", false}, clientCase{"loading", false, "No", true},
        clientCase{"ready", true, "Yes", true},
        clientCase{"saved in place", true, "Yes", true, "?saved=1", "<p role='status'>Saved.</p>"},
        clientCase{"saved, reloading", std::nullopt, "Reconnecting after the save", false, "?saved=reload", reloading},
        clientCase{"saved, loading", false, "Reconnecting after the save", true, "?saved=reload", reloading},
        clientCase{"saved, back", true, "Yes", true, "?saved=reload", reloading}}) {
    // The cases share one running server, so the client of the case before must go first;
    // otherwise "saved, reloading" would still see the ready client of "saved in place".
    srv->clients.erase(5);
    if (c.ready) attach(5, *c.ready);
    const httpResponse res = get("/admin/players/5" + c.query, session);
    ASSERT_EQ(res.status, 200) << c.what;
    EXPECT_NE(res.body.find("<th scope='row'>Connected</th><td>" + c.connected + "</td>"), std::string::npos) << c.what;
    // Both status lines begin with "Saved.", so this one search covers them and also catches a
    // line shown without a query.
    EXPECT_EQ(res.body.find("Saved.") != std::string::npos, !c.line.empty()) << c.what;
    if (!c.line.empty()) {
      EXPECT_NE(res.body.find(c.line), std::string::npos) << c.what;
    }
    EXPECT_EQ(res.body.find("<form method='post' action='admin/players/5/kick'><button>Kick player</button></form>") !=
                  std::string::npos,
              c.kick)
        << c.what;
  }
}

}  // namespace
}  // namespace qv
