/*
 * Shared ground for tests that send inventory requests and compare three views of the result: the
 * database rows, the live character and the packets written to the client. SetUp registers the
 * templates, stores the player and enters a client in the zone under the same id. A test calls
 * give for a starting inventory, passes a handler a request built by message or moveMessage, then
 * reads the answers with received. The seen cursor is shared by give and received, so setup
 * traffic does not show up among the answers.
 */
#pragma once
// A zone over a fresh world database with one stored player and its ready
// client, and item templates to carry, wear and wield: a backpack, a
// stackable, wearable gear for slots 1 to 5 (500 ms to put on), a vest that
// raises maximum health, and a weapon for the hand.
#include "item_rules/inventory_saves.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "support/scripted_conn.hpp"
#include "world/character_stats.hpp"

#include "../items/gear_content.hpp"
#include "../world/item_player.hpp"
#include "../world/item_templates.hpp"
#include "../world/runtime_support.hpp"
#include "../world/zone_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qv {

inline constexpr std::uint32_t vestTemplate = 503, weaponTemplate = 504, slowTemplate = 505;
inline constexpr std::uint32_t itemMove = 0x47537A24, itemDrop = 0x3A243F41;

// The second argument repeats the kind that SetUp stores in the template's HeaderWords (51022 or
// 51018); change both together.
inline ownedItem vest(std::uint32_t id, std::uint32_t slot) { return gear::item(id, 51022, vestTemplate, 1, slot); }
inline ownedItem weapon(std::uint32_t id, std::uint32_t slot) { return gear::item(id, 51018, weaponTemplate, 1, slot); }
inline ownedItem slow(std::uint32_t id, std::uint32_t slot) { return gear::item(id, 51022, slowTemplate, 1, slot); }

// A placement names one holder. Here Backpack keeps its default, and in packedAt Player does.
inline itemPlacement carriedAt(std::uint32_t player, std::uint32_t slot) {
  itemPlacement p;
  p.Player = player;
  p.Slot = slot;
  return p;
}
inline itemPlacement packedAt(std::uint32_t backpack, std::uint32_t slot) {
  itemPlacement p;
  p.Backpack = backpack;
  p.Slot = slot;
  return p;
}

struct inventoryTest : zoneTest {
  static constexpr std::uint32_t player = 7;
  std::shared_ptr<testing::scriptedConn> conn;
  std::shared_ptr<worldClient> client;
  std::shared_ptr<character> c;

  void SetUp() override {
    zoneTest::SetUp();
    addItemTemplate(content, backpackTemplate, 51017, 0x9);
    addItemTemplate(content, stackTemplate, 51005, 0x200);
    addPlainTemplate(content);
    // The wear function with 100 is what the health test measures: maximum health differs by
    // exactly 100 with and without the vest.
    addRecord(vestTemplate, 51022, {{30, 5}, {76, 2}, {298, 32}}, {gear::wearSection({gear::wear(1, 100)})});
    addRecord(weaponTemplate, 51018, {{30, 1}, {76, 1}, {298, 64}, {286, 3}, {285, 8}});
    // 0x3E has bits 1 to 5 set, one for each slot this gear fits.
    addRecord(slowTemplate, 51022, {{30, 4}, {76, 1}, {298, 0x3E}, {211, 50}});
    // The tables are copied and the copy swapped in, so the object the zone held before is not
    // edited. Without the records pointer the tables would not refer to the templates added above.
    auto tables = std::make_shared<statContent>(*zone->statTables);
    tables->records = &content;
    zone->statTables = tables;

    c = addItemPlayer(*zone, player, "Packer");
    conn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    client = readyClient(player, conn, false);
    zone->clients[player] = client;
  }

  void addRecord(std::uint32_t id, std::uint32_t kind,
                 std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> stats,
                 std::vector<ItemSection> sections = {}) {
    // ItemsByID keeps the address of this element, so ItemRecords must not move its elements when
    // later records are added.
    Item& it = content.ItemRecords.emplace_back();
    it.RecordType = itemRecordType;
    it.ID = id;
    it.HeaderWords = {kind, 0, 0, 0};
    it.Quality = 1;
    for (auto [stat, value] : stats) it.Stats.Pairs.push_back(ItemStat{stat, value});
    it.Sections = std::move(sections);
    content.ItemsByID[id] = &it;
  }

  // Stores `inv` as the player's inventory (the first save also stores the
  // player) and forgets what the client was sent.
  void give(playerInventory inv) {
    // ASSERT returns only from give, so after a failed save the calling test still runs on.
    ASSERT_FALSE(saveInventory(*zone, *c, std::move(inv)));
    received();
  }

  // The packets sent to the client since the last call.
  std::vector<std::vector<std::uint8_t>> received() {
    // The whole output is split again on each call, and seen counts packets, not bytes. With 3
    // packets written and seen at 1, the last 2 are returned and seen becomes 3.
    auto all = splitPackets(conn->written());
    std::vector<std::vector<std::uint8_t>> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())),
                                                 all.end());
    seen = all.size();
    return fresh;
  }

  std::vector<std::uint8_t> message(std::uint32_t type, std::array<std::uint32_t, 5> body,
                                    std::uint32_t sender = player) {
    // 36 bytes are a 16-byte head and five 4-byte words; bytes 12 to 15 stay zero.
    std::vector<std::uint8_t> m(36);
    putU32(m, 0, type);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, sender);
    for (std::size_t i = 0; i < body.size(); ++i) putU32(m, 16 + 4 * i, body[i]);
    return m;
  }
  std::vector<std::uint8_t> moveMessage(std::uint32_t page, std::uint32_t slot, std::uint32_t to) {
    return message(itemMove, {page, slot, characterIdentity, player, to});
  }

  // Where the database holds the item: "P70", "B3:5" (backpack 3, slot 5),
  // "K4" (bank slot 4), or "" when nowhere.
  std::string storedAt(std::uint32_t item) {
    std::string out;
    // Coalesce turns NULL into 0, so a nonzero column marks the holder. reclaim_at is not read: a
    // row waiting for reclaim still reports its place.
    EXPECT_FALSE(db->forEach(
        "SELECT coalesce(player_id, 0), coalesce(backpack_id, 0), coalesce(bank_player_id, 0), slot "
        "FROM item_locations WHERE item_id = ?",
        [&](const statement& row) -> error {
          std::uint32_t p = 0, b = 0, k = 0, slot = 0;
          if (error err = row.scan(p, b, k, slot)) return err;
          out = b   ? "B" + std::to_string(b) + ":" + std::to_string(slot)
                : k ? "K" + std::to_string(slot)
                    : "P" + std::to_string(slot);
          return {};
        },
        item));
    return out;
  }

  // Searches only the top-level items; one inside a backpack gives nullopt, just like a missing
  // one.
  std::optional<std::uint32_t> slotOf(std::uint32_t item) const {
    for (const ownedItem& i : c->inventory->Items)
      if (i.ID == item) return i.Slot;
    return std::nullopt;
  }

  std::size_t seen = 0;
};

// Sent packets have the request layout 20 bytes further on: type at 20 instead of 0, identity at
// 24 and 28 instead of 4 and 8, body at 36 instead of 16.
inline std::uint32_t typeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 20); }
inline std::uint32_t aboutOf(const std::vector<std::uint8_t>& p) { return getU32(p, 28); }
inline std::uint32_t identityTypeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 24); }
inline std::uint32_t word(const std::vector<std::uint8_t>& p, std::size_t i) { return getU32(p, 36 + 4 * i); }
inline std::vector<std::uint32_t> words(const std::vector<std::uint8_t>& p, std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(word(p, i));
  return out;
}

}  // namespace qv
