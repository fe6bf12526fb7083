// Containers and the bank with the real executable: a stored character of
// the later layout opens its backpack with a use message and moves an item
// into it, opens the bank at the terminal beside 950's arrival point,
// deposits and withdraws, splits a stack and joins it back; a split larger
// than the stack, a second unique item and a deposit out of reach are
// refused. After the stop the database holds every placement.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"

#include <chrono>
#include <map>
#include <string>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t useMessageType = 0x52526858;
constexpr std::uint32_t containersActionMessage = 0x5E477770;
constexpr std::uint32_t moveMessage = 0x47537A24;
constexpr std::uint32_t bankListMessage = 0x343C287F;
constexpr std::uint32_t contentsMessage = 0x4E536976;
constexpr std::uint32_t feedbackMessage = 0x5F4B442A;
constexpr std::uint32_t bankTerminal = 3221225987;
constexpr std::uint32_t packer = 11, faraway = 12;
constexpr std::uint32_t satchel = 1001, scrap = 1002, rations = 1003, seal = 1004, bankedSeal = 1005,
                        bankedRations = 1006, farItem = 1010;
// The terminal stands 4 m east of the arrival point; Packer 3 m from it,
// Faraway 6 m.
constexpr float containersHomeX = 52.625f, containersHomeY = 14.75f, containersHomeZ = 56.875f;

struct ContainersE2E : worldE2E {
  std::uint32_t sequence = 0;

  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (const auto& [id, name, x] :
         {std::tuple{packer, "Packer", containersHomeX + 1}, std::tuple{faraway, "Faraway", containersHomeX + 10}})
      storeCharacter(*db, id, name, "satchel",
                     {{"playfield", 950},
                      {"position_x", x},
                      {"position_y", containersHomeY},
                      {"position_z", containersHomeZ},
                      {"rotation_w", 1},
                      {"level", 5},
                      {"profession", 1},
                      {"appearance_breed", 1}});
    storeItem(*db, satchel, 51017, 300030, 1, packer, 64);
    storeItem(*db, scrap, 51005, 300021, 1, packer, 65, 5);
    storeItem(*db, rations, 51005, 300020, 1, packer, 66, 10);
    storeItem(*db, seal, 51005, 300071, 1, packer, 67);
    storeItem(*db, farItem, 51005, 300021, 1, faraway, 64, 2);
    for (const auto& [item, templ, slot, count] :
         {std::tuple{bankedSeal, 300071, 0, 1}, std::tuple{bankedRations, 300020, 1, 2}}) {
      ASSERT_FALSE(
          db->exec("INSERT INTO items (id, type, template, quality, count, ammo) VALUES (?, 51005, ?, 1, ?, 0)", item,
                   templ, count));
      ASSERT_FALSE(
          db->exec("INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (?, ?, ?)", item, packer, slot));
      ASSERT_FALSE(db->exec("UPDATE world SET last_item_id = max(last_item_id, ?) WHERE id = 1", item));
    }
  }

  gameClient enter(std::uint32_t id, const char* name) { return enterLater(id, name, "satchel"); }

  // The use message body (from offset 16): 0, sequence, 3, 1, the user, the target.
  void use(gameClient& c, std::uint32_t id, std::uint32_t kind, std::uint32_t target) {
    ASSERT_FALSE(
        c.send(laterFrame(useMessageType, id, words({0, ++sequence, 3, 1, characterIdentity, id, kind, target}))));
  }
  void act(gameClient& c, std::uint32_t id, std::initializer_list<std::uint32_t> body) {
    ASSERT_FALSE(c.send(laterFrame(containersActionMessage, id, words(body))));
  }
  void move(gameClient& c, std::uint32_t id, std::initializer_list<std::uint32_t> body) {
    ASSERT_FALSE(c.send(laterFrame(moveMessage, id, words(body))));
  }
  // The next message of `type` about the player (others are skipped).
  packetBytes next(gameClient& c, std::uint32_t id, std::uint32_t type) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = c.readPacket(20s);
      if (!p || p->empty()) break;
      if (isGame(*p) && laterType(*p) == type && laterAbout(*p) == id) return *p;
    }
    ADD_FAILURE() << "no message " << std::hex << type << "\n" << server->output();
    return {};
  }
  std::uint32_t useStatus(gameClient& c, std::uint32_t id) {
    auto p = next(c, id, useMessageType);
    return p.empty() ? 0 : laterWord(p, 0);
  }

  // Where the stopped world holds each item: "P64", "K1", "B1001:0".
  // Where the stored items lie; the world resources' pick-ups that the joins
  // made are left out.
  std::map<std::uint32_t, std::string> placements() {
    std::map<std::uint32_t, std::string> out;
    auto db = openWorld();
    EXPECT_TRUE(db);
    if (!db) return out;
    EXPECT_FALSE(db->forEach(
        "SELECT item_id, coalesce(player_id, 0), coalesce(bank_player_id, 0), coalesce(backpack_id, 0), slot, "
        "(SELECT count FROM items WHERE id = item_id) FROM item_locations WHERE resource_id IS NULL",
        [&](const statement& row) -> error {
          std::uint32_t item = 0, p = 0, k = 0, b = 0, slot = 0, count = 0;
          if (error err = row.scan(item, p, k, b, slot, count)) return err;
          out[item] = (b   ? "B" + std::to_string(b) + ":"
                       : k ? "K"
                           : "P") +
                      std::to_string(slot) + "x" + std::to_string(count);
          return {};
        }));
    return out;
  }
};

TEST_F(ContainersE2E, BackpackBankAndStacksAreStoredAndRefusalsStoreNothing) {
  seed();
  start();
  gameClient c = enter(packer, "Packer");

  // The satchel in slot 64 (48 to this client) opens with a use message.
  use(c, packer, 104, 48);
  EXPECT_EQ(useStatus(c, packer), 1u);
  auto contents = next(c, packer, contentsMessage);
  ASSERT_FALSE(contents.empty());
  EXPECT_EQ(laterWord(contents, 0), 1009u) << "empty";
  // The scrap (slot 65, 49 here) goes into it.
  move(c, packer, {104, 49, 51017, satchel, 111});
  auto echo = next(c, packer, moveMessage);
  ASSERT_FALSE(echo.empty());
  EXPECT_EQ(laterWord(echo, 4), 0u) << "the satchel's first slot";

  // The bank at the terminal: the list holds both banked items.
  use(c, packer, 51005, bankTerminal);
  EXPECT_EQ(useStatus(c, packer), 1u);
  auto bank = next(c, packer, bankListMessage);
  ASSERT_FALSE(bank.empty());
  EXPECT_EQ(laterWord(bank, 3), 3 * 1009u);

  // A second unique seal is refused with the text; the rations come out.
  move(c, packer, {105, 0, characterIdentity, packer, 111});
  auto refused = next(c, packer, containersActionMessage);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(laterWord(refused, 0), 146u);
  ASSERT_FALSE(next(c, packer, feedbackMessage).empty());
  move(c, packer, {105, 1, characterIdentity, packer, 111});
  echo = next(c, packer, moveMessage);
  ASSERT_FALSE(echo.empty());
  EXPECT_EQ(laterWord(echo, 4), 49u) << "the lowest free slot, 65";
  // The carried seal goes in (lowest free bank slot 1).
  move(c, packer, {104, 51, 57005, packer, 0});
  echo = next(c, packer, moveMessage);
  ASSERT_FALSE(echo.empty());
  EXPECT_EQ(laterWord(echo, 4), 1u);

  // Split the rations (slot 66, 50 here): more than the stack is refused
  // (the inventory is resent), then 4 stay and 6 go to the lowest free slot.
  act(c, packer, {52, 104, 50, 0, 11});
  auto emptied = next(c, packer, containersActionMessage);
  ASSERT_FALSE(emptied.empty());
  EXPECT_EQ(laterWord(emptied, 0), 112u);
  act(c, packer, {52, 104, 50, 0, 4});
  for (;;) {
    auto a = next(c, packer, containersActionMessage);
    ASSERT_FALSE(a.empty());
    if (laterWord(a, 0) == 52) break;
  }
  // Join the new stack (slot 67, freed by the seal; 51 here) back onto it.
  act(c, packer, {53, 104, 50, 104, 51});
  auto joined = next(c, packer, containersActionMessage);
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(laterWord(joined, 0), 53u);

  // Faraway stands 6 m from the terminal: the bank does not open and its
  // deposit is refused.
  gameClient far = enter(faraway, "Faraway");
  use(far, faraway, 51005, bankTerminal);
  EXPECT_EQ(useStatus(far, faraway), 2u);
  move(far, faraway, {104, 48, 57005, faraway, 0});
  refused = next(far, faraway, containersActionMessage);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(laterWord(refused, 0), 146u);

  stop();
  const auto stored = placements();
  EXPECT_EQ(stored.at(satchel), "P64x1");
  EXPECT_EQ(stored.at(scrap), "B1001:0x5");
  EXPECT_EQ(stored.at(rations), "P66x10") << "split and joined back";
  EXPECT_EQ(stored.at(seal), "K1x1");
  EXPECT_EQ(stored.at(bankedSeal), "K0x1");
  EXPECT_EQ(stored.at(bankedRations), "P65x2");
  EXPECT_EQ(stored.at(farItem), "P64x2");
  EXPECT_EQ(stored.size(), 7u) << "the split's stack was joined away";
}

}  // namespace
}  // namespace qv::testing
