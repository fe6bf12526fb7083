#pragma once
// The inventory fixture with a client of the later layout (the one the
// container, bank and use features answer), a bank terminal 5 m from the
// character, item identities to reserve, and the use message.
#include "database/identities.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/use_message.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"

#include "inventory_fixture.hpp"

namespace qv {

inline constexpr std::uint32_t bankTerminal = 3221225985;
inline constexpr std::uint32_t descriptionMessage = 0x465A5D73, contentsMessage = 0x4E536976, closeMessage = 0x2049527C;

inline constexpr std::uint32_t wornBackpackTemplate = 506;
inline ownedItem wornBackpack(std::uint32_t id, std::uint32_t slot) {
  return {.ID = id, .Type = 51017, .Template = wornBackpackTemplate, .Quality = 1, .Slot = slot, .Count = 1, .Ammo = 0};
}

struct useTest : inventoryTest {
  std::uint32_t sequence = 0;

  void SetUp() override {
    inventoryTest::SetUp();
    // A container worn on the armour page (slot 20: placement bit 4).
    addRecord(wornBackpackTemplate, 51017, {{30, 0xD}, {76, 2}, {298, 16}});
    client->target = true;
    c->position = {100, 10, 100};
    zone->identities = newWorldIdentities(100, 1000000);
    content.Banks[bankTerminal] = TerminalLocation{.Playfield = 950, .Position = {103, 10, 104}};
  }

  std::vector<std::uint8_t> use(std::uint32_t kind, std::uint32_t target, std::uint32_t seq = 0,
                                std::uint32_t flag = 1) {
    std::vector<std::uint8_t> m(48);
    putU32(m, 0, useMessage);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, player);
    putU32(m, 20, seq ? seq : ++sequence);
    putU32(m, 24, 3);
    putU32(m, 28, flag);
    putU32(m, 32, characterIdentity);
    putU32(m, 36, player);
    putU32(m, 40, kind);
    putU32(m, 44, target);
    return m;
  }

  // The status of a use reply.
  static std::uint32_t status(const std::vector<std::uint8_t>& p) {
    EXPECT_EQ(typeOf(p), useMessage);
    return word(p, 0);
  }
  // A later-layout client is sent the shorter header (type at 16, identity
  // at 20 and 24, body from 29) and general inventory slots 16 lower.
  static std::uint32_t typeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 16); }
  static std::uint32_t identityTypeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 20); }
  static std::uint32_t aboutOf(const std::vector<std::uint8_t>& p) { return getU32(p, 24); }
  static std::uint8_t byteOf(const std::vector<std::uint8_t>& p, std::size_t at) { return p.at(29 + at); }
  static std::uint32_t word(const std::vector<std::uint8_t>& p, std::size_t i) { return getU32(p, 29 + 4 * i); }
  static std::vector<std::uint32_t> words(const std::vector<std::uint8_t>& p, std::size_t n) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(word(p, i));
    return out;
  }
};

}  // namespace qv
