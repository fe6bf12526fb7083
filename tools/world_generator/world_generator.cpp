#include "world_generator.hpp"

#include "database/item_records.hpp"
#include "gamedata/load.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

namespace qv {

namespace {

constexpr std::uint32_t playfield = 705;
constexpr std::uint32_t firstNPC = 1'000'000;
constexpr std::uint32_t inventorySlots = 30;  // 64 to 93
constexpr std::uint32_t bankSlots = 102;      // 0 to 101

// Templates of plain single items with a quality, in id order.
std::vector<const Item*> plainItems(const gameContent& content) {
  std::vector<const Item*> out;
  for (const auto& [id, item] : content.ItemsByID) {
    if (!item || !item->Quality || *item->Quality == 0) continue;
    if (isPortableContainer(content, item->Kind(), id) || isStackableItem(content, item->Kind(), id)) continue;
    if (item->Kind() == 51053 || item->Kind() == 51016) continue;  // mission keys and doors
    out.push_back(item);
  }
  std::sort(out.begin(), out.end(), [](const Item* a, const Item* b) { return a->ID < b->ID; });
  return out;
}

// The rows, inside the caller's transaction; the statements end before it commits.
error insertRows(transaction& tx, const gameContent&, const std::vector<const Item*>& templates,
                 generatedWorldSize size) {
  auto character = tx.prepare(
      "INSERT INTO characters (id, name, playfield, position_x, position_y, position_z, level, health, nano) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  auto player = tx.prepare("INSERT INTO players (id, connected_seconds) VALUES (?, ?)");
  auto item = tx.prepare("INSERT INTO items (id, type, template, quality, count) VALUES (?, ?, ?, ?, 1)");
  auto carried = tx.prepare("INSERT INTO item_locations (item_id, player_id, slot) VALUES (?, ?, ?)");
  auto banked = tx.prepare("INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (?, ?, ?)");
  auto npc = tx.prepare(
      "INSERT INTO npcs (id, definition, present, respawn_at, leading_contributor, leading_team, idle_roaming, "
      "home_x, home_y, home_z, destination_x, destination_y, destination_z, next_move, moving, returning_home, "
      "has_corpse, looter, loot_team, credits, expires_at) "
      "VALUES (?, '', 1, ?, 0, 0, 1, ?, 0, ?, ?, 0, ?, ?, 0, 0, 0, 0, 0, 0, ?)");
  for (auto* s : {&character, &player, &item, &carried, &banked, &npc})
    if (!*s) return s->error();

  const auto run = [](statement& s, const auto&... values) -> error {
    if (error err = s.bindAll(values...)) return err;
    if (error err = s.run()) return err;
    return s.reset();
  };
  for (std::uint32_t id = 1; id <= size.players; ++id) {
    const double x = 100 + (id % 100) * 10, z = 100 + (id / 100 % 100) * 10;
    if (error err = run(*character, id, fmt::format("Generated {}", id), playfield, x, 16.5, z, 1, 37, 35)) return err;
    if (error err = run(*player, id, std::int64_t{id} * 60)) return err;
  }
  for (std::uint32_t id = 1; id <= size.items; ++id) {
    const Item* t = templates[(id - 1) % templates.size()];
    if (error err = run(*item, id, t->Kind(), t->ID, *t->Quality)) return err;
    // Items go round the players: the inventory first, then the bank.
    const std::uint32_t owner = (id - 1) % size.players + 1;
    const std::uint32_t nth = (id - 1) / size.players;
    error err =
        nth < inventorySlots ? run(*carried, id, owner, 64 + nth) : run(*banked, id, owner, nth - inventorySlots);
    if (err) return err;
  }
  const wallTime zero{};
  for (std::uint32_t n = 0; n < size.npcs; ++n) {
    const std::uint32_t id = firstNPC + n;
    const double x = 50 + (n % 200) * 20, z = 50 + (n / 200 % 200) * 20;
    if (error err = run(*character, id, fmt::format("Sentinel {}", n), playfield, x, 16.5, z, 10, 100, 0)) return err;
    if (error err = run(*npc, id, zero, x, z, x, z, zero, zero)) return err;
  }
  return {};
}

}  // namespace

error generateWorld(database& db, const gameContent& content, generatedWorldSize size) {
  const std::vector<const Item*> templates = plainItems(content);
  if (templates.empty()) return error("the game content has no plain item to place");
  if (size.players == 0 && size.items > 0) return error("items need players to hold them");
  if (size.items > std::uint64_t{size.players} * (inventorySlots + bankSlots))
    return error("more items than the players' inventory and bank slots");
  auto tx = db.begin();
  if (!tx) return tx.error();
  if (error err = insertRows(*tx, content, templates, size)) return err;
  if (error err = tx->exec("UPDATE world SET last_item_id = ?, last_character_id = ?, last_npc_id = ?, "
                           "npcs_initialized = 1 WHERE id = 1",
                           size.items, size.players, firstNPC + size.npcs))
    return err;
  return tx->commit();
}

error addAbsentVisitors(database& db, const gameContent& content, std::uint32_t count) {
  const std::vector<const Item*> templates = plainItems(content);
  if (templates.empty()) return error("the game content has no plain item to place");
  auto tx = db.begin();
  if (!tx) return tx.error();
  auto lastCharacter = tx->queryValue<std::int64_t>("SELECT last_character_id FROM world WHERE id = 1");
  auto lastItem = tx->queryValue<std::int64_t>("SELECT last_item_id FROM world WHERE id = 1");
  if (!lastCharacter) return lastCharacter.error();
  if (!lastItem) return lastItem.error();
  const std::int64_t firstID = lastCharacter->value_or(0) + 1, firstItem = lastItem->value_or(0) + 1;
  if (firstID + count > 1'000'000) return error("no player ids left for the visitors");
  constexpr std::int64_t day = 86'400;
  // As a visitor that played a while leaves them: items carried and one in
  // the bank, a buddy each way with the visitor before it, a few chat lines.
  constexpr std::int64_t carriedItems = 5, itemsEach = carriedItems + 1, linesEach = 3;
  {
    auto character = tx->prepare("INSERT INTO characters (id, name, playfield, level) VALUES (?, ?, ?, 1)");
    auto player = tx->prepare("INSERT INTO players (id, present_at) VALUES (?, 0)");
    auto item = tx->prepare("INSERT INTO items (id, type, template, quality, count) VALUES (?, ?, ?, ?, 1)");
    auto carried = tx->prepare("INSERT INTO item_locations (item_id, player_id, slot) VALUES (?, ?, ?)");
    auto banked = tx->prepare("INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (?, ?, ?)");
    auto buddy = tx->prepare("INSERT INTO buddies (player_id, buddy_id, metadata) VALUES (?, ?, x'00')");
    auto line = tx->prepare(
        "INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, playfield, "
        "message, place) VALUES (?, '2026-01-01 00:00:00+00:00', 'tell', ?, ?, ?, ?, ?, 'hello', ?)");
    for (auto* st : {&character, &player, &item, &carried, &banked, &buddy, &line})
      if (!*st) return st->error();
    const auto run = [](statement& st, const auto&... values) -> error {
      if (error err = st.bindAll(values...)) return err;
      if (error err = st.run()) return err;
      return st.reset();
    };
    for (std::int64_t n = 0; n < count; ++n) {
      const std::int64_t id = firstID + n;
      const std::string name = fmt::format("Visitor {}", id);
      if (error err = run(*character, id, name, playfield)) return err;
      if (error err = run(*player, id)) return err;
      for (std::int64_t k = 0; k < itemsEach; ++k) {
        const std::int64_t itemID = firstItem + itemsEach * n + k;
        const Item* t = templates[static_cast<std::size_t>(itemID) % templates.size()];
        if (error err = run(*item, itemID, t->Kind(), t->ID, *t->Quality)) return err;
        if (error err = k < carriedItems ? run(*carried, itemID, id, 64 + k) : run(*banked, itemID, id, k)) return err;
      }
      if (n > 0) {
        if (error err = run(*buddy, id, id - 1)) return err;
        if (error err = run(*buddy, id - 1, id)) return err;
      }
      const std::int64_t other = n > 0 ? id - 1 : id;
      const std::string otherName = fmt::format("Visitor {}", other);
      for (std::int64_t k = 0; k < linesEach; ++k) {
        if (error err = run(*line, id, id, name, other, otherName, playfield, k + 1)) return err;
      }
    }
  }
  if (error err = tx->exec("UPDATE world SET last_character_id = ?, last_item_id = ?, running_seconds = ? WHERE id = 1",
                           firstID + count - 1, firstItem + itemsEach * std::int64_t{count} - 1, 31 * day))
    return err;
  return tx->commit();
}

}  // namespace qv
