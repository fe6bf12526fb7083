// Death and after with the real executable: a living player insures itself
// at a scanner of 705, which stores its insured experience at once; a
// player stored dead on 950 with that scanner as its resurrection point asks
// to be revived, is answered with 1 health and 1 nano, sent on with the
// teleport and the redirect, and rejoins on 705 at the scanner's arrival
// point with 1 health, where the stop stores it.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <bit>
#include <chrono>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t deathActionMessage = 0x5E477770;
constexpr std::uint32_t revivedMessage = 0x445F2A0B;
constexpr std::uint32_t teleportMessage = 0x43197D22;
constexpr std::uint32_t fullCharacterMessage = 0x29304349;
constexpr std::uint32_t deathUseMessage = 0x52526858;
constexpr std::uint32_t scanner = 3221226033;  // on 705 at (460, 16, 380)
constexpr std::uint32_t insurer = 5, mortal = 6;
constexpr std::uint16_t systemPacket = 1;
constexpr std::uint32_t redirectOpcode = 0x3C;

std::size_t laterWords(const packetBytes& p) { return p.size() < 29 ? 0 : (p.size() - 29) / 4; }
bool isRedirect(const packetBytes& p) {
  return getBE16(p, 2) == systemPacket && p.size() >= 24 && getBE32(p, 16) == redirectOpcode;
}

// The health a full character message shows: the value after stat 27,
// which follows the sex (stat 59) in its stat list.
std::optional<std::uint32_t> shownHealth(const packetBytes& p) {
  for (std::size_t i = 2; i + 1 < laterWords(p); ++i)
    if (laterWord(p, i) == 27 && laterWord(p, i - 2) == 59) return laterWord(p, i + 1);
  return std::nullopt;
}

struct DeathE2E : worldE2E {
  // Every packet up to the first game message of `type` about `about`, or up
  // to the redirect when `type` is 0.
  std::vector<packetBytes> readLater(gameClient& c, std::uint32_t type, std::uint32_t about) {
    std::vector<packetBytes> out;
    for (;;) {
      auto p = c.readPacket(20s);
      if (!p || p->empty()) {
        ADD_FAILURE() << "no message " << std::hex << type << std::dec << " about " << about << ": "
                      << (p ? "stream ended" : p.error().message()) << "\n"
                      << server->output();
        return out;
      }
      out.push_back(*p);
      if (type == 0 ? isRedirect(*p) : isGame(*p) && laterType(*p) == type && laterAbout(*p) == about) return out;
    }
  }
  gameClient joinReady(std::uint32_t id, std::vector<packetBytes>* picture = nullptr) {
    gameClient c = joinWorld(id, laterLayoutMark);
    auto seen = readLater(c, gameTimeMessage, id);
    if (picture) *picture = std::move(seen);
    EXPECT_FALSE(c.send(laterFrame(characterReadyMessage, id, "")));
    return c;
  }
  std::int64_t live(const std::string& sql) {
    databaseOptions o;
    o.path = (runDir() / "data" / "world.sqlite").string();
    auto db = database::open(o);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return -1;
    auto v = (*db)->queryValue<std::int64_t>(sql);
    (void)(*db)->close();
    return v && *v ? **v : -1;
  }
};

TEST_F(DeathE2E, AScannerUseIsStoredAndADeadPlayerRejoinsAtItsArrivalPoint) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, insurer, "Prudent", "policy",
                   {{"playfield", 705},
                    {"position_x", 460},
                    {"position_y", 16.75},
                    {"position_z", 382},
                    {"rotation_w", 1},
                    {"level", 3},
                    {"experience", 100},
                    {"profession", 1},
                    {"appearance_breed", 1}});
    storeCharacter(*db, mortal, "Fallen", "again",
                   {{"playfield", 950},
                    {"position_x", 60},
                    {"position_y", 14.75},
                    {"position_z", 60},
                    {"rotation_w", 1},
                    {"level", 20},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"health", 0},
                    {"nano", 0},
                    {"resurrection_terminal", scanner}});
    ASSERT_FALSE(db->close());
  }
  start();

  // The scanner: granted, the experience it insures shown with action 79 and stored at once.
  list("Prudent", "policy");
  select(insurer);
  gameClient prudent = joinReady(insurer);
  std::string use;
  for (std::uint32_t w : {0u, 1u, 3u, 1u, characterIdentity, insurer, 51005u, scanner}) use += be32(w);
  ASSERT_FALSE(prudent.send(laterFrame(deathUseMessage, insurer, use)));
  const auto reply = readLater(prudent, deathUseMessage, insurer);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(laterWord(reply.back(), 0), 1u) << "granted";
  packetBytes insured;
  while (insured.empty() || laterWord(insured, 0) != 79)
    insured = readLater(prudent, deathActionMessage, insurer).back();
  const std::uint32_t amount = laterWord(insured, 4);
  EXPECT_GT(amount, 100u) << "the experience and the first levels' entries";
  EXPECT_EQ(live("SELECT insured_experience FROM characters WHERE id=5"), std::int64_t{amount});
  EXPECT_EQ(live("SELECT resurrection_terminal FROM characters WHERE id=5"), std::int64_t{scanner});
  prudent.close();

  // The dead player asks to be revived (action 152).
  list("Fallen", "again");
  select(mortal);
  std::vector<packetBytes> picture;
  gameClient fallen = joinReady(mortal, &picture);
  for (const auto& p : picture) {
    if (!isGame(p) || laterType(p) != fullCharacterMessage) continue;
    EXPECT_EQ(shownHealth(p), 0u) << "joined dead";
  }
  ASSERT_FALSE(fallen.send(laterFrame(deathActionMessage, mortal, be32(152) + be32(0) + be32(0) + be32(0) + be32(0))));
  const auto leaving = readLater(fallen, 0, mortal);
  ASSERT_GE(leaving.size(), 3u) << server->output();
  std::optional<std::size_t> revived, teleport;
  for (std::size_t i = 0; i < leaving.size(); ++i) {
    if (!isGame(leaving[i]) || laterAbout(leaving[i]) != mortal) continue;
    if (laterType(leaving[i]) == revivedMessage) revived = i;
    if (laterType(leaving[i]) == teleportMessage) teleport = i;
  }
  ASSERT_TRUE(revived && teleport) << server->output();
  EXPECT_LT(*revived, *teleport);
  EXPECT_EQ(laterWord(leaving[*revived], 0), 1u);
  EXPECT_EQ(laterWord(leaving[*revived], 1), 1u);
  fallen.close();

  // The rejoin needs no selection: 705, the scanner's arrival point, 1 health.
  gameClient back = joinReady(mortal, &picture);
  ASSERT_FALSE(picture.empty());
  EXPECT_TRUE(isGame(picture.front()) && laterType(picture.front()) == playfieldMessage &&
              laterAbout(picture.front()) == 705u)
      << std::hex << laterType(picture.front());
  bool shown = false;
  for (const auto& p : picture) {
    if (!isGame(p) || laterType(p) != fullCharacterMessage || laterAbout(p) != mortal) continue;
    shown = true;
    EXPECT_EQ(shownHealth(p), 1u);
  }
  EXPECT_TRUE(shown) << "the full character message";
  back.close();
  stop();

  auto db = openWorld();
  ASSERT_TRUE(db);
  std::string stored;
  ASSERT_FALSE(db->forEach(
      "SELECT playfield || ',' || position_x || ',' || position_z || ',' || resurrection_shock || ',' || (health > 0) "
      "FROM characters WHERE id = 6",
      [&](const statement& r) -> error { return r.scan(stored); }));
  EXPECT_EQ(stored, "705,460.0,385.0,5000,1") << "alive (it may have regenerated since)";
}

}  // namespace
}  // namespace qv::testing
