// The replace pipeline: a live inventory push for an idle player, a full
// replacement (teleport and redirect, the removal for the others, one
// reconnect admitted), the transfer between zones with the player's items,
// and a transfer the world refuses.
#include "session/replacement.hpp"

#include "database/bans.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "session/inventory_edit.hpp"
#include "simulation/world_directory.hpp"
#include "team_rules/team_packets.hpp"
#include "teams/teams.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/item_store.hpp"
#include "world/login_admissions.hpp"
#include "world/presence.hpp"
#include "world/world_partition.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_fn.hpp"

#include "support/scripted_conn.hpp"
#include "task/log.hpp"

#include "../world/item_templates.hpp"
#include "../world/runtime_support.hpp"
#include "../world/zone_fixture.hpp"

#include <bit>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace qv {
namespace {

constexpr std::uint32_t replacementTeleportMessage = 0x43197D22;
constexpr std::uint32_t itemMoveMessage = 0x47537A24;
constexpr std::uint32_t feedbackMessage = 0x5F4B442A;

// The message type of a game message; 0 for a system packet.
std::uint32_t replacementTypeOf(const std::vector<std::uint8_t>& p) {
  // The length is tested first: the type occupies bytes 20 to 23, so a packet shorter than 24
  // bytes must give 0 before anything is read from it.
  return p.size() >= 24 && getU16(p, 2) == gameMessagePacketType ? getU32(p, 20) : 0;
}

// Keeps one entry per packet, in order, with 0 for system packets. A detached client therefore
// shows as the teleport type followed by 0, the redirect, and an extra or missing packet changes
// the vector's length.
std::vector<std::uint32_t> typesOf(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::uint32_t> out;
  for (const auto& p : packets) out.push_back(replacementTypeOf(p));
  return out;
}

// Players on a zone over a fresh database; with `start`, a world runtime
// over one zone per playfield.
class ReplacementTest : public zoneTest {
 protected:
  // The base set-up has to run first, since the lines after it use the content and the zone.
  void SetUp() override {
    zoneTest::SetUp();
    addItemTemplate(content, stackTemplate, 51005, 0x200);
    addPlainTemplate(content);
    zone->worldPort = 7501;
  }
  void TearDown() override {
    // Only tests that called start() have a runtime. It is stopped before it is released, and both
    // happen before the base class takes down the database the zones work with.
    if (rt) rt->stop();
    rt.reset();
    zoneTest::TearDown();
  }

  // A stored player standing at (50, 10, 50) of `playfield`, holding `inv`.
  std::shared_ptr<character> addPlayer(server& z, std::uint32_t id, std::uint32_t playfield,
                                       const playerInventory& inv = {}) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "Traveller " + std::to_string(id);
    c->playfield = playfield;
    c->position = {50, 10, 50};
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 1;
    c->profession = 1;
    c->stats = defaultCharacterStats(*z.statTables, 1);
    // maximumHealth reads the character itself, so the level, profession, appearance and stats are
    // filled in before this line.
    c->health = maximumHealth(*z.statTables, *c);
    c->inventory = box<playerInventory>::of(inv);
    c->savedProfile.ID = id;
    z.characters[id] = c;
    // An item is recorded twice under its ID: its contents in items and its holder and slot in
    // itemPlacements. start() finds an item's zone through the placement, so an item without one
    // would be left behind.
    for (const auto& item : inv.Items) {
      z.items[item.ID] = recordItem(content, item, {});
      itemPlacement p;
      p.Player = id;
      p.Slot = item.Slot;
      z.itemPlacements[item.ID] = p;
    }
    // Taking the maximum keeps the zone's item counter from falling: after a player with LastID
    // 30, one with an empty inventory leaves it at 30.
    z.nextItem = std::max(z.nextItem, inv.LastID);
    // An error converts to true, so EXPECT_FALSE means success throughout these tests. The row
    // gives the later saves something to update and storedPlace() something to read.
    EXPECT_FALSE(db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", id, c->name, playfield));
    return c;
  }
  // A ready client of the player, seeing `sees`.
  std::shared_ptr<worldClient> connect(server& z, std::uint32_t id, std::vector<std::uint32_t> sees = {}) {
    auto conn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{}, "127.0.0.1");
    // The connection is also kept here by player id, so that sent() can still read what was
    // written after a replacement has taken the client out of the zone.
    conns[id] = conn;
    auto client = readyClient(id, conn, false);
    client->remoteAddress = "127.0.0.1:40000";
    for (std::uint32_t other : sees) client->players.insert(other);
    z.clients[id] = client;
    return client;
  }
  // Splits everything written since the connection was made, not just the latest packets. A test
  // interested in later traffic has to remember the earlier packet count and skip that many.
  std::vector<std::vector<std::uint8_t>> sent(std::uint32_t id) { return splitPackets(conns.at(id)->written()); }

  // Starts from the character's current form, so that only the playfield and position differ from
  // what the zone holds.
  userData movedTo(const character& c, std::uint32_t playfield, vec3 at) {
    userData u = userDataOf(*zone->statTables, c);
    u.Playfield = playfield;
    u.Position = at;
    return u;
  }
  // Reads the database rather than memory, as "playfield x z"; the result stays empty if the
  // player has no row.
  std::string storedPlace(std::uint32_t id) {
    std::string out;
    EXPECT_FALSE(db->forEach(fmt::format("SELECT playfield, position_x, position_z FROM characters WHERE id = {}", id),
                             [&](const statement& row) {
                               out = fmt::format("{} {} {}", row.text(0), row.text(1), row.text(2));
                               return error();
                             }));
    return out;
  }

  // Moves the zone's state into a world runtime, one zone per playfield of
  // its characters.
  void start() {
    worldPartition parts;
    for (auto& [id, c] : zone->characters) {
      auto& part = parts[c->playfield];
      // The first character found on a playfield creates that playfield's zone. A playfield
      // without characters gets none, which is why the transfer tests place player 9 on 705 as a
      // destination.
      if (!part) part = newZone(*zone, 0, wallTime{}, 0, wallTime{});
      part->characters[id] = c;
      // A client must land in the same zone as its character. The pointers are shared, so
      // characters and connections held by a test remain the ones the runtime works on.
      if (auto client = zone->clients.find(id); client != zone->clients.end()) part->clients[id] = client->second;
    }
    for (auto& [item, p] : zone->itemPlacements) {
      // An item goes to the zone of its holder's playfield. That zone exists by now, because the
      // loop above has already visited every character.
      auto& part = parts[zone->characters.at(p.Player)->playfield];
      part->items[item] = zone->items.at(item);
      part->itemPlacements[item] = p;
    }
    auto made = newWorldRuntime(*zone, std::move(parts), worldHooks{});
    ASSERT_TRUE(made) << made.error().message();
    rt = *made;
  }
  // Asks the runtime's ownership directory instead of searching the zones, so calling it before
  // and after an update shows whether the player changed owner.
  std::shared_ptr<zoneRuntime> zoneOf(std::uint32_t id) {
    auto found = owner(*rt, id);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : nullptr;
  }
  // Runs f as a request to the zone and hands back its error. Checks inside f therefore return a
  // described error for a failure and an empty one for success, and callers read captured results
  // as soon as this returns.
  error run(zoneRuntime& z, std::function<error(server&)> f) {
    return sendZoneRequest(z, std::make_shared<zoneFn>(std::move(f)), false);
  }

  std::map<std::uint32_t, std::shared_ptr<testing::scriptedConn>> conns;
  std::shared_ptr<worldRuntime> rt;
};

TEST_F(ReplacementTest, AnInventoryOnlyEditOfAnIdlePlayerIsPushedLiveAndABusyOneReloads) {
  playerInventory inv;
  inv.LastID = 20;
  inv.Items = {stack(11, 64, 3), stack(12, 66, 2)};
  struct {
    const char* name;
    bool loading;
    bool changeCredits;
    bool live;
  } cases[] = {
      {"idle, only items moved", false, false, true},
      {"loading", true, false, false},
      {"credits changed too", false, true, false},
  };
  // A new id for each row gives it a new character and connection, so sent(id) holds only that
  // row's packets.
  std::uint32_t id = 7;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto live = addPlayer(*zone, id, 950, inv);
    auto client = connect(*zone, id);
    client->loading = tc.loading;
    character edited = *live;
    playerInventory swapped = inv;
    // The two stacks trade places: 12 goes to 64 and 11 to 66. Slot 65 stays empty in between, and
    // that gap is what forces the extra move checked below.
    swapped.Items = {stack(11, 66, 3), stack(12, 64, 2)};
    if (tc.changeCredits) swapped.Credits = 5;
    edited.inventory = box<playerInventory>::of(swapped);
    // Asked before the edit is applied, while the live character still has the old inventory to
    // compare with.
    EXPECT_EQ(liveInventoryEdit(*zone, *live, edited), tc.live);
    prepareUser(*zone, *live, edited);
    ASSERT_FALSE(applyUser(*zone, *live, edited));
    // Both routes must end with the same inventory on the server; they differ only in how the
    // client learns of it.
    EXPECT_EQ(*live->inventory, swapped);
    const auto types = typesOf(sent(id));
    if (tc.live) {
      // Two removals, then the additions in slot order; the client files the
      // second in its first free slot (65), so a move to 66 follows it.
      EXPECT_EQ(types, (std::vector<std::uint32_t>{characterActionMessage, characterActionMessage, 0x052E2F0C,
                                                   0x052E2F0C, itemMoveMessage}));
      const auto move = sent(id).back();
      // The move names the slot the client chose, 65, at offset 40 and the wanted slot, 66, at
      // offset 52.
      EXPECT_EQ(getU32(move, 40), 65u);
      EXPECT_EQ(getU32(move, 52), 66u);
      EXPECT_TRUE(zone->clients.contains(id));
    } else {
      // The reload route sends the teleport and the redirect and drops the client from the zone,
      // with no item messages at all.
      EXPECT_EQ(types, (std::vector<std::uint32_t>{replacementTeleportMessage, 0}));
      EXPECT_FALSE(zone->clients.contains(id));
    }
    ++id;
  }
}

TEST_F(ReplacementTest, AReplacementSavesTeleportsAndAdmitsOneReconnectFromTheClientsAddress) {
  auto c = addPlayer(*zone, 7, 950);
  addPlayer(*zone, 8, 950);
  connect(*zone, 7);
  // Player 8 has 7 among the players it sees, so its connection can show the removal when 7
  // leaves.
  connect(*zone, 8, {7});
  // Two running programs show that the replacement filters them: 157490 has to be gone afterwards,
  // while 4242 stays.
  c->activeNanos = {activeNano{.program = 157490}, activeNano{.program = 4242}};
  c->health = 60'000;  // above any maximum
  // The reserved nano is given back in the replacement: 3 + 2 makes 5, capped at the maximum, and
  // the reservation drops to 0.
  c->nano = 3;
  c->nanoReserved = 2;

  // No runtime is started in this test, so the character stays in this one zone even though its
  // playfield becomes 705, and c can be checked directly.
  ASSERT_FALSE(updateUser(*zone, movedTo(*c, 705, {100, 16, 302.5f})));
  EXPECT_EQ(storedPlace(7), "705 100.0 302.5");
  EXPECT_EQ(c->playfield, 705u);
  ASSERT_EQ(c->activeNanos.size(), 1u);
  EXPECT_EQ(c->activeNanos[0].program, 4242u);
  EXPECT_EQ(c->health, maximumHealth(*zone->statTables, *c));
  EXPECT_EQ(c->nano, std::min(5u, maximumNano(*zone->statTables, *c)));
  EXPECT_EQ(c->nanoReserved, 0u);
  EXPECT_EQ(c->savedPosition.Playfield, 705u);

  const auto packets = sent(7);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(replacementTypeOf(packets[0]), replacementTeleportMessage);
  const auto& t = packets[0];
  // Coordinates travel as the bit patterns of floats, so they are cast back before comparing: x is
  // at offset 36 and z at 44.
  EXPECT_EQ(std::bit_cast<float>(getU32(t, 36)), 100.0f);
  EXPECT_EQ(std::bit_cast<float>(getU32(t, 44)), 302.5f);
  EXPECT_EQ(getU32(t, 48), 1u);
  EXPECT_EQ(getU32(t, 60), 40016u);
  EXPECT_EQ(getU32(t, 64), 705u);
  const std::vector<std::uint8_t> redirect{0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1A, 0x00, 0x00,
                                           0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3C,
                                           0x7F, 0x00, 0x00, 0x01, 0x1D, 0x4D, 0x00, 0x00};
  EXPECT_EQ(packets[1], redirect);
  EXPECT_FALSE(zone->clients.contains(7));

  // The other player on the old playfield sees the traveller go.
  const auto seen = sent(8);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(replacementTypeOf(seen.back()), removalMessage);
  EXPECT_EQ(getU32(seen.back(), 28), 7u);

  // A wrong address is refused without using up the admission, the right one then takes it, and a
  // second try from the right address finds nothing left.
  EXPECT_FALSE(zone->loginAdmissions->take(7, "10.9.9.9"));
  EXPECT_TRUE(zone->loginAdmissions->take(7, "127.0.0.1"));
  EXPECT_FALSE(zone->loginAdmissions->take(7, "127.0.0.1"));
}

// A replaced player's connection is detached and told to reconnect; a
// browser need not come back, so its leaving is logged then. A game client
// on the world port always reconnects and logs nothing until it does.
TEST_F(ReplacementTest, ABrowserPlayersReplacementIsLoggedAsItsLeaving) {
  ASSERT_FALSE(openLogFile((dir / "logs").string()));
  struct caseRow {
    std::uint32_t id;
    std::string token;
    int lines;
  };
  for (const caseRow& row : {caseRow{7, "aa", 1}, caseRow{8, "", 0}}) {
    auto c = addPlayer(*zone, row.id, 950);
    c->browserTokenHash = row.token;
    connect(*zone, row.id)->browserTokenHash = row.token;
    // The playfield stays 950, so the logged line comes from the connection being given up and not
    // from a change of playfield.
    ASSERT_FALSE(updateUser(*zone, movedTo(*c, 950, {60, 10, 60})));
    EXPECT_FALSE(zone->clients.contains(row.id));
  }
  // The log is closed before it is read back, so that writing has ended when the lines are
  // counted.
  closeLogFile();
  std::ifstream in(dir / "logs" / "server.log");
  std::map<std::uint32_t, int> logged;
  for (std::string line; std::getline(in, line);) {
    for (std::uint32_t id : {7u, 8u}) {
      const std::string want =
          fmt::format("Player disconnected: \"Traveller {0}\" (character {0}) from 127.0.0.1:40000", id);
      // Only the end of the line is compared, so whatever the log puts before the message does not
      // matter.
      if (line.ends_with(want)) ++logged[id];
    }
  }
  EXPECT_EQ(logged[7], 1);
  // Looking up an id that was never counted inserts it with 0, so a missing line compares as 0.
  EXPECT_EQ(logged[8], 0);
}

TEST_F(ReplacementTest, OnlyLoadedPlayersAreReplaced) {
  auto c = addPlayer(*zone, 7, 950);
  userData unknown = movedTo(*c, 705, {1, 1, 1});
  // The form is otherwise a valid one made from player 7, so the refusal can only come from the
  // id, which no character here has.
  unknown.ID = 9;
  EXPECT_EQ(updateUser(*zone, unknown).message(), "unknown player");
  // The second case does find a character under its id, but an NPC. It must be refused with the
  // same message as an absent one.
  auto npc = std::make_shared<character>(*c);
  npc->id = 1'000'001;
  npc->npc = true;
  zone->characters[npc->id] = npc;
  unknown.ID = npc->id;
  EXPECT_EQ(updateUser(*zone, unknown).message(), "unknown player");
}

TEST_F(ReplacementTest, ATransferTakesThePlayerAndItsItemsToTheZoneOfItsNewPlayfield) {
  playerInventory inv;
  inv.LastID = 30;
  inv.Items = {plain(21, 1), stack(22, 70, 4)};
  auto c = addPlayer(*zone, 7, 950, inv);
  addPlayer(*zone, 9, 705);
  connect(*zone, 7);
  start();
  // The old zone is remembered before the update, because zoneOf(7) names the destination
  // afterwards.
  const auto from = zoneOf(7);
  ASSERT_FALSE(run(*from, [&](server& z) { return updateUser(z, movedTo(*z.characters.at(7), 705, {10, 16, 10})); }));

  // The old zone must have given up the character, its item and its placement together; anything
  // left would exist in two zones at once.
  EXPECT_FALSE(run(*from, [](server& z) -> error {
    if (z.characters.contains(7) || z.items.contains(21) || z.itemPlacements.contains(22)) {
      return error("the old zone kept the traveller");
    }
    return {};
  }));
  const auto to = zoneOf(7);
  ASSERT_NE(to, from);
  // The destination is the zone already holding player 9, not a new one made for the traveller.
  EXPECT_EQ(to, zoneOf(9));
  EXPECT_FALSE(run(*to, [](server& z) -> error {
    // A zone keeps its characters in a map and its players in a separate index; the arrival has to
    // show up in both.
    if (!z.characters.contains(7) || !z.zone->players.contains(7)) return error("the traveller did not arrive");
    if (!z.items.contains(21) || z.itemPlacements.at(22).Slot != 70) return error("its items did not arrive");
    return {};
  }));
  EXPECT_EQ(storedPlace(7), "705 10.0 10.0");
  EXPECT_EQ(typesOf(sent(7)), (std::vector<std::uint32_t>{replacementTeleportMessage, 0}));
}

TEST_F(ReplacementTest, AMoveWithinThePlayfieldStaysInTheZone) {
  addPlayer(*zone, 7, 950);
  connect(*zone, 7);
  start();
  const auto from = zoneOf(7);
  ASSERT_FALSE(run(*from, [&](server& z) { return updateUser(z, movedTo(*z.characters.at(7), 950, {80, 10, 90})); }));
  EXPECT_EQ(zoneOf(7), from);
  EXPECT_FALSE(run(*from, [](server& z) -> error {
    // The character stays but its client does not: even a move within one zone makes the player
    // reconnect.
    return z.characters.contains(7) && !z.clients.contains(7) ? error() : error("the traveller left the zone");
  }));
  EXPECT_EQ(storedPlace(7), "950 80.0 90.0");
  EXPECT_EQ(typesOf(sent(7)), (std::vector<std::uint32_t>{replacementTeleportMessage, 0}));
}

TEST_F(ReplacementTest, ARefusedTransferLeavesThePlayerStoredWhereItWasAndEndsItsConnectionWithTheReason) {
  playerInventory inv;
  inv.LastID = 30;
  inv.Items = {stack(22, 70, 4)};
  addPlayer(*zone, 7, 950, inv);
  addPlayer(*zone, 8, 950);
  addPlayer(*zone, 9, 705);
  connect(*zone, 7);
  connect(*zone, 8, {7});
  start();
  const auto from = zoneOf(7);
  const auto elsewhere = zoneOf(9);
  // The directory now believes the player is elsewhere, so it refuses the
  // transfer from this zone.
  worldOwnership moved{7, elsewhere, {}};
  // The completion handle is copied out first, because the message is moved away on the next line.
  // Waiting on it makes sure the directory has taken the false owner before the transfer is tried.
  const auto done = moved.done;
  ASSERT_FALSE(rt->ownership.send(std::move(moved)));
  done.wait();

  error refused;
  // The refusal is carried out through a captured variable while the lambda itself returns
  // success, so a failure to run the request cannot be mistaken for the refused transfer.
  ASSERT_FALSE(run(*from, [&](server& z) {
    refused = updateUser(z, movedTo(*z.characters.at(7), 705, {10, 16, 10}));
    return error();
  }));
  EXPECT_EQ(refused.message(), "character 7 transfer has a stale source owner");
  EXPECT_FALSE(run(*from, [](server& z) -> error {
    const auto c = z.characters.find(7);
    if (c == z.characters.end() || !z.zone->players.contains(7)) return error("the player left its zone");
    if (c->second->playfield != 950 || c->second->position != vec3{50, 10, 50}) return error("the player moved");
    if (!z.items.contains(22) || !z.itemPlacements.contains(22)) return error("its items left");
    return {};
  }));
  // The row must agree with the state in memory: the new place, 705, must not remain stored when
  // the transfer is refused.
  EXPECT_EQ(storedPlace(7), "950 50.0 50.0");

  const auto packets = sent(7);
  // The feedback is the only packet. Neither a teleport nor a redirect may have gone out, since
  // the client would otherwise travel to a zone that does not have the player.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(replacementTypeOf(packets[0]), feedbackMessage);
  // The text's length is at offset 36 and its bytes start at 40.
  const std::string text(packets[0].begin() + 40, packets[0].begin() + 40 + getU32(packets[0], 36));
  EXPECT_EQ(text, "Travel failed: character 7 transfer has a stale source owner. Log in again to continue.");
  EXPECT_TRUE(conns.at(7)->closed());
  // The neighbour still sees the player removed, although the character itself stays in the zone,
  // because its connection has ended.
  EXPECT_EQ(replacementTypeOf(sent(8).back()), removalMessage);
}

// Here the directory accepts the transfer and the arrival fails, so the player has to be put back.
// In the refused transfer above it never left.
TEST_F(ReplacementTest, ADestinationThatRefusesTheArrivalSendsThePlayerBackWhereItIsStoredAgain) {
  playerInventory inv;
  inv.LastID = 30;
  inv.Items = {stack(22, 70, 4)};
  addPlayer(*zone, 7, 950, inv);
  addPlayer(*zone, 9, 705);
  connect(*zone, 7);
  start();
  const auto from = zoneOf(7);
  const auto to = zoneOf(9);
  // The destination already holds a character of the same id.
  ASSERT_FALSE(run(*to, [](server& z) {
    // Copying player 9 and changing the id to 7 gives a character that collides with the traveller
    // on arrival.
    auto stale = std::make_shared<character>(*z.characters.at(9));
    stale->id = 7;
    z.characters[7] = stale;
    return error();
  }));
  // updateUser reports success even so; the return shows only in the zones, the directory and the
  // stored row.
  ASSERT_FALSE(run(*from, [&](server& z) { return updateUser(z, movedTo(*z.characters.at(7), 705, {10, 16, 10})); }));
  // The client was sent on its way; the player came back to its old zone.
  EXPECT_EQ(typesOf(sent(7)), (std::vector<std::uint32_t>{replacementTeleportMessage, 0}));
  // Ownership has to come back along with the character, or later requests for player 7 would go
  // to the wrong zone.
  EXPECT_EQ(zoneOf(7), from);
  EXPECT_FALSE(run(*from, [](server& z) -> error {
    const auto c = z.characters.find(7);
    if (c == z.characters.end() || !z.zone->players.contains(7)) return error("the player is not back");
    if (c->second->playfield != 950 || c->second->position != vec3{50, 10, 50}) return error("not at its old place");
    if (!z.items.contains(22) || z.itemPlacements.at(22).Slot != 70) return error("its items are not back");
    return {};
  }));
  EXPECT_EQ(storedPlace(7), "950 50.0 50.0");
}

// A member's side changes in a replacement: its team's common side is sent
// at once to its mates in this zone, and through their own zone to the mates
// elsewhere.
TEST_F(ReplacementTest, ASideChangeIsShownToTeamMatesHereAndInAnotherZone) {
  // Puts the side above bit 9 beside the value addPlayer uses: side 1 gives 16 + 512 = 528 and
  // side 2 gives 16 + 1024 = 1040. The cast is needed because shifts on a 16-bit value yield an
  // int.
  const auto onSide = [](std::uint16_t side) { return static_cast<std::uint16_t>(1 << 4 | side << 9); };
  const auto team = std::make_shared<const playerTeam>(playerTeam{3, 1, 7, 0, {7, 8, 9}});
  // Player 7 starts on side 1 and its mates on side 2, so the team has no common side until 7
  // changes to 2. Players 7 and 8 share a zone, while 9 has its own.
  for (const auto& [id, playfield, side] : {std::tuple{7u, 950u, 1}, {8u, 950u, 2}, {9u, 705u, 2}}) {
    auto p = addPlayer(*zone, id, playfield);
    p->appearance = onSide(static_cast<std::uint16_t>(side));
    p->team = team;
    p->teamRevision = 1;
    connect(*zone, id);
  }
  start();
  // Each player is published once before anything is counted, so the team state that a first
  // publication sends is not taken for the result of the side change.
  for (const std::uint32_t id : {7u, 8u, 9u}) {
    ASSERT_FALSE(run(*zoneOf(id), [id](server& z) {
      z.zone->presenceDirty.push_back(id);
      publishPresence(*z.zone, z);
      return error();
    }));
  }
  // The team side values a client was sent after its first `from` packets.
  const auto sides = [&](std::uint32_t id, std::size_t from) {
    std::vector<std::uint32_t> out;
    const auto packets = sent(id);
    for (std::size_t i = from; i < packets.size(); ++i) {
      const auto& p = packets[i];
      if (replacementTypeOf(p) == characterStatMessage && getU32(p, messageHeaderSize) == teamSideStat)
        out.push_back(getU32(p, messageHeaderSize + 4));
    }
    return out;
  };
  // Both counts are taken just before the update, so that sides() looks only at packets sent after
  // it.
  const std::size_t nearBefore = sent(8).size(), farBefore = sent(9).size();

  ASSERT_FALSE(run(*zoneOf(7), [&](server& z) {
    userData u = userDataOf(*z.statTables, *z.characters.at(7));
    // Only the appearance differs, so player 7 stays in the zone it shares with 8.
    u.Appearance = onSide(2);
    return updateUser(z, u);
  }));
  // Comparing the whole vector also requires that the mate is told exactly once.
  EXPECT_EQ(sides(8, nearBefore), std::vector<std::uint32_t>{2}) << "the mate in the same zone";
  // The mate in the other zone is told through that zone's own task.
  std::vector<std::uint32_t> far;
  // The other zone works on its own, so the result is polled. Each round sends it an empty request
  // and then pauses 5 ms, up to 2000 times or about 10 seconds; if nothing arrives, far stays
  // empty and the comparison below fails.
  for (int i = 0; i < 2000 && far.empty(); ++i) {
    ASSERT_FALSE(run(*zoneOf(9), [](server&) { return error(); }));
    far = sides(9, farBefore);
    if (far.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(far, std::vector<std::uint32_t>{2}) << "the mate in another zone";
}

}  // namespace
}  // namespace qv
