#include "database/database.hpp"
#include "database/database_migrations.hpp"

#include "database_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// EXPECT is used because GoogleTest's ASSERT macros return without a value and do not compile in a
// function that returns one. If the directory named by the build cannot be read, the failure is
// recorded and an empty tree goes back to the caller.
embeddedFS migrationsTree() {
  auto t = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
  EXPECT_TRUE(t) << t.error();
  return t ? *t : embeddedFS();
}

// ---- The schema as the world database's description gives it ----

struct col {
  // SQLite reports a column's type as it was declared, so DATETIME is expected as a word of its
  // own although SQLite has no such storage class.
  std::string name, type;
  // 1 when NOT NULL was written out. An INTEGER PRIMARY KEY such as world.id shows 0, because
  // SQLite reports the written constraint and not the fact that a rowid is never null.
  int notnull;
  std::string dflt;  // as table_info shows it; "" for none
  // Place of the column in the primary key counted from 1, and 0 outside it: buddies has player_id
  // at 1 and buddy_id at 2, so the order within a compound key is checked too.
  int pk;
};

// The inner quotes belong to the value, because table_info reports a default as SQL source. The
// bare text between them parses to wallTime{}, as the last test shows.
const std::string zeroDefault = "'0001-01-01 00:00:00+00:00'";

// Builds 118 columns in table order: 17 written out, 75 joined from prefix and name, then 26 more.
// The comparison follows the declared order, so a column in another place is a mismatch even with
// the right type and default.
std::vector<col> characterColumns() {
  std::vector<col> c = {
      {"id", "INTEGER", 0, "", 1},
      {"name", "TEXT", 1, "''", 0},
      {"title", "TEXT", 1, "''", 0},
      {"appearance_race", "INTEGER", 1, "0", 0},
      {"appearance_fatness", "INTEGER", 1, "0", 0},
      {"appearance_breed", "INTEGER", 1, "0", 0},
      {"appearance_sex", "INTEGER", 1, "0", 0},
      {"appearance_side", "INTEGER", 1, "0", 0},
      {"appearance_head", "INTEGER", 1, "0", 0},
      {"head_mesh", "INTEGER", 1, "0", 0},
      {"height", "INTEGER", 1, "0", 0},
      {"monster_data", "INTEGER", 1, "0", 0},
      {"level", "INTEGER", 1, "1", 0},
      {"experience", "INTEGER", 1, "0", 0},
      {"insured_experience", "INTEGER", 1, "0", 0},
      {"profession", "INTEGER", 1, "1", 0},
      {"improvement_points", "INTEGER", 1, "1500", 0},
  };
  // A column name is prefix and name joined: melee_ and parry give melee_parry. The prefixes bring
  // their own underscore, and the order of the groups and of the names inside them is the column
  // order of the table.
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"abilities_", {"strength", "agility", "stamina", "intelligence", "sense", "psychic"}},
      {"body_",
       {"martial_arts", "brawling", "riposte", "dimach", "adventuring", "swimming", "body_development", "nano_pool"}},
      {"melee_",
       {"one_hand_blunt", "one_hand_edged", "piercing", "two_hand_blunt", "two_hand_edged", "melee_energy", "parry",
        "sneak_attack", "multi_melee", "fast_attack"}},
      {"misc_weapons_", {"sharp_objects", "grenade", "heavy_weapons"}},
      {"ranged_",
       {"bow", "pistol", "assault_rifle", "submachine_gun", "shotgun", "rifle", "ranged_energy", "fling_shot",
        "aimed_shot", "burst", "full_auto", "bow_special_attack", "multi_ranged"}},
      {"speed_",
       {"melee_initiative", "ranged_initiative", "physical_initiative", "nano_initiative", "dodge_ranged",
        "evade_close", "duck_explosions", "nano_resist", "run_speed"}},
      {"trade_repair_",
       {"mechanical_engineering", "electrical_engineering", "quantum_field_technology", "weapon_smithing",
        "pharmaceutical_technology", "nano_programming", "computer_literacy", "psychology", "chemistry", "tutoring"}},
      {"nano_aiding_",
       {"matter_metamorphosis", "biological_metamorphosis", "psychological_modification", "matter_creation",
        "time_and_space", "sensory_improvement", "first_aid", "treatment"}},
      {"spying_", {"concealment", "breaking_and_entering", "trap_disarm", "perception"}},
      {"navigation_", {"vehicle_air", "vehicle_ground", "vehicle_water", "map_navigation"}},
  };
  int stats = 0;
  for (const auto& [prefix, names] : groups)
    for (const auto& n : names) {
      // An ability starts at 6 and the other groups at 5, so abilities_strength expects 6 and
      // body_brawling 5. They are strings because a default is reported as text.
      c.push_back({prefix + n, "INTEGER", 1, prefix == "abilities_" ? "6" : "5", 0});
      ++stats;
    }
  // Guards the list itself: 6 + 8 + 10 + 3 + 13 + 9 + 10 + 8 + 4 + 4 = 75. A name lost or added
  // here shows in this count and not just in the long column comparison.
  EXPECT_EQ(stats, 75);
  const std::vector<col> rest = {
      {"running", "INTEGER", 1, "0", 0},
      {"browser_token_hash", "TEXT", 1, "''", 0},
      {"password_salt", "BLOB", 1, "X''", 0},
      {"password_hash", "BLOB", 1, "X''", 0},
      {"resurrection_terminal", "INTEGER", 1, "0", 0},
      {"implant_changes_until", "DATETIME", 1, zeroDefault, 0},
      {"playfield", "INTEGER", 1, "705", 0},
      {"position_x", "REAL", 1, "960", 0},
      {"position_y", "REAL", 1, "16.5", 0},
      {"position_z", "REAL", 1, "510", 0},
      {"rotation_x", "REAL", 1, "0", 0},
      {"rotation_y", "REAL", 1, "0", 0},
      {"rotation_z", "REAL", 1, "0", 0},
      {"rotation_w", "REAL", 1, "1", 0},
      {"return_playfield", "INTEGER", 1, "0", 0},
      {"return_door", "INTEGER", 1, "0", 0},
      {"health", "INTEGER", 1, "37", 0},
      {"nano", "INTEGER", 1, "35", 0},
      {"nano_reserved", "INTEGER", 1, "0", 0},
      {"sitting", "INTEGER", 1, "0", 0},
      {"agg_def", "INTEGER", 1, "0", 0},
      {"recharge_until", "DATETIME", 1, zeroDefault, 0},
      {"nano_recharge_until", "DATETIME", 1, zeroDefault, 0},
      {"regeneration_at", "DATETIME", 1, zeroDefault, 0},
      {"regeneration_seconds", "INTEGER", 1, "0", 0},
      {"resurrection_shock", "INTEGER", 1, "0", 0},
  };
  c.insert(c.end(), rest.begin(), rest.end());
  return c;
}

// Plain NOT NULL columns without defaults.
std::vector<col> plain(std::initializer_list<std::pair<const char*, const char*>> cols) {
  std::vector<col> out;
  // A column made here prints as, for instance, credits INTEGER 1 [] 0. With NOT NULL and no
  // default, an INSERT that leaves it out fails, which sets these apart from the columns written
  // with a default.
  for (const auto& [n, t] : cols) out.push_back({n, t, 1, "", 0});
  return out;
}

// The first list is taken by value and extended, so calls can be nested to keep the table's order:
// the key, the plain columns, then those with a default, as for npcs with loot_order at the end.
std::vector<col> cat(std::vector<col> a, const std::vector<col>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::pair<std::string, std::vector<col>>>& expectedTables() {
  // Built at the first call, which comes from a running test, so zeroDefault already has its
  // value. The functions indexes and foreignKeys walk this list for table names; a table left out
  // here would have neither its indexes nor its foreign keys read.
  static const std::vector<std::pair<std::string, std::vector<col>>> tables = {
      {"world",
       {{"id", "INTEGER", 0, "", 1},
        {"last_item_id", "INTEGER", 1, "0", 0},
        {"last_character_id", "INTEGER", 1, "0", 0},
        {"last_npc_id", "INTEGER", 1, "1000000", 0},
        {"team_revision", "INTEGER", 1, "0", 0},
        {"last_playfield_id", "INTEGER", 1, "65535", 0},
        {"game_seconds", "REAL", 1, "48600", 0},
        {"clock_started", "TEXT", 1, "", 0},
        {"npcs_initialized", "INTEGER", 1, "0", 0},
        {"running_seconds", "INTEGER", 1, "0", 0}}},
      {"characters", characterColumns()},
      {"players",
       {{"id", "INTEGER", 0, "", 1},
        {"last_ip", "TEXT", 1, "''", 0},
        {"connected_seconds", "INTEGER", 1, "0", 0},
        {"last_connected_at", "DATETIME", 1, zeroDefault, 0},
        {"credits", "INTEGER", 1, "0", 0},
        {"map_options", "INTEGER", 1, "0", 0},
        {"map_area_1", "INTEGER", 1, "0", 0},
        {"map_area_2", "INTEGER", 1, "0", 0},
        {"clan_tokens", "INTEGER", 1, "0", 0},
        {"syndicate_tokens", "INTEGER", 1, "0", 0},
        {"present_at", "INTEGER", 0, "", 0},
        {"creation_stamp", "INTEGER", 1, "0", 0}}},
      {"buddies",
       {{"player_id", "INTEGER", 1, "", 1}, {"buddy_id", "INTEGER", 1, "", 2}, {"metadata", "BLOB", 1, "", 0}}},
      {"skill_locks",
       {{"player_id", "INTEGER", 1, "", 1}, {"skill", "INTEGER", 1, "", 2}, {"locked_until", "DATETIME", 1, "", 0}}},
      {"learned_nanos", {{"player_id", "INTEGER", 1, "", 1}, {"nano_id", "INTEGER", 1, "", 2}}},
      {"active_nanos",
       {{"character_id", "INTEGER", 1, "", 1},
        {"program_id", "INTEGER", 1, "", 2},
        {"caster_id", "INTEGER", 1, "", 0},
        {"remaining_ns", "INTEGER", 1, "", 0},
        {"ticks_left", "INTEGER", 1, "", 0},
        {"next_tick_ns", "INTEGER", 1, "", 0}}},
      {"npc_populations", {{"playfield", "INTEGER", 0, "", 1}}},
      {"npcs", cat(cat({{"id", "INTEGER", 0, "", 1}}, plain({{"definition", "TEXT"},
                                                             {"present", "INTEGER"},
                                                             {"respawn_at", "DATETIME"},
                                                             {"leading_contributor", "INTEGER"},
                                                             {"leading_team", "INTEGER"},
                                                             {"idle_roaming", "INTEGER"},
                                                             {"home_x", "REAL"},
                                                             {"home_y", "REAL"},
                                                             {"home_z", "REAL"},
                                                             {"destination_x", "REAL"},
                                                             {"destination_y", "REAL"},
                                                             {"destination_z", "REAL"},
                                                             {"next_move", "DATETIME"},
                                                             {"moving", "INTEGER"},
                                                             {"returning_home", "INTEGER"},
                                                             {"has_corpse", "INTEGER"},
                                                             {"looter", "INTEGER"},
                                                             {"loot_team", "INTEGER"},
                                                             {"credits", "INTEGER"},
                                                             {"expires_at", "DATETIME"}})),
                   {{"loot_order", "INTEGER", 1, "0", 0}})},
      {"npc_damage_contributors",
       {{"npc_id", "INTEGER", 1, "", 1},
        {"player_id", "INTEGER", 1, "", 2},
        {"team_id", "INTEGER", 1, "", 3},
        {"damage", "INTEGER", 1, "", 0}}},
      {"pets", cat({{"npc_id", "INTEGER", 0, "", 1}},
                   plain({{"owner_id", "INTEGER"}, {"program_id", "INTEGER"}, {"expires_at", "DATETIME"}}))},
      {"items",
       cat(cat({{"id", "INTEGER", 0, "", 1}},
               plain({{"type", "INTEGER"}, {"template", "INTEGER"}, {"quality", "INTEGER"}, {"count", "INTEGER"}})),
           {{"ammo", "INTEGER", 1, "0", 0}})},
      {"item_locations",
       {{"item_id", "INTEGER", 0, "", 1},
        {"player_id", "INTEGER", 0, "", 0},
        {"bank_player_id", "INTEGER", 0, "", 0},
        {"backpack_id", "INTEGER", 0, "", 0},
        {"corpse_id", "INTEGER", 0, "", 0},
        {"mission_id", "INTEGER", 0, "", 0},
        {"resource_id", "INTEGER", 0, "", 0},
        {"position_x", "REAL", 1, "0", 0},
        {"position_y", "REAL", 1, "0", 0},
        {"position_z", "REAL", 1, "0", 0},
        {"slot", "INTEGER", 1, "", 0},
        {"reclaim_at", "TEXT", 0, "", 0}}},
      {"resource_depletions", {{"resource_id", "INTEGER", 0, "", 1}}},
      {"missions", cat(cat({{"id", "INTEGER", 0, "", 1}},
                           plain({{"owner_id", "INTEGER"},    {"booth_id", "INTEGER"},    {"seed", "INTEGER"},
                                  {"difficulty", "INTEGER"},  {"dimension_0", "INTEGER"}, {"dimension_1", "INTEGER"},
                                  {"dimension_2", "INTEGER"}, {"dimension_3", "INTEGER"}, {"dimension_4", "INTEGER"},
                                  {"dimension_5", "INTEGER"}, {"originator", "INTEGER"},  {"description", "TEXT"},
                                  {"playfield", "INTEGER"},   {"entrance", "INTEGER"},    {"position_x", "REAL"},
                                  {"position_y", "REAL"},     {"position_z", "REAL"},     {"objective_item", "INTEGER"},
                                  {"credits", "INTEGER"},     {"reward_item", "INTEGER"}, {"reward_quality", "INTEGER"},
                                  {"expires_at", "DATETIME"}, {"world_id", "INTEGER"},    {"layout", "BLOB"}})),
                       {{"objective_id", "INTEGER", 1, "0", 0}, {"completed", "INTEGER", 1, "0", 0}})},
      {"mission_keys", {{"item_id", "INTEGER", 0, "", 1}, {"mission_id", "INTEGER", 1, "", 0}}},
      {"mission_doors", cat({{"id", "INTEGER", 0, "", 1}},
                            plain({{"mission_id", "INTEGER"}, {"passage", "INTEGER"}, {"template", "INTEGER"}}))},
      {"mission_encounters",
       {{"npc_id", "INTEGER", 0, "", 1},
        {"mission_id", "INTEGER", 1, "", 0},
        {"level", "INTEGER", 1, "", 0},
        {"killed", "INTEGER", 1, "0", 0}}},
      {"chat_history", cat(cat({{"id", "INTEGER", 0, "", 1}}, plain({{"owner", "INTEGER"},
                                                                     {"time", "TEXT"},
                                                                     {"channel", "TEXT"},
                                                                     {"sender_id", "INTEGER"},
                                                                     {"sender", "TEXT"},
                                                                     {"recipient_id", "INTEGER"},
                                                                     {"recipient", "TEXT"},
                                                                     {"playfield", "INTEGER"},
                                                                     {"message", "TEXT"}})),
                           {{"place", "INTEGER", 1, "0", 0}})},
      {"teams",
       {{"id", "INTEGER", 0, "", 1},
        {"revision", "INTEGER", 1, "", 0},
        {"leader_id", "INTEGER", 1, "", 0},
        {"loot_order", "INTEGER", 1, "0", 0},
        {"alpha_cursor", "INTEGER", 1, "0", 0}}},
      {"team_members",
       {{"player_id", "INTEGER", 0, "", 1}, {"team_id", "INTEGER", 1, "", 0}, {"position", "INTEGER", 1, "", 0}}},
      {"admin_users",
       {{"id", "INTEGER", 0, "", 1},
        {"username", "TEXT", 1, "", 0},
        {"password_salt", "BLOB", 1, "", 0},
        {"password_hash", "BLOB", 1, "", 0}}},
      {"admin_sessions",
       {{"token_hash", "BLOB", 0, "", 1}, {"admin_id", "INTEGER", 1, "", 0}, {"expires_at", "INTEGER", 1, "", 0}}},
      {"player_bans", {{"player_id", "INTEGER", 0, "", 1}}},
      {"ip_bans", {{"ip", "TEXT", 1, "", 1}}},
      {"free_player_ids", {{"id", "INTEGER", 0, "", 1}}},
      {"player_id_reservations", {{"id", "INTEGER", 0, "", 1}}},
      {"unjoined_default_characters", {{"id", "INTEGER", 0, "", 1}, {"earlier_run", "INTEGER", 1, "0", 0}}},
  };
  return tables;
}

// Every index: table, name, unique, origin (c: created, pk, u: UNIQUE), partial, columns (with collation).
const std::vector<std::string>& expectedIndexes() {
  // In characters player_names 1 c 1 name/NOCASE the index is unique, created by a statement,
  // partial, and ignores ASCII case. A table keyed by an INTEGER PRIMARY KEY has no pk line, since
  // that key is the rowid itself. The test sorts both sides, so the order here carries no meaning.
  static const std::vector<std::string> idx = {
      "characters character_playfields 0 c 0 playfield",
      "characters player_browser_credential 0 c 1 browser_token_hash",
      "characters player_names 1 c 1 name/NOCASE",
      "buddies sqlite_autoindex_buddies_1 1 pk 0 player_id,buddy_id",
      "skill_locks sqlite_autoindex_skill_locks_1 1 pk 0 player_id,skill",
      "learned_nanos sqlite_autoindex_learned_nanos_1 1 pk 0 player_id,nano_id",
      "active_nanos sqlite_autoindex_active_nanos_1 1 pk 0 character_id,program_id",
      "npc_damage_contributors sqlite_autoindex_npc_damage_contributors_1 1 pk 0 npc_id,player_id,team_id",
      "item_locations backpack_slots 1 c 0 backpack_id,slot",
      "item_locations bank_slots 1 c 0 bank_player_id,slot",
      "item_locations corpse_slots 1 c 0 corpse_id,slot",
      "item_locations player_slots 1 c 1 player_id,slot",
      "item_locations resource_locations 1 c 0 resource_id",
      "missions sqlite_autoindex_missions_1 1 u 0 world_id",
      "mission_doors sqlite_autoindex_mission_doors_1 1 u 0 mission_id,passage",
      "mission_encounters mission_encounters_mission 0 c 0 mission_id",
      "chat_history chat_owner 0 c 0 owner,id",
      "chat_history chat_recipient 0 c 0 recipient_id",
      "chat_history chat_sender 0 c 0 sender_id",
      "chat_history chat_owner_place 0 c 0 owner,place",
      "team_members sqlite_autoindex_team_members_1 1 u 0 team_id,position",
      "admin_users sqlite_autoindex_admin_users_1 1 u 0 username/NOCASE",
      "admin_sessions sqlite_autoindex_admin_sessions_1 1 pk 0 token_hash",
      "ip_bans sqlite_autoindex_ip_bans_1 1 pk 0 ip",
      "players player_presence 0 c 0 present_at",
      "item_locations item_player 0 c 0 player_id",
      "item_locations item_mission 0 c 0 mission_id",
      "missions mission_owner 0 c 0 owner_id",
      "mission_keys mission_key_mission 0 c 0 mission_id",
      "pets pet_owner 0 c 0 owner_id",
      "buddies buddy_of 0 c 0 buddy_id",
      "teams team_leader 0 c 0 leader_id",
  };
  return idx;
}

// Every foreign key: table, column, referenced table and column, ON DELETE action.
const std::vector<std::string>& expectedForeignKeys() {
  // With foreign keys enforced, deleting a player who leads a team or still has item locations
  // fails, because those keys say NO ACTION. CASCADE takes the rows along instead: deleting a
  // character removes its players row and, through that, its buddies.
  static const std::vector<std::string> fks = {
      "players id characters id CASCADE",
      "buddies buddy_id players id CASCADE",
      "buddies player_id players id CASCADE",
      "skill_locks player_id players id CASCADE",
      "learned_nanos player_id players id CASCADE",
      "active_nanos character_id characters id CASCADE",
      "npcs id characters id CASCADE",
      "npc_damage_contributors npc_id npcs id CASCADE",
      "pets owner_id players id CASCADE",
      "pets npc_id npcs id CASCADE",
      "item_locations mission_id missions id NO ACTION",
      "item_locations corpse_id npcs id NO ACTION",
      "item_locations backpack_id items id NO ACTION",
      "item_locations bank_player_id players id NO ACTION",
      "item_locations player_id players id NO ACTION",
      "item_locations item_id items id NO ACTION",
      "missions owner_id players id CASCADE",
      "mission_keys mission_id missions id CASCADE",
      "mission_keys item_id items id CASCADE",
      "mission_doors mission_id missions id CASCADE",
      "mission_encounters mission_id missions id CASCADE",
      "teams leader_id players id NO ACTION",
      "team_members team_id teams id CASCADE",
      "team_members player_id players id NO ACTION",
      "admin_sessions admin_id admin_users id CASCADE",
      "player_bans player_id players id CASCADE",
      "unjoined_default_characters id players id CASCADE",
  };
  return fks;
}

// The statements of the base script and of migration 1, in their order.
const std::vector<std::string>& expectedObjectOrder() {
  // Unlike the index and foreign key lists, this one is compared unsorted, so moving a statement
  // within the scripts fails the fresh start test. An index has to follow its table but need not
  // stand next to it, as character_playfields shows.
  static const std::vector<std::string> order = {
      "table world",
      "table characters",
      "index player_names",
      "index player_browser_credential",
      "table players",
      "table buddies",
      "table skill_locks",
      "table learned_nanos",
      "table active_nanos",
      "table npc_populations",
      "index character_playfields",
      "table npcs",
      "table npc_damage_contributors",
      "table pets",
      "table items",
      "table item_locations",
      "index player_slots",
      "index bank_slots",
      "index backpack_slots",
      "index corpse_slots",
      "index resource_locations",
      "table resource_depletions",
      "table missions",
      "table mission_keys",
      "table mission_doors",
      "table mission_encounters",
      "index mission_encounters_mission",
      "table chat_history",
      "index chat_owner",
      "table teams",
      "table team_members",
      "table admin_users",
      "table admin_sessions",
      "table player_bans",
      "table ip_bans",
      "index chat_sender",
      "index chat_recipient",
      "index chat_owner_place",
      "table free_player_ids",
      "table player_id_reservations",
      "index player_presence",
      "index item_player",
      "index item_mission",
      "index mission_owner",
      "index mission_key_mission",
      "index pet_owner",
      "index buddy_of",
      "index team_leader",
      "table unjoined_default_characters",
  };
  return order;
}

// ---- Reading a database's schema ----

std::string columnsText(const std::vector<col>& cols) {
  // One line per column gives GoogleTest text that it can print and compare line by line. A
  // character's level becomes level INTEGER 1 [1] 0, and the brackets keep an empty default
  // visible, as in id INTEGER 0 [] 1.
  std::ostringstream out;
  for (const auto& c : cols)
    out << c.name << " " << c.type << " " << c.notnull << " [" << c.dflt << "] " << c.pk << "\n";
  return out.str();
}

std::vector<col> tableInfo(database& db, const std::string& table) {
  std::vector<col> out;
  // coalesce turns the null of a column without a default into the empty string. That stays
  // distinct from a default of '', which is reported with its quotes. Ordering by cid gives the
  // declared column order.
  EXPECT_FALSE(db.forEach(
      "SELECT name, type, \"notnull\", coalesce(dflt_value, ''), pk FROM pragma_table_info(?) ORDER BY cid",
      [&](const statement& r) {
        out.push_back({r.text(0), r.text(1), int(r.int64(2)), r.text(3), int(r.int64(4))});
        // An error is true when something failed, and error() is the empty one that means success.
        // The EXPECT_FALSE around forEach rests on the same rule.
        return error();
      },
      table));
  return out;
}

std::vector<std::string> objects(database& db) {
  std::vector<std::string> out;
  // In a new file the rowid follows the order of creation. The name filter leaves out what SQLite
  // makes itself, such as the sqlite_autoindex entries behind PRIMARY KEY and UNIQUE; those are
  // checked in the index list.
  EXPECT_FALSE(db.forEach("SELECT type || ' ' || name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid",
                          [&](const statement& r) {
                            out.push_back(r.text(0));
                            return error();
                          }));
  return out;
}

std::vector<std::string> indexes(database& db) {
  std::vector<std::string> out;
  for (const auto& [table, cols] : expectedTables()) {
    (void)cols;
    // The inner query sorts the index columns by seqno before they are joined, so buddies gives
    // player_id,buddy_id. key = 1 drops the rowid entry that index_xinfo adds. A collation is
    // written only when it is not BINARY, hence username/NOCASE but plain ip.
    EXPECT_FALSE(db.forEach(
        "SELECT l.name, l.\"unique\", l.origin, l.partial, "
        "(SELECT group_concat(x.name || CASE WHEN x.coll = 'BINARY' THEN '' ELSE '/' || x.coll END, ',') "
        "   FROM (SELECT * FROM pragma_index_xinfo(l.name) WHERE key = 1 ORDER BY seqno) x) "
        "FROM pragma_index_list(?) l ORDER BY l.name",
        [&](const statement& r) {
          // Must give exactly the form of the expected lines, for instance teams team_leader 0 c 0
          // leader_id. A change to the format has to be made on both sides.
          out.push_back(
              fmt::format("{} {} {} {} {} {}", table, r.text(0), r.int64(1), r.text(2), r.int64(3), r.text(4)));
          return error();
        },
        table));
  }
  return out;
}

std::vector<std::string> foreignKeys(database& db) {
  std::vector<std::string> out;
  for (const auto& [table, cols] : expectedTables()) {
    (void)cols;
    EXPECT_FALSE(db.forEach(
        "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?) ORDER BY id",
        [&](const statement& r) {
          out.push_back(fmt::format("{} {} {} {} {}", table, r.text(0), r.text(1), r.text(2), r.text(3)));
          return error();
        },
        table));
  }
  return out;
}

// Declared ahead because the fixture's writeEarlierFile calls it before its definition further
// down.
void stamp(const fs::path& file, int version);

struct DatabaseOpen : tempDirTest {
  // The wall time is 2026-12-13T18:53:06.25Z, fixed so that the fresh start test can expect the
  // exact text in clock_started. The quarter second shows that fractions are stored as well.
  manualClock clk{steadyTime(std::chrono::hours(1)), wallTime(std::chrono::seconds(1'797'187'986) + 250ms)};
  // The file as an earlier release left it: today's schema changed by
  // `undo`, stamped with that release's version.
  void writeEarlierFile(int version, const std::function<void(database&)>& undo) {
    {
      // The world is closed before stamp opens the same file through its own connection. An ASSERT
      // that fails here leaves only this function, and one in undo leaves only undo, so callers
      // wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test itself.
      worldDatabase w;
      auto db = openDatabase(w, options());
      ASSERT_TRUE(db) << db.error();
      undo(**db);
      ASSERT_FALSE(closeDatabase(w));
    }
    // Stamping comes last because openDatabase has set user_version to the newest version. With it
    // lowered, the next open runs the later migrations over the parts that undo took out.
    stamp(file(), version);
  }

  // Loads the migrations anew and returns a separate value each time, so a test can change the
  // migrations or the free disk question for one start without touching the next. The clock is
  // passed by address and belongs to the fixture.
  openDatabaseOptions options() {
    openDatabaseOptions o;
    o.migrations = migrationsTree();
    // Not created here, since a first start has to make it. Tests that write a file beforehand
    // create the directory themselves, because SQLite makes a missing file but no missing
    // directory.
    o.dataDir = (dir / "data").string();
    o.clk = &clk;
    return o;
  }
  fs::path file() { return dir / "data" / "world.sqlite"; }
};

TEST_F(DatabaseOpen, FreshStartMakesTheWholeSchemaAndTheWorldRow) {
  worldDatabase w;
  auto db = openDatabase(w, options());
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(w.writer && w.hasher && w.profiles);

  struct stat st {};
  // The mask drops the file type bits of st_mode. Directory and file are open to their owner
  // alone, which matters because the world holds password and token hashes.
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  database& d = **db;
  // 7 is the newest version, and a new file carries it at once. The upgrade tests and the message
  // about unsupported versions expect the same number, so a further migration changes it
  // throughout.
  EXPECT_EQ(d.queryValue<int>("PRAGMA user_version").value(), 7);
  EXPECT_EQ(d.queryValue<std::string>("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(objects(d), expectedObjectOrder());
  for (const auto& [table, cols] : expectedTables())
    EXPECT_EQ(columnsText(tableInfo(d, table)), columnsText(cols)) << "table " << table;
  // Sorted on both sides because the functions that read the database follow the order of
  // expectedTables, while the expected lists have an order of their own.
  std::vector<std::string> wantIdx = expectedIndexes(), gotIdx = indexes(d);
  std::sort(wantIdx.begin(), wantIdx.end());
  std::sort(gotIdx.begin(), gotIdx.end());
  EXPECT_EQ(gotIdx, wantIdx);
  std::vector<std::string> wantFK = expectedForeignKeys(), gotFK = foreignKeys(d);
  std::sort(wantFK.begin(), wantFK.end());
  std::sort(gotFK.begin(), gotFK.end());
  EXPECT_EQ(gotFK, wantFK);

  auto s = d.connect();
  ASSERT_TRUE(s);
  auto row = s->query(
      "SELECT id, last_item_id, last_character_id, last_npc_id, team_revision, last_playfield_id, "
      "game_seconds, clock_started, npcs_initialized, (SELECT count(*) FROM world) FROM world");
  ASSERT_TRUE(row && row->step().value());
  int id, lastItem, lastChar, lastNPC, teamRev, count, npcsInit;
  std::int64_t lastPlayfield;
  double gameSeconds;
  std::string started;
  ASSERT_FALSE(
      row->scan(id, lastItem, lastChar, lastNPC, teamRev, lastPlayfield, gameSeconds, started, npcsInit, count));
  // The last value shows that the row is the only one. Apart from the id, the values compared here
  // equal the column defaults in expectedTables, so the start has added nothing but the id and the
  // clock.
  EXPECT_EQ(std::tie(id, lastItem, lastChar, lastNPC, teamRev, lastPlayfield, gameSeconds, npcsInit, count),
            std::make_tuple(1, 0, 0, 1000000, 0, std::int64_t{65535}, 48600.0, 0, 1));
  EXPECT_EQ(started, "2026-12-13T18:53:06.25Z");
  // Replacing each result with a failure destroys what it held, first the open query and then the
  // connection it runs on. The read is thus over before the update below writes.
  row = fail(errorf("done"));
  s = fail(errorf("done"));

  // The handle counts into the server's statement counter.
  const std::uint64_t before = w.queries.load();
  // Sets the column to itself, so a statement runs without changing the world. The counter is
  // compared with its value just before, since opening and the checks above may have raised it as
  // well.
  ASSERT_FALSE(d.exec("UPDATE world SET game_seconds = game_seconds WHERE id = 1"));
  EXPECT_EQ(w.queries.load(), before + 1);
}

TEST_F(DatabaseOpen, AFileInPlaceOfTheDataDirectoryStopsTheStart) {
  { std::ofstream(dir / "data") << "not a directory"; }
  worldDatabase w;
  auto db = openDatabase(w, options());
  ASSERT_FALSE(db);
  // A plain file has the name that the directory needs, so the start must end with the system's
  // text for ENOTDIR and name the path in the way. The check below it wants no handle and no
  // service left in w.
  EXPECT_EQ(db.error().message(), fmt::format("mkdir {}: Not a directory", (dir / "data").string()));
  EXPECT_FALSE(w.db || w.writer || w.hasher || w.profiles);
}

TEST_F(DatabaseOpen, ARestartChangesNothingAndASecondOpenStartsNothing) {
  std::vector<std::string> schema;
  std::string started;
  {
    worldDatabase w;
    auto db = openDatabase(w, options());
    ASSERT_TRUE(db) << db.error();
    auto again = openDatabase(w, options());
    ASSERT_TRUE(again);
    // Compares addresses, not contents: a second call on the same world has to hand back the
    // handle that the first one opened, without a second handle to the same file.
    EXPECT_EQ(again->get(), db->get()) << "the handle already open is answered";
    ASSERT_FALSE((*db)->forEach("SELECT sql FROM sqlite_schema ORDER BY rowid", [&](const statement& r) {
      schema.push_back(r.text(0));
      return error();
    }));
    started = (*db)->queryValue<std::string>("SELECT clock_started FROM world").value().value();
    ASSERT_FALSE(closeDatabase(w));
  }
  // With the clock five hours on, a restart that wrote clock_started again would store a time
  // other than the one saved above.
  clk.advance(std::chrono::hours(5));
  worldDatabase w;
  auto db = openDatabase(w, options());
  ASSERT_TRUE(db) << db.error();
  std::vector<std::string> after;
  ASSERT_FALSE((*db)->forEach("SELECT sql FROM sqlite_schema ORDER BY rowid", [&](const statement& r) {
    after.push_back(r.text(0));
    return error();
  }));
  // The CREATE statements are compared as text and in rowid order, which catches a changed
  // definition as well as an object added or made again in another place.
  EXPECT_EQ(after, schema);
  EXPECT_EQ((*db)->queryValue<std::string>("SELECT clock_started FROM world").value().value(), started);
  EXPECT_EQ((*db)->queryValue<int>("SELECT count(*) FROM world").value(), 1);
  EXPECT_EQ((*db)->queryValue<int>("PRAGMA user_version").value(), 7);
  ASSERT_FALSE(closeDatabase(w));
}

// Stamps an existing world file with another version, through a plain connection.
void stamp(const fs::path& file, int version) {
  auto db = database::open({.path = file.string()});
  ASSERT_TRUE(db);
  ASSERT_FALSE((*db)->exec(fmt::format("PRAGMA user_version = {}", version)));
  ASSERT_FALSE((*db)->close());
}

TEST_F(DatabaseOpen, AnUnsupportedVersionStopsTheStartAndLeavesTheFileAlone) {
  {
    worldDatabase w;
    ASSERT_TRUE(openDatabase(w, options()));
    ASSERT_FALSE(closeDatabase(w));
  }
  // 8 is one above the newest version and -1 lies below 0, SQLite's value for a file never
  // stamped. The second round uses the same file, which works only because the first refusal left
  // it as it was.
  for (int version : {8, -1}) {
    stamp(file(), version);
    // Without a write-ahead log beside it, everything committed is in the main file, so comparing
    // that file's bytes covers the whole database.
    ASSERT_FALSE(fs::exists(file().string() + "-wal"));
    const std::string before = readBytes(file());
    worldDatabase w;
    auto db = openDatabase(w, options());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(),
              fmt::format("unsupported world database version {} (server supports through 7)", version));
    EXPECT_FALSE(w.db || w.writer || w.hasher || w.profiles) << "no service starts";
    EXPECT_EQ(readBytes(file()), before) << "version " << version;
  }
}

// A file written before versions were kept: no version, players without their
// connection columns, characters without title or passwords, world without team_revision,
// teams without revision, missions still with experience.
const char* legacySchema = R"sql(
CREATE TABLE world (id INTEGER PRIMARY KEY CHECK (id = 1), last_item_id INTEGER NOT NULL DEFAULT 0,
  last_character_id INTEGER NOT NULL DEFAULT 0, last_npc_id INTEGER NOT NULL DEFAULT 1000000,
  last_playfield_id INTEGER NOT NULL DEFAULT 65535, game_seconds REAL NOT NULL DEFAULT 48600,
  clock_started TEXT NOT NULL, npcs_initialized INTEGER NOT NULL DEFAULT 0);
CREATE TABLE characters (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '', level INTEGER NOT NULL DEFAULT 1,
  browser_token_hash TEXT NOT NULL DEFAULT '', playfield INTEGER NOT NULL DEFAULT 705);
CREATE TABLE players (id INTEGER PRIMARY KEY REFERENCES characters (id) ON DELETE CASCADE,
  credits INTEGER NOT NULL DEFAULT 0);
CREATE TABLE missions (id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL REFERENCES players (id) ON DELETE CASCADE,
  experience INTEGER NOT NULL DEFAULT 0, world_id INTEGER NOT NULL UNIQUE);
CREATE TABLE teams (id INTEGER PRIMARY KEY AUTOINCREMENT, leader_id INTEGER NOT NULL REFERENCES players (id),
  loot_order INTEGER NOT NULL DEFAULT 0, alpha_cursor INTEGER NOT NULL DEFAULT 0);
INSERT INTO world (id, clock_started) VALUES (1, '2020-01-02T03:04:05Z');
INSERT INTO characters (id, name, level) VALUES (7, 'Oldtimer', 42), (1000001, 'Guard', 3);
INSERT INTO players (id, credits) VALUES (7, 1234);
INSERT INTO missions (id, owner_id, experience, world_id) VALUES (5, 7, 900, 70000);
INSERT INTO teams (leader_id) VALUES (7);
)sql";

TEST_F(DatabaseOpen, AnUnversionedWorldIsUpgradedWithItsRowsIntact) {
  fs::create_directories(dir / "data");
  {
    // The legacy script sets no user_version, so the start meets 0. The connection is closed
    // before openDatabase gets the file.
    auto db = database::open({.path = file().string()});
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->exec(legacySchema));
    ASSERT_FALSE((*db)->close());
  }
  worldDatabase w;
  auto db = openDatabase(w, options());
  ASSERT_TRUE(db) << db.error();
  database& d = **db;
  EXPECT_EQ(d.queryValue<int>("PRAGMA user_version").value(), 7);
  auto has = [&](const char* table, const char* column) {
    return d.queryValue<int>("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", table, column).value() == 1;
  };
  EXPECT_TRUE(has("characters", "title"));
  EXPECT_TRUE(has("characters", "password_salt") && has("characters", "password_hash"));
  EXPECT_TRUE(has("players", "last_ip") && has("players", "connected_seconds") && has("players", "last_connected_at"));
  EXPECT_TRUE(has("world", "team_revision"));
  EXPECT_TRUE(has("teams", "revision"));
  // This column goes away in the upgrade, while its mission row has to stay, as the world_id of
  // mission 5 shows below.
  EXPECT_FALSE(has("missions", "experience"));
  EXPECT_EQ(d.queryValue<int>("SELECT count(*) FROM sqlite_schema WHERE name IN ('player_bans', 'ip_bans')").value(),
            2);
  // Rows intact, new columns at their defaults.
  auto s = d.connect();
  auto row = s->query(
      "SELECT c.name, c.level, c.title, p.credits, p.last_ip, p.connected_seconds, p.last_connected_at "
      "FROM characters c JOIN players p ON p.id = c.id WHERE c.id = 7");
  ASSERT_TRUE(row && row->step().value());
  std::string name, title, lastIP;
  int level, credits, seconds;
  wallTime lastConnected;
  // scan fills the variables in the order of the SELECT list, so the two have to be changed
  // together.
  ASSERT_FALSE(row->scan(name, level, title, credits, lastIP, seconds, lastConnected));
  EXPECT_EQ(std::tie(name, level, title, credits, lastIP, seconds), std::make_tuple("Oldtimer", 42, "", 1234, "", 0));
  // The row is older than the column and so takes its default, the year 1 text that reads as
  // wallTime{}.
  EXPECT_EQ(lastConnected, wallTime{});
  // The old start time stays: an upgrade must not write the clock's 2026 into a row that already
  // has a time.
  EXPECT_EQ(s->queryValue<std::string>("SELECT clock_started FROM world").value(), "2020-01-02T03:04:05Z");
  EXPECT_EQ(s->queryValue<int>("SELECT team_revision FROM world").value(), 0);
  EXPECT_EQ(s->queryValue<int>("SELECT world_id FROM missions WHERE id = 5").value(), 70000);
  EXPECT_EQ(s->queryValue<int>("SELECT revision FROM teams").value(), 0);
  // Character 1000001 has no players row, so an upgrade that copied only characters with a player
  // would leave 1 here.
  EXPECT_EQ(s->queryValue<int>("SELECT count(*) FROM characters").value(), 2);
}

// What the release before the players' presence lacks.
constexpr const char* withoutPresence =
    "ALTER TABLE players DROP COLUMN creation_stamp; DROP INDEX player_presence; DROP INDEX item_player; DROP INDEX "
    "item_mission; DROP INDEX mission_owner; "
    "DROP INDEX mission_key_mission; DROP INDEX pet_owner; DROP INDEX buddy_of; DROP INDEX team_leader; "
    "DROP TABLE unjoined_default_characters; ALTER TABLE world DROP COLUMN running_seconds; "
    "ALTER TABLE players DROP COLUMN present_at; ";

// A file of the release before the history indexes gains them, rows intact,
// and a deletion's history statement then reads no whole table.
TEST_F(DatabaseOpen, AVersionOneFileGainsTheHistoryIndexes) {
  ASSERT_NO_FATAL_FAILURE(writeEarlierFile(1, [&](database& d) {
    // SQLite refuses to drop a column that an index still uses, so chat_owner_place goes before
    // place. Within withoutPresence, player_presence goes before present_at for the same reason.
    ASSERT_FALSE(d.exec(std::string(withoutPresence) +
                        "DROP INDEX chat_owner_place; ALTER TABLE chat_history DROP COLUMN place; DROP TABLE "
                        "free_player_ids; DROP TABLE player_id_reservations; "
                        "DROP INDEX chat_sender; DROP INDEX chat_recipient; INSERT INTO chat_history (owner, "
                        "time, channel, sender_id, sender, recipient_id, recipient, playfield, message) VALUES "
                        "(1, '2026-01-01T00:00:00Z', 'Tell', 2, 'b', 1, 'a', 4000, 'hello')"));
  }));
  worldDatabase w;
  auto db = openDatabase(w, options());
  ASSERT_TRUE(db) << db.error();
  database& d = **db;
  EXPECT_EQ(d.queryValue<int>("PRAGMA user_version").value(), 7);
  EXPECT_EQ(
      d.queryValue<int>("SELECT count(*) FROM sqlite_schema WHERE name IN ('chat_sender', 'chat_recipient')").value(),
      2);
  EXPECT_EQ(d.queryValue<std::string>("SELECT message FROM chat_history WHERE sender_id = 2").value().value(), "hello");
  std::string plan;
  // EXPLAIN QUERY PLAN deletes nothing, and its column 3 holds the readable step. SQLite can
  // answer an OR through indexes only if each branch has one, so owner, sender_id and recipient_id
  // all need theirs; with one missing the plan becomes a scan of the table.
  ASSERT_FALSE(
      d.forEach("EXPLAIN QUERY PLAN DELETE FROM chat_history WHERE owner=?1 OR sender_id=?1 OR recipient_id=?1",
                [&](const statement& r) {
                  plan += r.text(3) + "\n";
                  return error();
                }));
  // The line end added above makes this match the bare step SCAN chat_history. MULTI-INDEX OR is
  // SQLite's name for joining the rows found through several indexes.
  EXPECT_EQ(plan.find("SCAN chat_history\n"), std::string::npos) << plan;
  EXPECT_NE(plan.find("MULTI-INDEX OR"), std::string::npos) << plan;
  ASSERT_FALSE(closeDatabase(w));
}

// A file of the release before the players' presence: those who joined count
// as present now on the world's running time, which starts at 0, and so do
// (by the next migration) the characters without a password that never
// joined; default characters of the login port that never joined are marked
// for the next start.
TEST_F(DatabaseOpen, AVersionFourFileCountsItsPlayersPresentNow) {
  ASSERT_NO_FATAL_FAILURE(writeEarlierFile(4, [&](database& d) {
    // Player 1 has a default name and never joined, 2 has a default name and a connection time, 3
    // has another name and never joined. The rows go in after the newer columns are gone, so the
    // migrations and not the current schema have to fill them.
    ASSERT_FALSE(d.exec(
        std::string(withoutPresence) +
        "INSERT INTO characters (id, name) VALUES (1, 'Local Explorer 1'), (2, 'Local Explorer 2'), (3, 'Named');"
        "INSERT INTO players (id) VALUES (1), (3);"
        "INSERT INTO players (id, last_connected_at) VALUES (2, '2026-01-01 00:00:00+00:00');"));
  }));
  worldDatabase w;
  auto db = openDatabase(w, options());
  ASSERT_TRUE(db) << db.error();
  database& d = **db;
  EXPECT_EQ(d.queryValue<int>("PRAGMA user_version").value(), 7);
  // The subquery puts the players in order before group_concat joins them. Without coalesce a null
  // presence would make its whole term null, and group_concat would skip that player instead of
  // showing none.
  EXPECT_EQ(d.queryValue<std::string>("SELECT group_concat(id || ':' || coalesce(present_at, 'none'), ' ') FROM "
                                      "(SELECT * FROM players ORDER BY id)")
                .value()
                .value(),
            "1:0 2:0 3:0");
  // Only 1 is marked: 2 has been connected, and 3 does not have a default name.
  EXPECT_EQ(d.queryValue<std::string>("SELECT group_concat(id) FROM unjoined_default_characters").value().value(), "1");
  EXPECT_EQ(d.queryValue<int>("SELECT running_seconds FROM world").value(), 0);
  ASSERT_FALSE(closeDatabase(w));
}

// A file of the release before presences were given at creation: a
// character without a password never in the world takes the stored running
// time as its presence, so that it is given back in time; one with a
// password or a presence of its own keeps what it had.
TEST_F(DatabaseOpen, AVersionFiveFileGivesPasswordlessCharactersWithoutAPresenceTheRunningTime) {
  ASSERT_NO_FATAL_FAILURE(writeEarlierFile(5, [&](database& d) {
    // 5000 can be told from the default 0 and from the 4000 that player 3 already has, so the
    // result shows where each presence came from. Version 5 already keeps presences, so just two
    // columns are taken out instead of everything in withoutPresence.
    ASSERT_FALSE(
        d.exec("ALTER TABLE players DROP COLUMN creation_stamp;"
               "ALTER TABLE unjoined_default_characters DROP COLUMN earlier_run;"
               "UPDATE world SET running_seconds = 5000;"
               "INSERT INTO characters (id, name, password_hash) VALUES (1, 'Visitor', x''), (2, 'Named', x'0102'),"
               " (3, 'Back', x''), (4, 'Local Explorer 4', x'');"
               "INSERT INTO players (id, present_at) VALUES (1, NULL), (2, NULL), (3, 4000), (4, NULL);"));
  }));
  worldDatabase w;
  auto db = openDatabase(w, options());
  ASSERT_TRUE(db) << db.error();
  database& d = **db;
  EXPECT_EQ(d.queryValue<int>("PRAGMA user_version").value(), 7);
  // Players 1 and 4 have an empty password_hash and no presence and get 5000. Player 2 has a
  // password and stays null, printed as none, and 3 keeps its 4000. The default name of 4 makes no
  // difference here.
  EXPECT_EQ(d.queryValue<std::string>("SELECT group_concat(id || ':' || coalesce(present_at, 'none'), ' ') FROM "
                                      "(SELECT * FROM players ORDER BY id)")
                .value()
                .value(),
            "1:5000 2:none 3:4000 4:5000");
  // Rows made before creation stamps carry 0.
  EXPECT_EQ(d.queryValue<int>("SELECT count(*) FROM players WHERE creation_stamp = 0").value(), 4);
  ASSERT_FALSE(closeDatabase(w));
}

// A file of the release before the history's retention keeps each player's
// newest 500 lines, numbered in order, and the next line keeps it at 500.
TEST_F(DatabaseOpen, AVersionTwoFileKeepsEachPlayersNewestHistory) {
  ASSERT_NO_FATAL_FAILURE(writeEarlierFile(2, [&](database& d) {
    ASSERT_FALSE(d.exec(std::string(withoutPresence) +
                        "DROP INDEX chat_owner_place; ALTER TABLE chat_history DROP COLUMN place; DROP TABLE "
                        "free_player_ids; DROP TABLE player_id_reservations"));
    // Every seventh line goes to owner 9, at i = 6, 13 and so on up to 699, which makes 100; the
    // other 600 go to owner 1. The message is i itself and tells when a line was written. The
    // times are all equal, so they cannot decide which line is newer.
    for (int i = 0; i < 700; ++i) {
      ASSERT_FALSE(d.exec(
          "INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, playfield, "
          "message) VALUES (?, '2026-01-01T00:00:00Z', 'Global', 2, 'b', 0, '', 0, ?)",
          i % 7 == 6 ? 9 : 1, std::to_string(i)));
    }
  }));
  worldDatabase w;
  auto db = openDatabase(w, options());
  ASSERT_TRUE(db) << db.error();
  database& d = **db;
  EXPECT_EQ(d.queryValue<int>("PRAGMA user_version").value(), 7);
  // Owner 1 had 600 lines and keeps its newest 500, numbered 1 to 500 in
  // order; owner 9 keeps its 100.
  std::vector<int> ones;
  // Repeats the rule of the inserts and lists owner 1's messages from oldest to newest, so that
  // the expected values below follow from it.
  for (int i = 0; i < 700; ++i)
    if (i % 7 != 6) ones.push_back(i);
  EXPECT_EQ(d.queryValue<int>("SELECT count(*) FROM chat_history WHERE owner = 1").value(), 500);
  EXPECT_EQ(d.queryValue<int>("SELECT count(*) FROM chat_history WHERE owner = 9").value(), 100);
  // Keeping 500 of 600 drops the first 100, so place 1 belongs to ones[100]. That is message 116:
  // 16 full rounds of seven give 96 lines, and the fifth line of the next round is 112 + 4.
  EXPECT_EQ(d.queryValue<std::string>("SELECT message FROM chat_history WHERE owner = 1 AND place = 1").value().value(),
            std::to_string(ones[100]));
  // Owner 1's newest line is 698, because 699 leaves remainder 6 and belongs to owner 9.
  EXPECT_EQ(
      d.queryValue<std::string>("SELECT message FROM chat_history WHERE owner = 1 AND place = 500").value().value(),
      std::to_string(ones.back()));
  // Owner 9 stays under the limit, so nothing is dropped and its very first line, message 6, has
  // place 1.
  EXPECT_EQ(d.queryValue<std::string>("SELECT message FROM chat_history WHERE owner = 9 AND place = 1").value().value(),
            "6");
  ASSERT_FALSE(closeDatabase(w));
}

// The retention rewrites the whole history, and the write-ahead log beside
// the file takes about its size: with less free disk than that the start is
// refused, saying what is needed and what is free, and the file stays as it
// was; with room it is upgraded.
TEST_F(DatabaseOpen, AVersionTwoFileIsUpgradedOnlyWithRoomForTheHistorysRewrite) {
  ASSERT_NO_FATAL_FAILURE(writeEarlierFile(2, [&](database& d) {
    // hex of 500 zero bytes gives 1,000 zeros, which replace turns into one letter: a for i = 0, z
    // for 25, then a again. With 200 lines for each owner the limit of 500 removes nothing, so the
    // upgraded file must still have 2,000.
    ASSERT_FALSE(d.exec(std::string(withoutPresence) +
                        "DROP INDEX chat_owner_place; ALTER TABLE chat_history DROP COLUMN place; DROP TABLE "
                        "free_player_ids; DROP TABLE player_id_reservations"));
    // 2,000 lines of 1,000 letters, 200 for each of ten owners.
    ASSERT_FALSE(
        d.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
               "INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, playfield, "
               "message) SELECT i % 10, '2026-01-01T00:00:00Z', 'Global', 2, 'b', 0, '', 0, "
               "replace(hex(zeroblob(500)), '0', char(97 + i % 26)) FROM n"));
  }));
  // The three groups are the size of chat_history, the space needed and the space free. Matching
  // the whole message also fixes the name of the migration that asks for the room.
  const std::regex refusal(
      R"(world migration 003_chat_history_retention\.sql rewrites chat_history \(([0-9.]+) MB\) and needs ([0-9.]+) MB )"
      R"(of free disk beside the world database, but ([0-9.]+) MB are free; free some disk space and start again)");
  // The order counts: a refusal has to leave the file at version 2 for the next round, so the
  // start that upgrades it comes last. 2,000,000 bytes equal the letters alone and fall short of
  // what the rewrite needs.
  const struct {
    std::uint64_t free;
    bool upgraded;
  } cases[] = {{0, false}, {2'000'000, false}, {1'000'000'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    worldDatabase w;
    auto o = options();
    std::string asked;
    // Replaces the question to the file system, so the result does not depend on the machine's
    // disk. It also notes the path asked about, which has to be the data directory, where the
    // write-ahead log grows.
    o.freeDiskBytes = [&](const std::string& d) -> result<std::uint64_t> {
      asked = d;
      return c.free;
    };
    auto db = openDatabase(w, o);
    EXPECT_EQ(asked, (dir / "data").string());
    if (c.upgraded) {
      ASSERT_TRUE(db) << db.error();
      EXPECT_EQ((*db)->queryValue<int>("PRAGMA user_version").value(), 7);
      EXPECT_EQ((*db)->queryValue<int>("SELECT count(*) FROM chat_history").value(), 2000);
      ASSERT_FALSE(closeDatabase(w));
      continue;
    }
    ASSERT_FALSE(db);
    EXPECT_FALSE(w.db);
    std::smatch m;
    // Kept in a variable because the matches in m point into this string; a temporary would be
    // gone before they are read.
    const std::string message = db.error().message();
    ASSERT_TRUE(std::regex_match(message, m, refusal)) << message;
    // 2 MB of text in 2,000 rows: the history's pages, and room beyond them.
    const double size = std::stod(m[1]), needed = std::stod(m[2]);
    EXPECT_GE(size, 2.0);
    EXPECT_LE(size, 4.0);
    EXPECT_GT(needed, size);
    // The megabytes are decimal, so 2,000,000 prints as 2.0 and an empty disk as 0.0. Dividing by
    // 1,048,576 would print 1.9.
    EXPECT_EQ(m[3].str(), fmt::format("{:.1f}", static_cast<double>(c.free) / 1e6));
    // A plain connection looks at the refused file without starting an upgrade. Version 2 and no
    // column place show that no part of the migration stayed. It is closed so that the next case
    // has the file to itself.
    auto raw = database::open({.path = file().string()});
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)->queryValue<int>("PRAGMA user_version").value(), 2);
    EXPECT_EQ(
        (*raw)->queryValue<int>("SELECT count(*) FROM pragma_table_info('chat_history') WHERE name = 'place'").value(),
        0);
    ASSERT_FALSE((*raw)->close());
  }
}

TEST_F(DatabaseOpen, AFailedMigrationNamesItsFileAndLeavesTheFileAlone) {
  fs::create_directories(dir / "data");
  {
    auto db = database::open({.path = file().string()});
    ASSERT_TRUE(db);
    ASSERT_FALSE((*db)->exec(legacySchema));
    // The first migration creates a table of this name, so the one already here makes it fail.
    ASSERT_FALSE((*db)->exec("CREATE TABLE player_bans (player_id INTEGER PRIMARY KEY)"));
    ASSERT_FALSE((*db)->close());
  }
  const std::string before = readBytes(file());
  worldDatabase w;
  auto db = openDatabase(w, options());
  ASSERT_FALSE(db);
  // The script's name comes first and SQLite's own message after it, so the reader learns which
  // migration stopped the start.
  EXPECT_EQ(db.error().message(), "world migration 001_moderation.sql: table player_bans already exists");
  EXPECT_FALSE(w.db);
  // The bytes must match as a whole, so nothing else the start did to this unversioned world may
  // stay behind either, and a later start meets the same file.
  EXPECT_EQ(readBytes(file()), before);
}

TEST_F(DatabaseOpen, MigrationFilesMustBeNumberedInOrder) {
  auto real = migrationsTree();
  // The base script is added to each tree below, so the numbering is what fails and not a missing
  // schema.
  const std::string base(real.readFile(baseSchemaPath).value());
  struct testCase {
    std::map<std::string, std::string> files;
    std::string want;
  };
  // Scripts are held against their place in sorted order. In the first case 002 stands where 001
  // is due. In the second, 001_a.sql sorts before 01_b.sql, so 01_b.sql comes second and is
  // measured against 002.
  const std::vector<testCase> cases = {
      {{{"002_moderation.sql", "SELECT 1;"}}, "expected world migration 001, found 002_moderation.sql"},
      {{{"001_a.sql", "SELECT 1;"}, {"01_b.sql", "SELECT 1;"}}, "expected world migration 002, found 01_b.sql"},
  };
  for (const auto& c : cases) {
    auto files = c.files;
    files[baseSchemaPath] = base;
    worldDatabase w;
    auto o = options();
    o.migrations = embeddedFS::fromFiles(files);
    auto db = openDatabase(w, o);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), c.want);
  }
}

TEST_F(DatabaseOpen, CloseStopsTheServicesInOrderAfterCommittingQueuedWrites) {
  worldDatabase w;
  auto db = openDatabase(w, options());
  ASSERT_TRUE(db) << db.error();
  // closeDatabase empties the handles in w, so copies are kept to ask afterwards whether each
  // service has ended. A copy shares the running service with its original, so the stop through w
  // must reach it too.
  databaseWriter before = w.writer;  // a copy made before the stop
  passwordHasher hasher = w.hasher;
  profileWriter profiles = w.profiles;
  // trySubmit queues the write without waiting for it. Its result is read only after
  // closeDatabase, which has to work off the queue before it stops the writer.
  auto queued = w.writer.trySubmit(std::make_shared<databaseWriteFn>(
      [](transaction& tx) { return tx.exec("UPDATE world SET game_seconds = 7 WHERE id = 1"); }));
  ASSERT_TRUE(queued);
  EXPECT_FALSE(closeDatabase(w));
  // done() is closed once a service has ended. closeDatabase has already returned, so all three
  // must be closed at this point, without further waiting.
  EXPECT_TRUE(profiles.done().closed() && hasher.done().closed() && before.done().closed());
  EXPECT_FALSE(queued->get()) << "the queued write was committed before the writer ended";
  // db still holds the handle after w has let go of it, which is why it can be asked here.
  EXPECT_TRUE((*db)->closed());
  // The function does nothing, because only the refusal matters. Writing through the emptied
  // handle in w and through a copy whose writer has stopped must both end in the same error.
  databaseWriteFn nothing([](transaction&) { return error(); });
  EXPECT_EQ(w.writer.commit(nothing), databaseWriterClosed()) << "the forgotten writer";
  EXPECT_EQ(before.commit(nothing), databaseWriterClosed()) << "a copy made before the stop";
  // The committed write is in the file.
  auto reopened = database::open({.path = file().string()});
  ASSERT_TRUE(reopened);
  // A new world starts at 48600, so 7 can only come from the queued write.
  EXPECT_EQ((*reopened)->queryValue<double>("SELECT game_seconds FROM world").value(), 7.0);
}

TEST_F(DatabaseOpen, StoredTimeFormsAreExact) {
  const wallTime t = wallTime(std::chrono::seconds(1'797'187'986)) + 250ms;
  // The fraction gets as many digits as it needs: .25 for 250 ms, none for a full second, and nine
  // for a single nanosecond.
  EXPECT_EQ(formatDatabaseTime(t), "2026-12-13 18:53:06.25 +0000 UTC");
  EXPECT_EQ(formatDatabaseTime(wallTime(std::chrono::seconds(1'797'187'986))), "2026-12-13 18:53:06 +0000 UTC");
  EXPECT_EQ(formatDatabaseTime(wallTime(std::chrono::seconds(1'797'187'986) + 1ns)),
            "2026-12-13 18:53:06.000000001 +0000 UTC");
  EXPECT_EQ(formatRFC3339(t), "2026-12-13T18:53:06.25Z");
  EXPECT_EQ(formatRFC3339(wallTime(std::chrono::seconds(1'797'187'986))), "2026-12-13T18:53:06Z");
  struct parseCase {
    const char* text;
    wallTime want;
  };
  // 19:53:06.25 at +0100 is the same instant as 18:53:06.25 UTC, so the offset is applied, and a
  // trailing m= part is passed over. The last form, with no space before its offset and no zone
  // name, is the default text of the DATETIME columns.
  for (const auto& c : std::vector<parseCase>{
           {"2026-12-13 18:53:06.25 +0000 UTC", t},
           {"2026-12-13 19:53:06.25 +0100 CET", t},
           {"2026-12-13 18:53:06.25 +0000 UTC m=+12.000000001", t},
           {"0001-01-01 00:00:00 +0000 UTC", wallTime{}},
           {"0001-01-01 00:00:00+00:00", wallTime{}},
       }) {
    auto got = parseDatabaseTime(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Each text breaks one thing: it is empty, has no time of day, has month 13, has no zone name
  // after the offset, or has no offset before the name. A form with a space before the offset thus
  // needs both offset and name.
  for (const char* bad :
       {"", "2026-12-13", "2026-13-13 18:53:06 +0000 UTC", "2026-12-13 18:53:06 +0000", "2026-12-13 18:53:06 UTC"})
    EXPECT_FALSE(parseDatabaseTime(bad)) << bad;
  EXPECT_EQ(parseRFC3339("2026-12-13T18:53:06.25Z").value(), t);
  // 20:53:06.25 less the two hours of +02:00 is again 18:53:06.25 UTC.
  EXPECT_EQ(parseRFC3339("2026-12-13T20:53:06.25+02:00").value(), t);
  // RFC 3339 times are read with a T between date and time; the space used by the database form is
  // refused.
  EXPECT_FALSE(parseRFC3339("2026-12-13 18:53:06Z"));
}

}  // namespace
}  // namespace qv
