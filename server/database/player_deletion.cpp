/*
 * Gathers what belongs to players being deleted, then removes it in a transaction. The loads fill
 * the sets of actors and items, following missions, pets and nested backpacks, either for one
 * player or for several in fewer queries. Persisting uses those sets as they stand, so a load must
 * come first, unless a prepared removal is set, which replaces the built-in steps. Errors stop the
 * work midway and leave the rollback to the caller.
 */
#include "database/player_deletion.hpp"

namespace qv {

namespace {

// The player's private mission worlds, as a subquery on parameter 1.
#define QV_DELETION_WORLDS "(SELECT world_id FROM missions WHERE owner_id=?1)"

constexpr std::string_view deletionPetsQuery = "SELECT npc_id FROM pets WHERE owner_id=?1";
// The join on npcs keeps other characters out, so a player who stands in a mission world is not
// taken for one of its NPCs.
constexpr std::string_view deletionMissionNPCsQuery =
    "SELECT c.id FROM characters c JOIN npcs n ON n.id=c.id WHERE c.playfield IN " QV_DELETION_WORLDS;
constexpr std::string_view deletionKeysQuery =
    "SELECT k.item_id FROM mission_keys k JOIN missions m ON m.id=k.mission_id WHERE m.owner_id=?1";
// The numbered parameter lets one bound id serve each branch: carried and banked items, items
// placed in missions, and those on corpses in mission worlds or of pets.
constexpr std::string_view deletionOwnedItemsQuery =
    "SELECT item_id FROM item_locations WHERE player_id=?1 OR bank_player_id=?1"
    " OR mission_id IN (SELECT id FROM missions WHERE owner_id=?1)"
    " OR corpse_id IN (SELECT id FROM characters WHERE playfield IN " QV_DELETION_WORLDS
    ")"
    " OR corpse_id IN (SELECT npc_id FROM pets WHERE owner_id=?1)";
constexpr std::string_view deletionBackpackQuery = "SELECT item_id FROM item_locations WHERE backpack_id=?1";

#undef QV_DELETION_WORLDS

// Merging moves over only ids not yet present, so one found by two queries, such as a pet inside a
// mission world, is kept once.
error mergeDeletionIDs(database& db, std::string_view query, std::uint32_t id, std::set<std::uint32_t>& into) {
  auto found = deletionIDs(db, query, id);
  if (!found) return found.error();
  into.merge(*found);
  return {};
}

}  // namespace

// No matching row gives an empty set, not an error.
result<std::set<std::uint32_t>> deletionIDs(database& db, std::string_view query, std::uint32_t player) {
  std::set<std::uint32_t> out;
  error err = db.forEach(
      query,
      [&](const statement& st) -> error {
        auto v = st.column<std::uint32_t>(0);
        if (!v) return v.error();
        out.insert(*v);
        return {};
      },
      player);
  if (err) return fail(err);
  return out;
}

// Clears earlier results first, so the object can be loaded again. An id without both a players
// and a characters row answers noRows; a player without a team still gets a row through the left
// join, with team 0.
error playerDeletion::load(database& db) {
  credential.clear();
  teamID = 0;
  actors.clear();
  items.clear();
  bool found = false;
  error err = db.forEach(
      "SELECT c.browser_token_hash, COALESCE(m.team_id, 0) FROM players p JOIN characters c ON c.id=p.id"
      " LEFT JOIN team_members m ON m.player_id=p.id WHERE p.id=?",
      [&](const statement& st) -> error {
        found = true;
        return st.scan(credential, teamID);
      },
      id);
  if (err) return err;
  if (!found) return noRows();

  // The player is an actor too, so persist removes its character through the same loop as the pets
  // and NPCs.
  actors.insert(id);
  if (error e = mergeDeletionIDs(db, deletionPetsQuery, id, actors)) return e;
  if (error e = mergeDeletionIDs(db, deletionMissionNPCsQuery, id, actors)) return e;

  if (error e = mergeDeletionIDs(db, deletionKeysQuery, id, items)) return e;
  if (error e = mergeDeletionIDs(db, deletionOwnedItemsQuery, id, items)) return e;
  // Backpacks hold items, which may be backpacks again.
  std::vector<std::uint32_t> open(items.begin(), items.end());
  while (!open.empty()) {
    const std::uint32_t bag = open.back();
    open.pop_back();
    auto inside = deletionIDs(db, deletionBackpackQuery, bag);
    if (!inside) return inside.error();
    for (const std::uint32_t item : *inside) {
      // Only ids new to the set are opened, so each is queried once and the walk ends even on a
      // loop: if bag 5 holds 9 and 9 holds 5, the second sight of 5 is not queued.
      if (items.insert(item).second) open.push_back(item);
    }
  }
  return {};
}

namespace {

// The set's own players, its mission worlds and its pets, as the start of
// every set-form read; the players come as one JSON array in parameter 1.
#define QV_SET_SETS                                                                            \
  "WITH RECURSIVE p(id) AS (SELECT value FROM json_each(?1)), "                                \
  "m(id, world) AS (SELECT id, world_id FROM missions WHERE owner_id IN (SELECT id FROM p)), " \
  "pet(id) AS (SELECT npc_id FROM pets WHERE owner_id IN (SELECT id FROM p)), "                \
  "inside(id) AS (SELECT id FROM characters WHERE playfield IN (SELECT world FROM m)) "

// The join on players drops asked ids that are not stored players.
constexpr std::string_view setPlayersQuery = QV_SET_SETS
    "SELECT c.id, c.browser_token_hash FROM characters c JOIN players q ON q.id = c.id WHERE c.id IN (SELECT id FROM "
    "p)";
constexpr std::string_view setActorsQuery = QV_SET_SETS
    "SELECT id FROM pet UNION SELECT c.id FROM characters c JOIN npcs n ON n.id = c.id "
    "WHERE c.id IN (SELECT id FROM inside)";
// The leading comma continues the WITH list begun by the macro. The last branch joins i to itself
// through backpack_id and so follows bags to any depth; UNION discards rows already seen, which
// ends the recursion even if bags form a loop.
constexpr std::string_view setItemsQuery = QV_SET_SETS
    ", i(id) AS (SELECT item_id FROM mission_keys WHERE mission_id IN (SELECT id FROM m) "
    "UNION SELECT item_id FROM item_locations WHERE player_id IN (SELECT id FROM p) "
    "UNION SELECT item_id FROM item_locations WHERE bank_player_id IN (SELECT id FROM p) "
    "UNION SELECT item_id FROM item_locations WHERE mission_id IN (SELECT id FROM m) "
    "UNION SELECT item_id FROM item_locations WHERE corpse_id IN (SELECT id FROM inside) "
    "UNION SELECT item_id FROM item_locations WHERE corpse_id IN (SELECT id FROM pet) "
    "UNION SELECT l.item_id FROM item_locations l JOIN i ON l.backpack_id = i.id) "
    "SELECT id FROM i";

#undef QV_SET_SETS

// Ids 3 and 8 give "[3,8]". An empty set gives "[]", from which json_each yields no rows.
std::string jsonIDs(const std::set<std::uint32_t>& ids) {
  std::string out = "[";
  for (const std::uint32_t id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  return out + "]";
}

error collectIDs(database& db, std::string_view query, const std::string& set, std::set<std::uint32_t>& into) {
  return db.forEach(
      query,
      [&](const statement& st) -> error {
        auto v = st.column<std::uint32_t>(0);
        if (!v) return v.error();
        into.insert(*v);
        return {};
      },
      set);
}

}  // namespace

// Unlike load, an asked id that is not a player is no error; it just drops out of players. Players
// with an empty credential get no entry in credentials.
error playerDeletion::loadSet(database& db) {
  actors.clear();
  items.clear();
  credentials.clear();
  std::set<std::uint32_t> stored;
  const std::string asked = jsonIDs(players);
  error err = db.forEach(
      setPlayersQuery,
      [&](const statement& st) -> error {
        std::uint32_t player = 0;
        std::string credential;
        if (error e = st.scan(player, credential)) return e;
        stored.insert(player);
        if (!credential.empty()) credentials.emplace(player, std::move(credential));
        return {};
      },
      asked);
  if (err) return err;
  // From here on only the stored players count: if 3 and 8 were asked and 8 is gone, the reads
  // below use "[3]", and nothing owned by 8 is gathered.
  players = std::move(stored);
  actors = players;
  const std::string set = jsonIDs(players);
  if (error e = collectIDs(db, setActorsQuery, set, actors)) return e;
  return collectIDs(db, setItemsQuery, set, items);
}

error playerDeletion::persist(transaction& tx) {
  // With a prepared removal, the updates follow it and the gathered items and actors are not used.
  if (removal) {
    if (error err = removal->persist(tx)) return err;
    for (const auto& update : updates) {
      if (error err = update->persist(tx)) return err;
    }
    return {};
  }
  // All placements go before the first item row, since a placement may name another listed item as
  // its backpack.
  for (const std::uint32_t item : items) {
    if (error err = tx.exec("DELETE FROM item_locations WHERE item_id=?", item)) return err;
  }
  for (const std::uint32_t item : items) {
    // RETURNING makes a missing item visible: no id comes back, and the deletion fails instead of
    // passing over an item that went after the load.
    auto deleted = tx.queryValue<std::int64_t>("DELETE FROM items WHERE id=? RETURNING id", item);
    if (!deleted) return deleted.error();
    if (!*deleted) return noRows();
  }
  // These run before the actors are removed because some find their rows through the player's
  // missions and the playfield of characters, which must still be there to match.
  static constexpr std::string_view traces[] = {
      "DELETE FROM chat_history WHERE owner=?1 OR sender_id=?1 OR recipient_id=?1",
      "DELETE FROM npc_damage_contributors WHERE player_id=?1",
      "UPDATE npcs SET leading_contributor=0 WHERE leading_contributor=?1",
      "UPDATE npcs SET looter=0 WHERE looter=?1",
      "UPDATE teams SET alpha_cursor=0 WHERE alpha_cursor=?1",
      "DELETE FROM active_nanos WHERE program_id=157490 AND character_id IN"
      " (SELECT id FROM characters WHERE playfield IN (SELECT world_id FROM missions WHERE owner_id=?1))",
      "DELETE FROM npc_populations WHERE playfield IN (SELECT world_id FROM missions WHERE owner_id=?1)",
  };
  for (const std::string_view sql : traces) {
    if (error err = tx.exec(sql, id)) return err;
  }
  for (const auto& update : updates) {
    if (error err = update->persist(tx)) return err;
  }
  for (const std::uint32_t actor : actors) {
    // Matches by caster, so effects this actor put on other characters go as well. Actors are
    // taken in ascending id order, so the player is not necessarily last.
    if (error err = tx.exec("DELETE FROM active_nanos WHERE caster_id=?", actor)) return err;
    characterRemovalWrite removal(actor);
    if (error err = removal.persist(tx)) return err;
  }
  return {};
}

}  // namespace qv
