// Pets with the real executable: a player of the later client layout uses a
// crystal from its inventory and learns the wisp program it holds, casts it
// on itself and sees its new pet with the membership and the pet count, the
// pet's row is stored; a follow command makes the pet follow, and after a
// restart the pet comes back with its owner.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t petsUseMessage = 0x52526858;
constexpr std::uint32_t petsActionMessage = 0x5E477770;
constexpr std::uint32_t petsStatMessage = 0x2B333D6E;
constexpr std::uint32_t membershipMessage = 0x194E4F76;
constexpr std::uint32_t petCommandMessage = 0x6B333303;
constexpr std::uint32_t petsFollowMessage = 0x260F3671;
constexpr std::uint32_t owner = 5;
constexpr std::uint32_t crystal = 1001, crystalTemplate = 29625;  // teaches the lesser wisp
constexpr std::uint32_t wisp = 43725;
constexpr float petsHomeX = 52.625f, petsHomeY = 14.75f, petsHomeZ = 56.875f;

struct PetsE2E : worldE2E {
  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, owner, "Keeper", "wisp",
                   {{"playfield", 950},
                    {"position_x", petsHomeX},
                    {"position_y", petsHomeY},
                    {"position_z", petsHomeZ},
                    {"rotation_w", 1},
                    {"level", 5},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"nano", 30}});
    storeItem(*db, crystal, 51005, crystalTemplate, 1, owner, 64);
    ASSERT_FALSE(db->close());
  }
  std::int64_t storedCount(const std::string& sql) {
    databaseOptions o;
    o.path = (runDir() / "data" / "world.sqlite").string();
    auto db = database::open(o);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return -1;
    auto n = (*db)->queryValue<std::int64_t>(sql);
    (void)(*db)->close();
    return n && *n ? **n : -1;
  }
  gameClient enter() { return enterLater(owner, "Keeper", "wisp"); }
  // Reads game messages until `done` holds; fails after 60 s.
  template <typename F>
  void until(gameClient& c, F done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what << "\n" << server->output();
      auto p = c.readPacket(30s);
      ASSERT_TRUE(p && !p->empty()) << what << "\n" << server->output();
      if (isGame(*p) && done(*p)) return;
    }
  }
  // The owner's pet: its membership message and the pet count 1, in any order.
  std::uint32_t awaitMembership(gameClient& c) {
    std::uint32_t pet = 0;
    bool counted = false;
    until(
        c,
        [&](const packetBytes& p) {
          if (laterType(p) == membershipMessage && laterAbout(p) == owner) {
            EXPECT_EQ(laterWord(p, 0), characterIdentity);
            pet = laterWord(p, 1);
          }
          if (laterType(p) == petsStatMessage && laterAbout(p) == owner && laterWord(p, 0) == 251 &&
              laterWord(p, 1) == 1)
            counted = true;
          return pet != 0 && counted;
        },
        "the pet's membership and count");
    return pet;
  }
};

TEST_F(PetsE2E, ACrystalTeachesTheWispWhoseCastShowsAStoredPetThatFollowsAndComesBackAfterARestart) {
  seed();
  start();
  std::uint32_t pet = 0;
  {
    gameClient c = enter();
    // The crystal in the first inventory slot (48 in this layout).
    ASSERT_FALSE(c.send(laterFrame(petsUseMessage, owner, words({0, 1, 3, 1, characterIdentity, owner, 104, 48}))));
    until(
        c,
        [&](const packetBytes& p) {
          if (laterType(p) != petsUseMessage || laterAbout(p) != owner) return false;
          EXPECT_EQ(laterWord(p, 0), 1u) << "the program is learned";
          return true;
        },
        "the use reply");
    until(
        c,
        [&](const packetBytes& p) {
          return laterType(p) == petsActionMessage && laterAbout(p) == owner && laterWord(p, 0) == 112;
        },
        "the crystal's removal");
    EXPECT_EQ(
        storedCount(fmt::format("SELECT count(*) FROM learned_nanos WHERE player_id={} AND nano_id={}", owner, wisp)),
        1);
    EXPECT_EQ(storedCount(fmt::format("SELECT count(*) FROM items WHERE id={}", crystal)), 0);

    // The cast on itself: after its delay the pet appears beside the owner.
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(c.send(laterFrame(petsActionMessage, owner, words({19, characterIdentity, owner, 53019, wisp}))));
    pet = awaitMembership(c);
    ASSERT_NE(pet, 0u);
    EXPECT_EQ(storedCount(fmt::format("SELECT count(*) FROM pets WHERE npc_id={} AND owner_id={} AND program_id={}",
                                      pet, owner, wisp)),
              1);

    // Follow me: the pet's follow message names its owner, running (23).
    ASSERT_FALSE(c.send(laterFrame(petCommandMessage, owner, words({1, 0, 1009, 0, 0}))));
    until(
        c,
        [&](const packetBytes& p) {
          if (laterType(p) != petsFollowMessage || laterAbout(p) != pet) return false;
          EXPECT_EQ(laterWord(p, 0), characterIdentity);
          EXPECT_EQ(laterWord(p, 1), owner);
          EXPECT_EQ(p.at(29 + 12), 23) << "following";
          return true;
        },
        "the follow message");
    c.close();
  }
  stop();
  EXPECT_EQ(storedCount(fmt::format("SELECT count(*) FROM pets WHERE npc_id={}", pet)), 1);

  // After the restart the stored pet is the owner's pet again.
  start();
  gameClient again = enter();
  EXPECT_EQ(awaitMembership(again), pet);
}

}  // namespace
}  // namespace qv::testing
