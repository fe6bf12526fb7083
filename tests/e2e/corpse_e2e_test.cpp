// A kill's corpse and the prey's return with the real executable: a client
// kills the practice toad, sees its corpse and opens its loot list; the drops
// and the schedule of its profile (back after 30 s, the corpse gone after
// 60 s) are stored with the kill; the server restarts between the death and
// the respawn; after the restart the toad comes back under a new id at its
// stored respawn time, and the corpse despawns at its stored expiry, taking
// its items and the old toad's rows with it. While the server is stopped the
// stored times are brought a few seconds ahead, so that the test waits
// seconds, not the profile's minute, and no restart under load can miss the
// respawn.
#include "database/sql.hpp"
#include "database/value_forms.hpp"
#include "e2e/world_e2e.hpp"

#include <chrono>

namespace qv::testing {
namespace {

constexpr std::uint32_t corpseAttackMessage = 0x28494070;
constexpr std::uint32_t corpseNpcCombatMessage = 0x1D3C0F1C;
constexpr std::uint32_t corpseActionMessage = 0x5E477770;
constexpr std::uint32_t corpseIdentity = 51050;
constexpr std::uint32_t corpseMessage = 0x4F474E05, corpseUseMessage = 0x52526858, lootListMessage = 0x4E536976;
constexpr std::uint32_t corpseToadWeapon = 300704;
constexpr std::uint32_t rationBar = 300020;
// The practice toad's profile: back after 30 s, its corpse gone after 60 s.
constexpr auto toadRespawn = std::chrono::seconds(30);
constexpr auto toadCorpse = std::chrono::seconds(60);
// The stored schedule after the stop: from the rewrite, the respawn and the
// corpse's end (time enough for the restart and the newcomer's join).
constexpr auto soonRespawn = std::chrono::seconds(10);
constexpr auto soonCorpse = std::chrono::seconds(20);

std::uint32_t bodyWord(const packetBytes& p, std::size_t i) { return getBE32(p, 36 + 4 * i); }

struct CorpseE2E : worldE2E {
  static std::uint32_t toadIn(const std::vector<packetBytes>& picture, std::uint32_t other = 0) {
    for (const auto& p : picture) {
      if (isGame(p) && typeOf(p) == corpseNpcCombatMessage && bodyWord(p, 1) == corpseToadWeapon && aboutOf(p) != other)
        return aboutOf(p);
    }
    return 0;
  }
  std::shared_ptr<database> stopAndOpen() {
    stop();
    return openWorld();
  }
  static std::int64_t number(database& db, const std::string& sql, std::uint32_t id) {
    auto v = db.queryValue<std::int64_t>(sql, id);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message());
    return v && *v ? **v : -1;
  }
  static wallTime storedTime(database& db, const std::string& column, std::uint32_t id) {
    auto text = db.queryValue<std::string>("SELECT " + column + " FROM npcs WHERE id=?", id);
    EXPECT_TRUE(text && *text) << column;
    if (!text || !*text) return {};
    auto t = parseDatabaseTime(**text);
    EXPECT_TRUE(t) << **text;
    return t ? *t : wallTime{};
  }
};

TEST_F(CorpseE2E, TheToadDropsLootComesBackUnderANewIdAndItsCorpseDespawnsAcrossARestart) {
  start();
  const std::uint32_t a = newCharacter();
  select(a);
  gameClient hunter = joinWorld(a);
  const std::uint32_t toad = toadIn(readUntil(hunter, gameTimeMessage, a));
  ASSERT_NE(toad, 0u) << server->output();
  ASSERT_FALSE(hunter.send(gameFrame(characterReadyMessage, a, "")));
  ASSERT_FALSE(
      hunter.send(gameFrame(corpseAttackMessage, a, be32(characterIdentity) + be32(toad) + std::string(1, '\1'))));
  for (bool died = false; !died;) {
    auto p = hunter.readPacket(std::chrono::seconds(30));
    ASSERT_TRUE(p && !p->empty()) << "the fight ended early\n" << server->output();
    died = is(*p, corpseActionMessage, toad) && bodyWord(*p, 0) == 99;
  }
  const wallTime death = std::chrono::system_clock::now();
  // The corpse is shown, and its loot list holds the ration.
  ASSERT_FALSE(readUntil(hunter, corpseMessage, toad).empty());
  std::string use;
  for (std::uint32_t w : {0u, 1u, 3u, 1u, characterIdentity, a, corpseIdentity, toad}) use += be32(w);
  ASSERT_FALSE(hunter.send(gameFrame(corpseUseMessage, a, use)));
  const auto opened = readUntil(hunter, lootListMessage, a);
  ASSERT_FALSE(opened.empty());
  const packetBytes& list = opened.back();
  const std::uint32_t listed = bodyWord(list, 0) / 1009 - 1;
  bool ration = false;
  for (std::uint32_t i = 0; i < listed; ++i) ration = ration || bodyWord(list, 1 + 8 * i + 4) == rationBar;
  EXPECT_TRUE(ration) << listed << " items listed";

  // Stopped between the death and the respawn: the drops were stored with the kill.
  wallTime scheduled{};
  {
    auto db = stopAndOpen();
    ASSERT_TRUE(db);
    auto rations = db->queryValue<std::int64_t>(
        "SELECT COUNT(*) FROM item_locations l JOIN items i ON i.id = l.item_id WHERE l.corpse_id=? AND i.template=?",
        toad, rationBar);
    ASSERT_TRUE(rations && *rations);
    // The fixed drop always comes; the scrap pool may add a second ration.
    EXPECT_GE(**rations, 1) << "the keepers' ration always drops";
    EXPECT_LE(number(*db, "SELECT MAX(item_id) FROM item_locations WHERE corpse_id=?", toad),
              number(*db, "SELECT last_item_id FROM world WHERE id=?", 1));
    // Both the respawn and the corpse's end are stored, from the kill (just
    // before the client saw it) by the profile's times.
    const wallTime respawn = storedTime(*db, "respawn_at", toad);
    const wallTime expiry = storedTime(*db, "expires_at", toad);
    EXPECT_LE(respawn, death + toadRespawn);
    EXPECT_GT(respawn, death + toadRespawn - std::chrono::seconds(10));
    EXPECT_EQ(expiry - respawn, toadCorpse - toadRespawn);
    const wallTime rewritten = std::chrono::system_clock::now();
    ASSERT_FALSE(db->exec("UPDATE npcs SET respawn_at=?, expires_at=? WHERE id=?",
                          formatDatabaseTime(rewritten + soonRespawn), formatDatabaseTime(rewritten + soonCorpse),
                          toad));
    ASSERT_FALSE(db->close());
    scheduled = rewritten;
  }

  // A newcomer at the arrival point watches the toad's spot.
  start();
  const std::uint32_t b = newCharacter();
  select(b);
  gameClient back = joinWorld(b);
  auto picture = readUntil(back, gameTimeMessage, b);
  ASSERT_FALSE(back.send(gameFrame(characterReadyMessage, b, "")));
  std::uint32_t fresh = toadIn(picture, toad);
  bool despawned = false;
  while (fresh == 0 || !despawned) {
    auto p = back.readPacket(std::chrono::seconds(40));
    ASSERT_TRUE(p && !p->empty()) << "respawn " << fresh << ", despawn " << despawned << "\n" << server->output();
    if (!isGame(*p)) continue;
    if (fresh == 0 && typeOf(*p) == corpseNpcCombatMessage && bodyWord(*p, 1) == corpseToadWeapon &&
        aboutOf(*p) != toad) {
      fresh = aboutOf(*p);
      EXPECT_GE(std::chrono::system_clock::now() - scheduled, soonRespawn - std::chrono::seconds(1));
    }
    if (typeOf(*p) == removalMessage && aboutOf(*p) == toad && getBE32(*p, 24) == corpseIdentity) {
      despawned = true;
      EXPECT_GE(std::chrono::system_clock::now() - scheduled, soonCorpse - std::chrono::seconds(1));
    }
  }
  EXPECT_GT(fresh, toad) << "a new id, never one used before";

  auto db = stopAndOpen();
  ASSERT_TRUE(db);
  EXPECT_EQ(number(*db, "SELECT COUNT(*) FROM characters WHERE id=?", toad), 0);
  EXPECT_EQ(number(*db, "SELECT COUNT(*) FROM item_locations WHERE corpse_id=?", toad), 0);
  EXPECT_EQ(number(*db, "SELECT present FROM npcs WHERE id=?", fresh), 1);
  EXPECT_EQ(number(*db, "SELECT has_corpse FROM npcs WHERE id=?", fresh), 0);
}

}  // namespace
}  // namespace qv::testing
