// World items, world resources and the city doors on one zone over a real
// world database: what the scene shows, what a pick-up stores and who is told,
// and when a city door opens and closes.
#include "session/doors.hpp"
#include "session/information.hpp"
#include "session/world_items.hpp"
#include "session/world_resources.hpp"
#include "gamedata/zone_links.hpp"

#include "database/identities.hpp"
#include "item_rules/handlers.hpp"
#include "missions/accepted_mission.hpp"

#include "../item_rules/inventory_fixture.hpp"

#include <bit>

namespace qv {
namespace {

constexpr std::uint32_t oreTemplate = 610, oreHighTemplate = 611, ledgerTemplate = 620, doorTemplate = 630;
constexpr std::uint32_t oreNode = 1'000'010, farNode = 1'000'011, otherNode = 1'000'012;
constexpr std::uint32_t worldPage = 51005;
constexpr std::uint32_t cityDoor = 3230095002;

itemRecord resourceRecord(std::uint32_t templateID, std::uint32_t quality) {
  itemRecord r;
  r.Type = 51005;
  r.Template = templateID;
  r.Quality = quality;
  r.Count = 1;
  return r;
}

// A message as a later-layout client receives it: the type at 16, the
// identity at 20, the body from 29.
std::uint32_t laterType(const std::vector<std::uint8_t>& p) { return getU32(p, 16); }
std::uint32_t laterAbout(const std::vector<std::uint8_t>& p) { return getU32(p, 24); }
// Reads n words from the body. The two identity words end at 28, so one more byte lies before the
// body and the words sit at odd offsets: 29, 33, 37.
std::vector<std::uint32_t> laterWords(const std::vector<std::uint8_t>& p, std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(getU32(p, 29 + 4 * i));
  return out;
}

float floatAt(const std::vector<std::uint8_t>& p, std::size_t at) { return std::bit_cast<float>(getU32(p, at)); }

// The stat pairs of a simple item body that starts at `at`.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pairsOf(const std::vector<std::uint8_t>& p, std::size_t at) {
  // The count word holds the number of pairs plus one, times 1009: 2018 / 1009 - 1 gives one pair.
  // Each pair then takes 8 bytes from offset 58, the stat first and its value 4 bytes later.
  const std::uint32_t n = getU32(p, at + 54) / 1009 - 1;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t i = 0; i < n; ++i) out.emplace_back(getU32(p, at + 58 + 8 * i), getU32(p, at + 62 + 8 * i));
  return out;
}

struct worldItemsTest : inventoryTest {
  void SetUp() override {
    // The base fixture makes the zone, the content, the character and the client that the rest of
    // this method fills in, so it has to run first.
    inventoryTest::SetUp();
    // A resource of a quality family (10 to 20) and a mission objective.
    addRecord(oreTemplate, 51005, {{0, 0xA0000401}, {30, 1}, {12, 7001}});
    content.ItemRecords.back().Quality = 10;
    addRecord(oreHighTemplate, 51005, {{0, 0xA0000401}, {30, 1}, {12, 7001}});
    content.ItemRecords.back().Quality = 20;
    content.ItemFamilies[oreTemplate] = {oreTemplate, oreHighTemplate};
    content.ItemFamilies[oreHighTemplate] = {oreTemplate, oreHighTemplate};
    ItemFunction text{.ID = 53057,
                      .HeaderWords = {0, 4},
                      .Requirements = {},
                      .TickCount = 1,
                      .TickInterval = 0,
                      .Target = 2,
                      .ArgumentHeader = 9,
                      .Arguments = {}};
    text.Arguments.push_back(
        ItemArgument{.Integer = std::nullopt, .BytesHex = std::nullopt, .String = "Found it.", .Code = std::nullopt});
    text.Arguments.push_back(
        ItemArgument{.Integer = 0, .BytesHex = std::nullopt, .String = std::nullopt, .Code = std::nullopt});
    ItemSection marker;
    marker.Type = 2;
    marker.Functions = std::vector<ItemFunction>{text};
    addRecord(ledgerTemplate, 51005, {{0, 0x80000003}, {30, 9}}, {marker});
    addRecord(doorTemplate, 51016, {{0, 0x1C0}});

    zone->identities = newWorldIdentities(100, 0);
    // The near node and the one of playfield 540 share the place {3, 0, 4}, so only the playfield
    // tells them apart. From the origin that place is exactly 5 units away, since 3 * 3 + 4 * 4 =
    // 25, which is the edge of reach; {40, 0, 40} is about 56.6 away.
    auto nodes = std::make_shared<std::map<std::uint32_t, worldResource>>();
    (*nodes)[oreNode] = worldResource{950, {3, 0, 4}, oreTemplate, 12};
    (*nodes)[farNode] = worldResource{950, {40, 0, 40}, oreTemplate, 10};
    (*nodes)[otherNode] = worldResource{540, {3, 0, 4}, oreTemplate, 10};
    zone->worldResources = nodes;

    c->position = {0, 0, 0};
    c->stats = defaultCharacterStats(*zone->statTables, 1);
    // Marks the client as one of the later layout. Tests clear the flag to act as a classic
    // client, whose messages are read with typeOf and words instead of laterType and laterWords.
    client->target = true;
    playerInventory inv;
    inv.LastID = 10;
    give(inv);
  }

  // The world item standing for a node.
  std::uint32_t itemOf(std::uint32_t node) {
    // Searches by node because the item's id is only known once the resource has been made. A
    // return of 0 means the node has no item; mission objectives store resource 0, so 0 is no node
    // to ask for.
    for (const auto& [id, w] : zone->worldItems)
      if (w.resource == node) return id;
    return 0;
  }
  // The move names the item by its world page and id, with 111 as the destination that leaves the
  // slot open; a named slot such as 70 is refused.
  std::vector<std::uint8_t> pickUp(std::uint32_t item, std::uint32_t to = 111) {
    return message(itemMove, {worldPage, item, 0, 0, to});
  }
  // The 48-byte use of a static object, with the next use sequence.
  std::vector<std::uint8_t> use(std::uint32_t target) {
    // Twelve words of 4 bytes fill the 48 bytes. The sequence grows with each message built, so
    // two uses of one target still differ.
    std::vector<std::uint8_t> m(48);
    const std::array<std::uint32_t, 12> w{0x52526858, characterIdentity, player, 0,         0,     ++sequence, 3,
                                          1,          characterIdentity, player, worldPage, target};
    for (std::size_t i = 0; i < w.size(); ++i) putU32(m, 4 * i, w[i]);
    return m;
  }
  std::uint32_t sequence = 0;
  // The status of the one use reply the client was just sent, and what else came.
  std::pair<std::uint32_t, std::vector<std::vector<std::uint8_t>>> answered() {
    // Takes the first message as the reply, so a test has to drain earlier messages with
    // received() before its use. With nothing sent the status is 0, which matches neither the 1 of
    // a success nor the 2 of a refusal.
    auto sent = received();
    if (sent.empty()) return {0, {}};
    EXPECT_EQ(laterType(sent[0]), 0x52526858u);
    const std::uint32_t status = laterWords(sent[0], 1)[0];
    sent.erase(sent.begin());
    return {status, sent};
  }
  // A second later-layout player on the same playfield, ready.
  std::shared_ptr<testing::scriptedConn> addWatcher(std::uint32_t id, bool later = true) {
    auto other = std::make_shared<character>();
    other->id = id;
    other->playfield = 950;
    other->health = 10;
    zone->characters[id] = other;
    auto conn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    zone->clients[id] = readyClient(id, conn, later);
    return conn;
  }
};

TEST(SimpleItemBody, HoldsPlaceRotationPlayfieldAndTheStatPairsInOrder) {
  gameContent content;
  addItemTemplate(content, 1, 51005, 0);
  addItemTemplate(content, 2, 51005, 0);
  content.ItemRecords.back().Quality = 7;

  // No quality was given to template 1 and no extra pairs are passed, so only the template pair
  // {23, 1} remains: 58 bytes of fixed fields, 8 for the pair and a closing zero word make 70.
  const auto bare = simpleItemBody(content, 1, 950, {}, {1, 2, 3}, {0, 0, 0, 1});
  ASSERT_EQ(bare.size(), 58u + 8 + 4);
  EXPECT_EQ(getU32(bare, 0), 11u);
  EXPECT_EQ(floatAt(bare, 12), 1.0f);
  EXPECT_EQ(floatAt(bare, 20), 3.0f);
  EXPECT_EQ(floatAt(bare, 36), 1.0f);
  EXPECT_EQ(getU32(bare, 40), 950u);
  EXPECT_EQ(getU32(bare, 54), 2018u);
  EXPECT_EQ(pairsOf(bare, 0), (statPairs{{23, 1}}));
  EXPECT_EQ(getU32(bare, 66), 0u);

  const auto full = simpleItemBody(content, 2, 950, {{701, 9}, {702, 2}}, {}, {0, 0, 0, 1});
  // The template pair comes first, then the record's own quality 7, then the passed pairs as
  // given. Stat 701 stands twice, since a passed pair is added and does not replace the record's.
  // Four pairs take 32 bytes.
  EXPECT_EQ(pairsOf(full, 0), (statPairs{{23, 2}, {701, 7}, {701, 9}, {702, 2}}));
  EXPECT_EQ(full.size(), 58u + 32 + 4);
}

TEST_F(worldItemsTest, DoorMessagesCarryTheirFlagsAndState) {
  EXPECT_EQ(doorPacket(content, 950, 5, ledgerTemplate, {}, {0, 0, 0, 1}, false, true).error().message(),
            "invalid door template 620");
  EXPECT_EQ(doorPacket(content, 950, 5, 9999, {}, {0, 0, 0, 1}, false, true).error().message(),
            "invalid door template 9999");
  auto door = doorPacket(content, 950, 5, doorTemplate, {1, 2, 3}, {0, 0, 0, 1}, false, true);
  ASSERT_TRUE(door) << door.error();
  EXPECT_EQ(typeOf(*door), doorMessage);
  EXPECT_EQ(identityTypeOf(*door), 51016u);
  EXPECT_EQ(aboutOf(*door), 5u);
  // The template's 0x40 is cleared, its 0x80 kept, the rest untouched.
  EXPECT_EQ(pairsOf(*door, 36), (statPairs{{23, doorTemplate}, {701, 1}, {0, 0x180}}));
  // The item body starts at 36 and takes 58 bytes, three pairs of 8 and the closing word, so the
  // door's own five words start at 36 + 58 + 24 + 4 = 122.
  const std::size_t tail = 36 + 58 + 8 * 3 + 4;
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(getU32(*door, tail + 4 * i), (std::array{2u, 0u, 1009u, 2u, 0u}[i]));

  const auto status = doorStatusPacket(5, 0, true, 1);
  // The length at offset 6 counts the whole message: 36 bytes of header and 15 of body, 51 in all.
  // Byte 5 of the body is the open state, which the city door test reads back at 36 + 5 and, in
  // the later layout, at 29 + 5.
  EXPECT_EQ(getU16(status, 6), 36u + 15);
  EXPECT_EQ(std::vector<std::uint8_t>(status.begin() + 36, status.begin() + 51),
            (std::vector<std::uint8_t>{0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0x03, 0xF1}));
}

TEST_F(worldItemsTest, ResourcesAreMadeOnceAndNeverForADepletedNode) {
  zone->depletedResources.insert(farNode);
  ASSERT_FALSE(ensureWorldResources(*zone, 950));
  ASSERT_EQ(zone->worldItems.size(), 1u) << "the depleted node and the node of 540 get none";
  const std::uint32_t item = itemOf(oreNode);
  ASSERT_GT(item, 100u);
  // The item takes the node's quality 12, not the 10 of its template.
  EXPECT_EQ(zone->items.at(item), resourceRecord(oreTemplate, 12));
  EXPECT_EQ(count("SELECT count(*) FROM item_locations WHERE resource_id = 1000010"), 1);

  // A repeat succeeds and leaves both the zone and the database with the single item, so callers
  // need not track whether it has run.
  ASSERT_FALSE(ensureWorldResources(*zone, 950));
  EXPECT_EQ(zone->worldItems.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM item_locations WHERE resource_id IS NOT NULL"), 1);
}

TEST_F(worldItemsTest, TheSceneShowsTheResourcesOfThePlayfieldWithTheirFamily) {
  ASSERT_FALSE(ensureWorldResources(*zone, 950));
  ASSERT_FALSE(ensureWorldResources(*zone, 540));
  auto scene = worldScenePackets(*zone, *c);
  ASSERT_TRUE(scene) << scene.error();
  ASSERT_EQ(scene->size(), 2u);
  for (const auto& p : *scene) {
    EXPECT_EQ(typeOf(p), itemDescriptionMessage);
    EXPECT_EQ(identityTypeOf(p), 51005u);
  }
  const auto& ore = (*scene)[aboutOf((*scene)[0]) == itemOf(oreNode) ? 0 : 1];
  // Stat 701 comes first with the template's quality 10 and then with the item's own 12. The
  // family follows, its lower template under 702 and its higher one under 703.
  EXPECT_EQ(pairsOf(ore, 36),
            (statPairs{{23, oreTemplate}, {701, 10}, {701, 12}, {702, oreTemplate}, {703, oreHighTemplate}}));
  EXPECT_EQ(floatAt(ore, 36 + 20), 4.0f);
}

TEST_F(worldItemsTest, OnlyTheRunningObjectiveOfThePlayfieldsOwnMissionIsShown) {
  auto mission = std::make_shared<acceptedMission>();
  mission->id = 40;
  mission->world = 950;
  // The test later advances the clock by exactly these five minutes, so it also fixes the
  // boundary: a mission is over at expiresAt itself, not one moment after it.
  mission->expiresAt = now() + std::chrono::minutes(5);
  zone->missionExpiry.push_back(mission);
  zone->items[50] = resourceRecord(ledgerTemplate, 1);
  zone->items[51] = resourceRecord(ledgerTemplate, 1);
  zone->worldItems[50] = worldItem{.mission = 40, .resource = 0, .position = {1, 0, 1}};
  zone->worldItems[51] = worldItem{.mission = 41, .resource = 0, .position = {1, 0, 1}};

  auto shown = worldItemPackets(*zone, *c);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ(aboutOf(shown->front()), 50u);
  EXPECT_EQ(pairsOf(shown->front(), 36), (statPairs{{23, ledgerTemplate}, {701, 1}, {702, ledgerTemplate}}));

  clk.advance(std::chrono::minutes(5));
  shown = worldItemPackets(*zone, *c);
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->empty()) << "an expired mission shows nothing";
}

TEST_F(worldItemsTest, APickUpStoresTheItemAndTheDepletionAndTellsTheOthers) {
  ASSERT_FALSE(ensureWorldResources(*zone, 950));
  const std::uint32_t item = itemOf(oreNode);
  auto watcher = addWatcher(8);
  auto classic = addWatcher(9, false);

  ASSERT_FALSE(handleInventory(*zone, client, pickUp(item)));
  // The move has to agree in memory and in the database: slot 64 in the inventory, P64 in the
  // stored location, no world item left, and the node marked depleted in both.
  EXPECT_EQ(slotOf(item), 64u);
  EXPECT_EQ(storedAt(item), "P64");
  EXPECT_FALSE(zone->worldItems.contains(item));
  EXPECT_TRUE(zone->depletedResources.contains(oreNode));
  EXPECT_EQ(count("SELECT count(*) FROM resource_depletions WHERE resource_id = 1000010"), 1);

  const auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(laterType(sent[0]), itemMove);
  EXPECT_EQ(laterWords(sent[0], 5), (std::vector<std::uint32_t>{worldPage, item, 0, 0, 111}));
  EXPECT_EQ(laterType(sent[1]), removalMessage);
  EXPECT_EQ(laterAbout(sent[1]), item);
  const auto seen = splitPackets(watcher->written());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(laterType(seen[0]), removalMessage);
  EXPECT_TRUE(classic->written().empty());

  // The node stays depleted: no new item on the next join.
  ASSERT_FALSE(ensureWorldResources(*zone, 950));
  EXPECT_EQ(itemOf(oreNode), 0u);
}

TEST_F(worldItemsTest, AnObjectiveIsUsableOnlyInItsRunningMissionFromCloseBy) {
  auto mission = std::make_shared<acceptedMission>();
  mission->id = 40;
  mission->world = 950;
  mission->expiresAt = now() + std::chrono::minutes(5);
  zone->missionExpiry.push_back(mission);
  zone->items[50] = resourceRecord(ledgerTemplate, 1);
  zone->items[51] = resourceRecord(ledgerTemplate, 1);
  zone->worldItems[50] = worldItem{.mission = 40, .resource = 0, .position = {3, 0, 4}};
  zone->worldItems[51] = worldItem{.mission = 41, .resource = 0, .position = {3, 0, 4}};
  received();

  ASSERT_FALSE(handleTerminalUse(*zone, client, use(50)));
  // The player still stands at the origin, exactly 5 units from {3, 0, 4}, so the limit itself is
  // within reach.
  EXPECT_EQ(answered().first, 1u);
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51)));
  EXPECT_EQ(answered().first, 2u) << "another player's mission";
  c->position = {3, 0, 9.01f};
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(50)));
  EXPECT_EQ(answered().first, 2u) << "5.01 units away";
  c->position = {3, 0, 9};
  client->target = false;
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(50)));
  const auto classic = received();
  ASSERT_EQ(classic.size(), 1u);
  EXPECT_EQ(words(classic[0], 1)[0], 2u) << "a classic client";
  client->target = true;
  clk.advance(std::chrono::minutes(5));
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(50)));
  EXPECT_EQ(answered().first, 2u) << "an expired mission";
}

TEST_F(worldItemsTest, AnInformationTerminalShowsItsTextFromWithinFiveUnits) {
  // Builds a board whose text function carries the text and a hex padding. Two digits make a byte:
  // 40 zeros are 20 bytes and are accepted, while 38 are 19 bytes and make the text come back
  // empty.
  const auto board = [&](std::uint32_t id, std::string padding) {
    ItemFunction show{.ID = 53044,
                      .HeaderWords = {0, 4},
                      .Requirements = {},
                      .TickCount = 1,
                      .TickInterval = 0,
                      .Target = 2,
                      .ArgumentHeader = 9,
                      .Arguments = {}};
    show.Arguments.push_back(ItemArgument{
        .Integer = std::nullopt, .BytesHex = std::nullopt, .String = "The ferry runs at dawn.", .Code = std::nullopt});
    show.Arguments.push_back(ItemArgument{
        .Integer = std::nullopt, .BytesHex = std::move(padding), .String = std::nullopt, .Code = std::nullopt});
    ItemSection section;
    section.Type = 2;
    section.Functions = std::vector<ItemFunction>{show};
    addRecord(id, 51005, {{0, 0x80023203}, {30, 8}}, {section});
  };
  board(640, std::string(40, '0'));
  board(641, std::string(38, '0'));
  content.InformationTerminals[3221226100] = InformationTerminal{640, 950, {3, 0, 4}};
  content.InformationTerminals[3221226101] = InformationTerminal{641, 950, {3, 0, 4}};
  EXPECT_EQ(informationText(content, 640), "The ferry runs at dawn.");
  EXPECT_EQ(informationText(content, 641), "");
  EXPECT_EQ(informationText(content, ledgerTemplate), "");
  received();

  c->position = {3, 0, 9};
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(3221226100)));
  auto [status, rest] = answered();
  EXPECT_EQ(status, 1u) << "at 5 units exactly";
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(laterType(rest[0]), 0x5F4B442Au);
  // The first body word is the text's length, 23, so the text itself runs from 33 to 33 + 23 = 56.
  EXPECT_EQ(laterWords(rest[0], 1)[0], 23u);
  EXPECT_EQ(std::string(rest[0].begin() + 33, rest[0].begin() + 56), "The ferry runs at dawn.");

  ASSERT_FALSE(handleTerminalUse(*zone, client, use(3221226101)));
  EXPECT_EQ(answered(), (std::pair<std::uint32_t, std::vector<std::vector<std::uint8_t>>>{2, {}}))
      << "a board whose padding is short";
  c->position = {3, 0, 9.01f};
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(3221226100)));
  EXPECT_EQ(answered().first, 2u) << "5.01 units away";
  c->position = {3, 0, 9};
  client->target = false;
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(3221226100)));
  const auto classic = received();
  ASSERT_EQ(classic.size(), 1u) << "a classic client is answered 2 and told nothing";
  EXPECT_EQ(words(classic[0], 1)[0], 2u);
}

// One reason to refuse a pick-up that would otherwise succeed. arrange breaks a single condition
// after the resource has been made, and to replaces the destination when the slot is the thing
// under test.
struct pickUpRefusal {
  const char* name;
  std::function<void(worldItemsTest&, std::uint32_t item)> arrange;
  std::uint32_t to = 111;
};

// GoogleTest finds this by argument lookup and prints the case by name; without it the struct
// would show as raw bytes.
void PrintTo(const pickUpRefusal& r, std::ostream* os) { *os << r.name; }

struct refusedPickUp : worldItemsTest, ::testing::WithParamInterface<pickUpRefusal> {
  // The parameterised name makes the database directory a nested one.
  void TearDown() override {
    // Taken before the base clears up, while dir still names the directory. remove deletes a
    // directory only when it is empty, so one still holding other cases' directories stays, and
    // the error for that is dropped.
    const auto parent = dir.parent_path();
    worldItemsTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove(parent, ignored);
  }
};

TEST_P(refusedPickUp, ChangesNothing) {
  ASSERT_FALSE(ensureWorldResources(*zone, 950));
  const std::uint32_t item = itemOf(oreNode);
  GetParam().arrange(*this, item);
  // Both copies are made after arrange, so what arrange itself changed does not count as an effect
  // of the pick-up.
  const auto before = *c->inventory;
  const auto lying = zone->worldItems;
  received();
  ASSERT_FALSE(handleInventory(*zone, client, pickUp(item, GetParam().to)));
  const auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  const bool later = client->target;
  EXPECT_EQ(later ? laterType(sent[0]) : typeOf(sent[0]), characterActionMessage);
  EXPECT_EQ(later ? laterWords(sent[0], 5) : words(sent[0], 5),
            (std::vector<std::uint32_t>{146, worldPage, item, 0, 0}));
  EXPECT_EQ(c->inventory->Items, before.Items);
  EXPECT_EQ(zone->worldItems, lying);
  // This holds for the depleted case too, since arrange marks the node in memory and not in the
  // table.
  EXPECT_EQ(count("SELECT count(*) FROM resource_depletions"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    WorldItems, refusedPickUp,
    ::testing::Values(
        pickUpRefusal{"classic", [](worldItemsTest& t, std::uint32_t) { t.client->target = false; }},
        pickUpRefusal{"tooFar",
                      [](worldItemsTest& t, std::uint32_t) {
                        t.c->position = {3, 0, 9.01f};
                      }},
        pickUpRefusal{"depleted", [](worldItemsTest& t, std::uint32_t) { t.zone->depletedResources.insert(oreNode); }},
        pickUpRefusal{"offItsNode",
                      [](worldItemsTest& t, std::uint32_t item) { t.zone->worldItems[item].position[1] = 0.5f; }},
        pickUpRefusal{"qualityZero", [](worldItemsTest& t, std::uint32_t item) { t.zone->items[item].Quality = 0; }},
        pickUpRefusal{"namedSlot", [](worldItemsTest&, std::uint32_t) {}, 70},
        pickUpRefusal{"fullInventory",
                      [](worldItemsTest& t, std::uint32_t) {
                        playerInventory inv;
                        inv.LastID = 40;
                        for (std::uint32_t i = 0; i < 30; ++i) inv.Items.push_back(plain(11 + i, 64 + i));
                        t.give(inv);
                      }}),
    [](const ::testing::TestParamInfo<pickUpRefusal>& info) { return std::string(info.param.name); });

TEST_F(worldItemsTest, ACityDoorOpensForAnEntitledPlayerNearbyAndClosesWhenNobodyIs) {
  zoneLinkTable links;
  zoneDoor door{.ID = cityDoor,
                .Position = {10, 0, 10},
                .Rotation = {0, 0, 0, 1},
                .Destination = 1186,
                .DestinationDoor = 1,
                .Shuttle = true,
                .Return = false,
                .Requirements = {},
                .RefusalMessage = {},
                .Arrival = std::nullopt};
  links[std::string(targetLinkSet)][950].Doors.push_back(door);
  door.ID = cityDoor + 1;
  door.Requirements = {ItemRequirement{.Stat = 54, .Value = 50, .Operator = 2}};  // above level 50
  links[std::string(targetLinkSet)][950].Doors.push_back(door);
  // The same variable is reused, so this door keeps the level requirement as well. It lies in 540,
  // where no player of this test stands, and must stay closed and out of the scene.
  door.ID = cityDoor + 2;
  links[std::string(targetLinkSet)][540].Doors.push_back(door);
  zone->zoneLinks = std::make_shared<const zoneLinkTable>(std::move(links));
  zone->cityDoors = std::make_shared<std::map<doorOrigin, bool>>(
      std::map<doorOrigin, bool>{{{950, cityDoor}, false}, {{950, cityDoor + 1}, false}, {{540, cityDoor + 2}, false}});
  auto classic = addWatcher(9, false);
  // The classic player stands right on the doors throughout. The first step below still opens
  // nothing, so such a player does not count as somebody nearby.
  zone->characters.at(9)->position = {10, 0, 10};

  // Moves the player, runs one advance and returns the changes the client was told of. Door
  // changes are only queued in the outbox, so without sendCombatUpdates nothing would be received.
  const auto step = [&](vec3 at) {
    c->position = at;
    combatOutbox outbox;
    advanceCityDoors(*zone, now(), outbox);
    sendCombatUpdates(*zone, outbox);
    std::vector<std::pair<std::uint32_t, bool>> changes;
    for (const auto& p : received()) {
      EXPECT_EQ(laterType(p), doorStatusMessage);
      changes.emplace_back(laterAbout(p), p[29 + 5] == 1);
    }
    return changes;
  };
  using changes = std::vector<std::pair<std::uint32_t, bool>>;
  EXPECT_EQ(step({10, 0, 15.5f}), changes{}) << "5.5 does not open a closed door";
  // The doors open somewhere between 4.9 and 5.5 units and stay open to at least 5.5. With one
  // radius for both, a player at the edge would make a door flap.
  EXPECT_EQ(step({10, 0, 14.9f}), (changes{{cityDoor, true}})) << "only the door without requirements";
  EXPECT_EQ(step({10, 0, 15.5f}), changes{}) << "5.5 keeps an open door open";
  // The player is straight above the door, with no distance along the ground, so height is judged
  // too.
  EXPECT_EQ(step({10, 9, 10}), (changes{{cityDoor, false}})) << "too far above";
  EXPECT_FALSE(zone->cityDoors->at({540, cityDoor + 2}));
  EXPECT_TRUE(classic->written().empty());

  EXPECT_EQ(step({10, 0, 10}), (changes{{cityDoor, true}}));
  const auto scene = cityDoorPackets(*zone, *c);
  ASSERT_EQ(scene.size(), 2u);
  EXPECT_EQ(aboutOf(scene[0]), cityDoor);
  EXPECT_EQ(scene[0][41], 1);
  EXPECT_EQ(scene[1][41], 0);
}

}  // namespace
}  // namespace qv
