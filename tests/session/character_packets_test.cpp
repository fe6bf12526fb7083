// The character, title, full character and combat stat messages, read back
// field by field from their bytes.
#include "session/character_packets.hpp"

#include "gamedata/load.hpp"
#include "gamedata/npc_combat.hpp"
#include "items/inventory.hpp"
#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "stats/stats.hpp"
#include "world/character_stats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace qv {
namespace {

// These four helpers shift a value into its place in the appearance word without masking it.
// breed(1) | sex(2) gives 0x10 | 0x100 = 0x110. A breed above 7 would run into the bits that sex
// uses.
constexpr std::uint16_t breed(std::uint16_t b) { return static_cast<std::uint16_t>(b << 4); }
constexpr std::uint16_t sex(std::uint16_t s) { return static_cast<std::uint16_t>(s << 7); }
constexpr std::uint16_t side(std::uint16_t s) { return static_cast<std::uint16_t>(s << 9); }
constexpr std::uint16_t fatness(std::uint16_t f) { return static_cast<std::uint16_t>(f << 2); }

constexpr std::uint32_t headMesh = 500;
constexpr std::array<std::uint32_t, 5> bodyTextures{601, 602, 603, 604, 605};
const char* const visualGroup = "9/district/0/visual";
const char* const plainGroup = "9/district/0/plain";

// A fixed clock value that is passed to the packet builder, so lock times and deadlines can be set
// to the exact millisecond.
const wallTime now = wallTime(std::chrono::seconds(1'800'000'000));

// Small content: one player look (breed 1, sex 2, race 1), two NPC spawn
// definitions and an experience table whose step i is 100 × (i + 1).
struct packetFixture {
  // The zone and the group index hold pointers into this object's own members, so a fixture must
  // stay where it was built. A copy would still point at the content of the first one.
  packetFixture() {
    // Six different values, so a swapped pair shows. They come back as the abilities 11, 12, 13 in
    // the character message and as stats 16 to 21 in the combat stat messages.
    stats.breedBase[1] = {11, 12, 13, 14, 15, 16};
    content.PlayerAppearances.Heads.push_back({headMesh, 1, 2, 1});
    PlayerBody& b = content.PlayerAppearances.Bodies.emplace_back();
    b.Breed = 1;
    b.Sex = 2;
    b.Textures[1] = bodyTextures;

    NPCPlayfield& pf = content.ZoneFiles.emplace_back();
    pf.ID = 9;
    pf.Districts.resize(1);
    NPCGroup visual;
    visual.ID = visualGroup;
    visual.Visual.Head = 777;
    // The id 300 does not fit in a byte. It checks that the message carries both its low byte, 300
    // & 0xFF = 44, and the full word.
    visual.Visual.Textures = {{3, 9001}, {300, 9002}};
    // The last value is wider than the byte it is written to, so 0x1FF must read back as 0xFF.
    visual.Visual.Meshes = {{1, 8001, 8002, 0x1FF}};
    NPCGroup plain;
    plain.ID = plainGroup;
    pf.Districts[0].Groups = {visual, plain};
    // The pointers are taken only after the groups are in their final vector. Adding a group to
    // this district afterwards could move them and leave the index dangling.
    for (const NPCGroup& g : pf.Districts[0].Groups) content.NPCGroups[g.ID] = &g;

    for (std::uint32_t i = 0; i < 220; ++i) content.ExperienceTable.push_back(100 * (i + 1));

    zone.content = &content;
    // The zone gets its own const copy of the tables. A later change to stats does not reach it,
    // so a test that needs other tables has to replace the pointer.
    zone.statTables = std::make_shared<const statContent>(stats);
    profile.Weapon = {50001, 50002};
  }

  // A character with a player look. Level 220 still fits in one byte while run speed 300 needs
  // two, so one message covers both widths. No inventory is set and the height is left at its
  // default.
  character player() const {
    character c;
    c.id = 42;
    c.name = "Tessaly";
    c.playfield = 950;
    c.position = {100.9f, 10.5f, 20.25f};
    c.rotation = {0, 0, 0, 1};
    c.appearance = breed(1) | sex(2);
    c.level = 220;
    c.health = 321;
    c.stats = defaultCharacterStats(stats, 1);
    c.stats.Speed.RunSpeed = 300;
    return c;
  }

  // Sets no stats of its own and no combat profile. The definition id is only stored here, so a
  // test may pass one that the fixture has no group for.
  character npc(const std::string& definition) const {
    character c;
    c.id = 1'000'005;
    c.npc = true;
    c.name = "Guard";
    c.playfield = 9;
    c.rotation = {0, 0, 0, 1};
    c.appearance = breed(1) | sex(2);
    c.level = 30;
    c.health = 50;
    c.npcDefinitionID = definition;
    return c;
  }

  // The zone is declared last and so destroyed first, while the content it points to still exists.
  statContent stats;
  gameContent content;
  NPCCombatProfile profile;
  server zone;
};

// Cuts the message to the length stored at offset 6, which leaves out trailing padding. The span
// refers to the caller's bytes, so the vector must outlive it, and the stored length must be at
// least the header size.
std::span<const std::uint8_t> bodyOf(const std::vector<std::uint8_t>& m) {
  return std::span(m).subspan(messageHeaderSize, getU16(m, 6) - messageHeaderSize);
}

// Walks a body, failing the test on a read past its end.
struct bodyReader {
  std::span<const std::uint8_t> b;
  std::size_t at = 0;
  // Once set, this stays set. Later reads return zero or empty text and do not move on, so one
  // short message cannot cause a read outside the span.
  bool overrun = false;

  bool room(std::size_t n) {
    if (at + n > b.size()) overrun = true;
    return !overrun;
  }
  std::uint8_t u8() { return room(1) ? b[at++] : 0; }
  std::uint16_t u16() {
    if (!room(2)) return 0;
    // The position moves before the return, which is why the read goes back by the same two bytes.
    at += 2;
    return getU16(b, at - 2);
  }
  std::uint32_t u32() {
    if (!room(4)) return 0;
    at += 4;
    return getU32(b, at - 4);
  }
  // Copies the bits of the word into a float, so no numeric conversion takes place.
  float f32() {
    const std::uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  // Takes exactly n bytes and keeps zero bytes among them, unlike cstring, which stops at the
  // first one.
  std::string text(std::size_t n) {
    if (!room(n)) return {};
    at += n;
    return std::string(reinterpret_cast<const char*>(b.data() + at - n), n);
  }
  // A name written with its zero byte.
  std::string cstring() {
    std::string out;
    while (room(1) && b[at] != 0) out += static_cast<char>(b[at++]);
    // Steps over the closing zero. If the body ended without one, the loop has already set overrun
    // and this read changes nothing.
    u8();
    return out;
  }
  // True only when the reads ended exactly at the end of the body, so surplus bytes fail a test
  // just as missing ones do.
  bool done() const { return !overrun && at == b.size(); }
};

// The character message read back by its layout; constants are checked while
// reading.
struct shownCharacter {
  std::uint32_t flags = 0, playfield = 0;
  std::array<std::uint16_t, 3> packed{};
  std::uint16_t appearance = 0;
  std::uint8_t nameLength = 0;
  std::string name;
  // An optional here records whether the block was in the message at all, which a zero value could
  // not tell apart.
  std::optional<std::array<std::uint16_t, 3>> abilities;
  std::uint32_t level = 0, maximumHealth = 0, health = 0, monsterData = 0;
  std::uint16_t height = 0;
  // Only the size of the movement block is kept. Its bytes are skipped, so the tests that use this
  // struct do not check their content.
  std::uint32_t movementBytes = 0;
  std::optional<std::uint32_t> head;
  std::uint32_t runSpeed = 0;
  std::optional<std::uint32_t> bodyMarker;
  std::array<std::uint32_t, 5> textures{};
  bool materials = false;
  std::vector<std::array<std::uint32_t, 2>> npcTextures;
  // Four words for each mesh, although the first and the last of them take a single byte in the
  // message.
  std::vector<std::array<std::uint32_t, 4>> meshes;
  std::array<std::uint32_t, 5> weapons{};
  bool trailer = false;
};

// Reads in strict message order, because the place of a field depends on which blocks came before
// it. The flags decide the optional blocks and the width of level and run speed. The npc argument
// must match the character, since the message is read differently for players: they have abilities
// whatever bit 0x2 says, and they end with a trailer.
shownCharacter readCharacter(const std::vector<std::uint8_t>& m, bool npc) {
  EXPECT_EQ(getU32(m, messageTypeOffset), characterMessage);
  bodyReader r{bodyOf(m)};
  shownCharacter s;
  EXPECT_EQ(r.u8(), 1);
  s.flags = r.u32();
  s.playfield = r.u32();
  for (auto& p : s.packed) p = r.u16();
  // Four floats are read only to get past them, and their values are not checked here.
  for (int i = 0; i < 4; ++i) r.f32();
  s.appearance = r.u16();
  s.nameLength = r.u8();
  s.name = r.cstring();
  if (!npc || (s.flags & 0x2)) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u16(), 5);
    // Braced initialisers are evaluated from left to right, so the three reads happen in message
    // order. Function arguments would not give that guarantee.
    s.abilities = {r.u16(), r.u16(), r.u16()};
  }
  // Bit 0x1000 widens the level to two bytes. Level 220 is sent in one byte, level 300 in two.
  s.level = (s.flags & 0x1000) ? r.u16() : r.u8();
  s.maximumHealth = r.u32();
  s.health = r.u32();
  s.monsterData = r.u32();
  s.height = r.u16();
  s.movementBytes = r.u32();
  r.text(s.movementBytes);
  const bool body = s.flags & 0x10;
  // The body block is split: the head comes before the run speed, and the marker with the part
  // textures comes after it.
  if (body) s.head = r.u32();
  // Bit 0x2000 widens the run speed in the same way: 255 still takes one byte, 300 takes two.
  s.runSpeed = (s.flags & 0x2000) ? r.u16() : r.u8();
  if (body) {
    s.bodyMarker = r.u32();
    // The order of the parts in the message, which is also the index order of textures. Each part
    // is its name, one texture word and two zero words.
    const std::array<const char*, 5> parts{"arms", "feet", "hands", "legs", "body"};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(r.cstring(), parts[i]);
      s.textures[i] = r.u32();
      EXPECT_EQ(r.u32(), 0u);
      EXPECT_EQ(r.u32(), 0u);
    }
  }
  // Only players with a body block have materials. For an NPC the list words follow the part
  // textures directly.
  if (body && !npc) {
    s.materials = true;
    const std::array<std::pair<const char*, std::array<std::uint32_t, 3>>, 4> materials{{
        {"Material #2b", {30043, 0, 0}},
        {"Material #2a", {30044, 0, 0}},
        {"Material #7", {38586, 38585, 0}},
        {"Material #8", {38584, 38585, 0}},
    }};
    for (const auto& [name, values] : materials) {
      EXPECT_EQ(r.cstring(), name);
      for (std::uint32_t v : values) EXPECT_EQ(r.u32(), v);
    }
  }
  // List lengths are written as (count + 1) × 1009, so the word 1009 stands for an empty list.
  EXPECT_EQ(r.u32(), 1009u);
  const std::uint8_t textureCount = r.u8();
  for (std::uint8_t i = 0; i < textureCount; ++i) {
    // The low byte of the texture's first word is sent ahead of the word itself, so for 300 it is
    // 44 followed by the full 300.
    const std::uint8_t low = r.u8();
    const std::array<std::uint32_t, 2> t{r.u32(), r.u32()};
    EXPECT_EQ(low, t[0] & 0xFF);
    EXPECT_EQ(r.u32(), 1u);
    s.npcTextures.push_back(t);
  }
  EXPECT_EQ(r.u16(), 0);
  // The word 2018 gives 2018 / 1009 - 1 = 1 mesh. After an overrun the word is 0 and the
  // subtraction wraps to the largest 32-bit value, which is why the loop also stops on overrun.
  const std::uint32_t meshCount = r.u32() / 1009 - 1;
  for (std::uint32_t i = 0; i < meshCount && !r.overrun; ++i) {
    const std::uint8_t first = r.u8();
    const std::uint32_t second = r.u32(), third = r.u32();
    s.meshes.push_back({first, second, third, r.u8()});
  }
  for (auto& w : s.weapons) w = r.u32();
  if (!npc) {
    s.trailer = true;
    // Eight constant words that close a player's message. An NPC's message ends after the five
    // weapon words.
    for (std::uint32_t v : {70292u, 70293u, 142u, 1u, 42033u, 42032u, 144u, 1u}) EXPECT_EQ(r.u32(), v);
  }
  EXPECT_TRUE(r.done()) << "read " << r.at << " of " << r.b.size() << " body bytes";
  return s;
}

// 0x22D8 contains 0x2000 for the two-byte run speed and 0x10 for the body block, but not 0x1000,
// as 220 fits in a byte. The reader depends on those bits, so a wrong flag also shows up as a
// layout error.
TEST(CharacterPacketTest, PlayerOfLevel220WithRunSpeed300) {
  packetFixture f;
  const character c = f.player();
  const auto m = characterPacket(f.zone, c);
  EXPECT_EQ(getU32(m, identityTypeOffset), characterIdentity);
  EXPECT_EQ(getU32(m, identityInstanceOffset), 42u);
  const shownCharacter s = readCharacter(m, false);
  EXPECT_EQ(s.flags, 0x22D8u);
  EXPECT_EQ(s.playfield, 950u);
  // x = 100.9 packs as 807; y is scaled by 16, z by 8.
  EXPECT_EQ(s.packed, (std::array<std::uint16_t, 3>{807, 168, 162}));
  // The length counts the closing zero byte: seven letters and one more.
  EXPECT_EQ(s.nameLength, 8);
  EXPECT_EQ(s.name, "Tessaly");
  EXPECT_EQ(s.abilities, (std::array<std::uint16_t, 3>{11, 12, 13}));
  EXPECT_EQ(s.level, 220u);
  // The maximum is its own word, not the current health (no direct bonus here).
  const std::uint32_t maximum = maximumHealth(f.stats, c);
  // Stop here if the two values are equal or the maximum is zero, since the checks below could
  // then not tell one word from the other.
  ASSERT_NE(maximum, 0u);
  ASSERT_NE(maximum, c.health);
  EXPECT_EQ(s.maximumHealth, maximum);
  EXPECT_EQ(s.health, 321u);
  // player() sets no height, and the message shows 100 for it.
  EXPECT_EQ(s.height, 100);
  EXPECT_EQ(s.movementBytes, 42u);
  EXPECT_EQ(s.head, headMesh);
  EXPECT_EQ(s.runSpeed, 300u);
  EXPECT_EQ(s.bodyMarker, 10090u);
  EXPECT_EQ(s.textures, bodyTextures);
  EXPECT_TRUE(s.npcTextures.empty());
  EXPECT_TRUE(s.meshes.empty());
  EXPECT_EQ(s.weapons, (std::array<std::uint32_t, 5>{4036, 43712, 43713, 100, 1}));
}

// Each row changes one or two things from a plain NPC or the standard player, so a difference in
// flags can be traced to its cause. Without a player look for the breed, 0x2D1 drops 0x80 and 0x10
// and becomes 0x241, and the head and body marker go with them.
TEST(CharacterPacketTest, FlagsAndOptionalBlocksByKindOfCharacter) {
  packetFixture f;
  struct testCase {
    const char* name;
    character c;
    bool npc;
    std::uint32_t flags;
    bool abilities;
    std::optional<std::uint32_t> head, bodyMarker;
    std::uint32_t runSpeed;
  };
  character plain = f.npc(plainGroup);
  character breed6 = f.npc(plainGroup);
  // The fixture has a head and a body for breed 1 only, so this NPC finds neither.
  breed6.appearance = breed(6);
  character breed7 = f.npc("");
  breed7.appearance = breed(7) | sex(1);
  character shown = f.npc(visualGroup);
  character carrying = f.npc(plainGroup);
  // The character's own inventory is enough to change the message: the flags go from 0x2D1 to
  // 0x402DA and the abilities block appears, as with a visual head.
  carrying.inventory = box<playerInventory>::of();
  carrying.inventory->Items.push_back({.ID = 5, .Type = 51018, .Template = 3, .Quality = 1, .Slot = 6, .Count = 1});
  // The fixture has no group with this id. The expected row differs from the plain NPC only by the
  // flag 0x8000000.
  character dialogue = f.npc("4604/district/0/fixed/19");
  character old = f.npc(plainGroup);
  // One byte holds at most 255, so level 300 must set 0x1000: 0x2D1 becomes 0x12D1.
  old.level = 300;
  character slowPlayer = f.player();
  // The largest run speed that fits in one byte, so 0x2000 must stay clear.
  slowPlayer.stats.Speed.RunSpeed = 255;
  slowPlayer.appearance = breed(6);
  const std::vector<testCase> cases{
      {"plain NPC", plain, true, 0x2D1, false, headMesh, 6054, 100},
      {"NPC of breed 6", breed6, true, 0x241, false, {}, {}, 100},
      {"NPC of breed 7", breed7, true, 0x241, false, {}, {}, 100},
      {"NPC with a visual head", shown, true, 0x402DA, true, 777, 6054, 100},
      {"NPC carrying items", carrying, true, 0x402DA, true, headMesh, 6054, 100},
      {"fixed dialogue NPC", dialogue, true, 0x80002D1, false, headMesh, 6054, 100},
      {"NPC above level 255", old, true, 0x12D1, false, headMesh, 6054, 100},
      {"player of breed 6, run speed 255", slowPlayer, false, 0x240, true, {}, {}, 255},
  };
  for (const testCase& t : cases) {
    SCOPED_TRACE(t.name);
    const shownCharacter s = readCharacter(characterPacket(f.zone, t.c), t.npc);
    EXPECT_EQ(s.flags, t.flags);
    // Presence is compared rather than the values, which the level 220 test covers for a player.
    EXPECT_EQ(s.abilities.has_value(), t.abilities);
    EXPECT_EQ(s.head, t.head);
    EXPECT_EQ(s.bodyMarker, t.bodyMarker);
    EXPECT_EQ(s.runSpeed, t.runSpeed);
    EXPECT_EQ(s.level, t.c.level);
    // The movement block has a fixed size for each kind of character in these cases: 28 bytes for
    // an NPC and 42 for a player.
    EXPECT_EQ(s.movementBytes, t.npc ? 28u : 42u);
    EXPECT_EQ(s.materials, !t.npc && s.bodyMarker.has_value());
  }
}

TEST(CharacterPacketTest, NPCLookAndWeaponsComeFromItsDefinitionAndProfile) {
  packetFixture f;
  character c = f.npc(visualGroup);
  // The profile is copied into the shared object, so the character keeps its own. Its weapon pair
  // 50001 and 50002 comes back as the second and third weapon words.
  c.combatProfile = std::make_shared<const NPCCombatProfile>(f.profile);
  const shownCharacter s = readCharacter(characterPacket(f.zone, c), true);
  EXPECT_EQ(s.npcTextures, (std::vector<std::array<std::uint32_t, 2>>{{3, 9001}, {300, 9002}}));
  EXPECT_EQ(s.meshes, (std::vector<std::array<std::uint32_t, 4>>{{1, 8001, 8002, 0xFF}}));
  EXPECT_EQ(s.weapons, (std::array<std::uint32_t, 5>{2018, 50001, 50002, 100, 30}));
}

TEST(CharacterPacketTest, NamesPositionsAndHeights) {
  packetFixture f;
  character longName = f.player();
  // 254 letters and the closing zero make 255, the largest length that the single length byte can
  // hold.
  longName.name = std::string(254, 'n');
  longName.height = 7;
  EXPECT_EQ(readCharacter(characterPacket(f.zone, longName), false).nameLength, 255);
  // A set height below 20 is raised to 20, while the 180 further down passes unchanged.
  EXPECT_EQ(readCharacter(characterPacket(f.zone, longName), false).height, 20);

  character far = f.player();
  // x gives -0.99 × 8 = -7.92, cut to -7, which is 65529 in 16 bits. y gives 5000 × 16 = 80000,
  // whose low 16 bits are 14464.
  far.position = {-0.99f, 5000.0f, 1e30f};
  far.height = 180;
  const shownCharacter s = readCharacter(characterPacket(f.zone, far), false);
  // Truncated toward zero, low 16 bits; a value beyond any integer range packs its exact low bits.
  EXPECT_EQ(s.packed[0], 65529);  // -7
  EXPECT_EQ(s.packed[1], 80000 - 65536);
  EXPECT_EQ(s.height, 180);
}

// The zone's kept message of an NPC is the message built afresh after each
// kind of change to what it shows, each applied in turn to one NPC.
TEST(CharacterPacketTest, KeptNPCMessageFollowsEveryChange) {
  // Compares two routes to the same bytes: the message kept by the zone, and one built from the
  // current stats and character. A kept message that misses any of the inputs changed below would
  // come back stale and differ.
  packetFixture f;
  constexpr std::uint32_t healthBuff = 400020;
  Item buff;
  ItemFunction raise;
  raise.ID = 53045;
  raise.Arguments.resize(2);
  raise.Arguments[0].Integer = 1;
  raise.Arguments[1].Integer = 30;
  ItemSection& section = buff.Sections.emplace_back();
  section.Type = 2;
  section.Subtype = 0;
  section.Functions = std::vector<ItemFunction>{raise};
  // The index holds a pointer to the local record, so buff has to live as long as the zone is used
  // in this test.
  f.content.NanosByID[healthBuff] = &buff;
  auto tables = std::make_shared<statContent>(f.stats);
  // Links the stat tables to the content that holds the nano record. The fixture's tables are
  // const behind their pointer, so a changed copy takes their place.
  tables->records = &f.content;
  f.zone.statTables = tables;
  NPCCombatProfile tougher = f.profile;
  tougher.Health = 900;
  // Built on the tougher profile, so that step changes only a skill and the weapons, not the
  // health again.
  NPCCombatProfile skilled = tougher;
  skilled.Skills[16] = 44;
  skilled.Weapon = {50011, 50012};

  character c = f.npc(plainGroup);
  c.combatProfile = std::make_shared<const NPCCombatProfile>(f.profile);
  struct change {
    const char* name;
    std::function<void(character&)> apply;
  };
  // The order matters, as the changes add up on one character. The buff must come before its end,
  // and each step must alter the message left by the step before.
  const std::vector<change> changes{
      {"equipment",
       [](character& n) {
         n.inventory = box<playerInventory>::of();
         n.inventory->Items.push_back({.ID = 5, .Type = 51018, .Template = 3, .Quality = 1, .Slot = 6, .Count = 1});
       }},
      {"combat profile", [&](character& n) { n.combatProfile = std::make_shared<const NPCCombatProfile>(tougher); }},
      {"profile skills and weapon",
       [&](character& n) { n.combatProfile = std::make_shared<const NPCCombatProfile>(skilled); }},
      {"training stats", [](character& n) { n.stats.Abilities.Strength = 77; }},
      {"buff", [](character& n) { n.activeNanos.push_back({.program = healthBuff, .caster = 1}); }},
      {"buff ended", [](character& n) { n.activeNanos.clear(); }},
      {"level", [](character& n) { n.level = 300; }},
      {"name", [](character& n) { n.name = "Captain"; }},
      {"position", [](character& n) { n.position[0] += 12; }},
      {"rotation",
       [](character& n) {
         // A unit rotation, since 0.36 + 0.64 = 1.
         n.rotation = {0, 0.6f, 0, 0.8f};
       }},
      {"rotation's sign",
       [](character& n) {
         // -0.0f compares equal to 0.0f but has other bits, and the message carries the bits.
         // Comparing the old and new rotation as floats would miss this change.
         n.rotation = {-0.0f, 0.6f, 0, 0.8f};
       }},
      {"playfield", [](character& n) { n.playfield = 10; }},
      {"health", [](character& n) { n.health = 7; }},
      {"appearance", [](character& n) { n.appearance = breed(1) | sex(2) | fatness(1); }},
      {"height", [](character& n) { n.height = 150; }},
      {"monster data", [](character& n) { n.monsterData = 4242; }},
      {"running", [](character& n) { n.running = true; }},
      {"movement", [](character& n) { movementOf(n).components[0] = 7; }},
      {"definition", [](character& n) { n.npcDefinitionID = visualGroup; }},
  };
  // Asks for the kept message once before anything changes, so the loop starts from a zone that
  // has already served this NPC. Without this equality the later comparisons would mean little.
  ASSERT_EQ(keptCharacterPacket(f.zone, c), characterPacket(f.zone, c, baseStats(*f.zone.statTables, c)));
  for (const change& t : changes) {
    SCOPED_TRACE(t.name);
    const std::vector<std::uint8_t> before = characterPacket(f.zone, c, baseStats(*f.zone.statTables, c));
    t.apply(c);
    // The base stats are worked out again after the change, because characterPacket takes them as
    // an argument and would otherwise be given the old ones.
    const std::vector<std::uint8_t> fresh = characterPacket(f.zone, c, baseStats(*f.zone.statTables, c));
    EXPECT_NE(fresh, before);  // the change shows in the message
    EXPECT_EQ(keptCharacterPacket(f.zone, c), fresh);
  }
}

TEST(CharacterTitlePacketTest, BodyIsMarkerLengthAndText) {
  packetFixture f;
  character c = f.player();
  // The empty title checks that the length word is still sent, as 0, with nothing after it.
  for (const std::string title : {"", "Sentinel"}) {
    c.title = title;
    const auto m = characterTitlePacket(f.zone, c);
    EXPECT_EQ(getU32(m, messageTypeOffset), 0x734E5A7Bu);
    EXPECT_EQ(getU32(m, identityInstanceOffset), 42u);
    bodyReader r{bodyOf(m)};
    // The length is given explicitly because the marker contains zero bytes. Without it the string
    // would end at the first one and be empty.
    EXPECT_EQ(r.text(5), std::string("\0\0\0\x04\0", 5));
    // Unlike the name length in the character message, this counts the text alone. The final
    // done() confirms that no zero byte follows.
    EXPECT_EQ(r.u32(), title.size());
    EXPECT_EQ(r.text(title.size()), title);
    EXPECT_TRUE(r.done());
  }
}

// The full character message read back by its layout.
struct fullCharacter {
  // Eight words for each item. The inventory test shows their order: slot, a word with the count
  // in its low half, type, id, template twice, quality and 0.
  std::vector<std::array<std::uint32_t, 8>> items;
  std::vector<std::uint32_t> nanos;
  std::map<std::uint32_t, std::uint32_t> locks;
  // Kept as a list, not a map, so that the order of the stats and any repeated one stay visible to
  // the tests.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stats;
  // Holds the single word 0 without a vehicle, or 1 and two further words with one.
  std::vector<std::uint32_t> vehicle;

  // Returns the first entry with this id. An absent stat gives nullopt, which differs from a stat
  // sent as 0.
  std::optional<std::uint32_t> stat(std::uint32_t id) const {
    for (const auto& [s, v] : stats)
      if (s == id) return v;
    return std::nullopt;
  }
};

// Undoes (count + 1) × 1009: 1009 gives 0 and 3027 gives 2. On an overrun the word 0 passes the
// remainder check and the count wraps to a huge number, so callers must also stop their loops on
// overrun.
std::uint32_t readCount(bodyReader& r) {
  const std::uint32_t word = r.u32();
  EXPECT_EQ(word % 1009, 0u);
  return word / 1009 - 1;
}

fullCharacter readFull(const std::vector<std::uint8_t>& m) {
  EXPECT_EQ(getU32(m, messageTypeOffset), 0x29304349u);
  bodyReader r{bodyOf(m)};
  fullCharacter s;
  EXPECT_EQ(r.u32(), 16u);
  for (std::uint32_t n = readCount(r); n > 0 && !r.overrun; --n) {
    std::array<std::uint32_t, 8> item{};
    for (auto& w : item) w = r.u32();
    s.items.push_back(item);
  }
  for (std::uint32_t n = readCount(r); n > 0 && !r.overrun; --n) s.nanos.push_back(r.u32());
  // Three lists that are expected to be empty in these tests.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.u32(), 1009u);
  for (std::uint32_t n = readCount(r); n > 0 && !r.overrun; --n) {
    // The skill needs its own statement. In an assignment the right side is evaluated first, so
    // reading both in one line would swap skill and time.
    const std::uint32_t skill = r.u32();
    s.locks[skill] = r.u32();
  }
  for (std::uint32_t n = readCount(r); n > 0 && !r.overrun; --n) {
    // Read ahead for a similar reason: the order in which function arguments are evaluated is not
    // fixed.
    const std::uint32_t stat = r.u32();
    s.stats.emplace_back(stat, r.u32());
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.u32(), 1009u);
  s.vehicle.push_back(r.u32());
  // Only a first word of 1 is followed by two more. Reading them without the test would eat into
  // the closing constants.
  if (s.vehicle[0] == 1) {
    s.vehicle.push_back(r.u32());
    s.vehicle.push_back(r.u32());
  }
  for (std::uint32_t v : {1009u, 0u, 0u, 1009u}) EXPECT_EQ(r.u32(), v);
  EXPECT_TRUE(r.done()) << "read " << r.at << " of " << r.b.size() << " body bytes";
  return s;
}

// Starts from player() but with level 1, where the experience sum is 0, and with height 0. The
// inventory stays unset, so items, nanos and credits have no source.
character emptyCharacter(const packetFixture& f) {
  character c = f.player();
  c.level = 1;
  c.height = 0;
  c.appearance = breed(1) | sex(2) | side(2) | fatness(1);
  return c;
}

TEST(FullCharacterPacketTest, EmptyCharacterListsAndStatsInOrder) {
  packetFixture f;
  character c = emptyCharacter(f);
  c.experience = 40;
  c.insuredExperience = 0;
  c.nano = 17;
  // A negative value is sent as its 32-bit two's complement, so -3 reads back as 4294967293.
  c.aggDef = -3;
  c.pets = {1'000'100, 1'000'101};
  const fullCharacter s = readFull(fullCharacterPacket(f.zone, c, now));
  EXPECT_TRUE(s.items.empty());
  EXPECT_TRUE(s.nanos.empty());
  EXPECT_TRUE(s.locks.empty());
  EXPECT_EQ(s.vehicle, std::vector<std::uint32_t>{0});

  // The expected order is eight fixed stats, then the native stats, then a fixed tail. The middle
  // part comes from nativeStats itself, so the test fixes its place in the message but not its
  // contents.
  std::vector<std::uint32_t> order{54, 52, 57, 350, 236, 62, 75, 251};
  for (const auto& [stat, value] : nativeStats(baseStats(f.stats, c.stats, c.appearance))) order.push_back(stat);
  for (std::uint32_t stat : {470, 471, 472, 4, 60, 33, 59, 27, 1, 37, 368, 51, 61, 247, 47, 360, 214, 221})
    order.push_back(stat);
  std::vector<std::uint32_t> got;
  for (const auto& [stat, value] : s.stats) got.push_back(stat);
  EXPECT_EQ(got, order);  // the features value is 6, so no stat 224

  EXPECT_EQ(s.stat(54), 1u);
  EXPECT_EQ(s.stat(52), 40u);
  EXPECT_EQ(s.stat(57), 0u);
  EXPECT_EQ(s.stat(350), 100u);  // the first step of the table
  EXPECT_EQ(s.stat(236), 0u);
  EXPECT_EQ(s.stat(251), 2u);
  EXPECT_EQ(s.stat(4), 1u);
  EXPECT_EQ(s.stat(60), 1u);  // profession 0 shows as 1
  EXPECT_EQ(s.stat(368), 1u);
  EXPECT_EQ(s.stat(33), 2u);
  EXPECT_EQ(s.stat(59), 2u);
  EXPECT_EQ(s.stat(47), 1u);
  EXPECT_EQ(s.stat(27), 321u);
  EXPECT_EQ(s.stat(37), 1u);
  EXPECT_EQ(s.stat(51), static_cast<std::uint32_t>(-3));
  EXPECT_EQ(s.stat(360), 100u);
  EXPECT_EQ(s.stat(214), 17u);
}

TEST(FullCharacterPacketTest, ASneakingCharacterShowsItsFeatures) {
  packetFixture f;
  character c = emptyCharacter(f);
  playerMovement m;
  // Sneaking adds 128 to the base features value of 6, giving 134, and stat 224 is now sent.
  m.components[0] = modeSneak;
  c.movement = box<playerMovement>::of(m);
  EXPECT_EQ(readFull(fullCharacterPacket(f.zone, c, now)).stat(224), 134u);
  // A deadline one second ahead still counts as open and adds 16: 134 + 16 = 150. The entry must
  // also be the last one in the list.
  c.implantChangesUntil = now + std::chrono::seconds(1);
  const fullCharacter s = readFull(fullCharacterPacket(f.zone, c, now));
  EXPECT_EQ(s.stats.back(), (std::pair<std::uint32_t, std::uint32_t>{224, 150}));
}

TEST(FullCharacterPacketTest, LevelSums) {
  packetFixture f;
  // S is the sum of the steps below the level; N adds the level's own step below 200.
  struct testCase {
    std::uint16_t level;
    std::uint32_t insured;
    std::uint32_t s, n, insuredShown;
  };
  // The 199 steps below level 200 add up to 100 × (1 + 2 + ... + 199) = 1,990,000.
  const std::uint32_t s200 = 100 * 199 * 200 / 2;
  // For level 3, s is 100 + 200 = 300 and n adds the third step of 300 to make 600. The insured
  // value shown is the larger of the stored one and s, so 50 shows as 300 while 500 stays. At 200
  // no step is added and n equals s.
  for (const testCase& t : std::vector<testCase>{
           {1, 0, 0, 100, 0},
           {0, 0, 0, 100, 0},  // an unset level counts as 1
           {3, 50, 300, 600, 300},
           {3, 500, 300, 600, 500},
           {200, 0, s200, s200, s200},
       }) {
    SCOPED_TRACE(t.level);
    character c = emptyCharacter(f);
    c.level = t.level;
    c.insuredExperience = t.insured;
    c.experience = 7;
    const fullCharacter s = readFull(fullCharacterPacket(f.zone, c, now));
    EXPECT_EQ(s.stat(57), t.s);
    EXPECT_EQ(s.stat(52), t.s + 7);
    EXPECT_EQ(s.stat(350), t.n);
    EXPECT_EQ(s.stat(236), t.insuredShown);
  }
}

TEST(FullCharacterPacketTest, SkillLocksStillRunningRoundUp) {
  packetFixture f;
  character c = emptyCharacter(f);
  using std::chrono::milliseconds;
  // Tests both sides of each limit. A lock that ends exactly now is already over and is left out,
  // 3000 ms is 3 seconds, and one millisecond more rounds up to 4.
  c.skillLocks = {{112, now + milliseconds(200)},
                  {113, now - milliseconds(1)},
                  {114, now},
                  {115, now + milliseconds(3000)},
                  {116, now + milliseconds(3001)}};
  const fullCharacter s = readFull(fullCharacterPacket(f.zone, c, now));
  EXPECT_EQ(s.locks, (std::map<std::uint32_t, std::uint32_t>{{112, 1}, {115, 3}, {116, 4}}));
}

TEST(FullCharacterPacketTest, HeightAndVehicles) {
  packetFixture f;
  struct testCase {
    const char* name;
    std::uint16_t height;
    std::optional<ownedItem> item;
    std::uint32_t shownHeight;
    std::vector<std::uint32_t> vehicle;
  };
  // The item counts as a vehicle only when template, quality and slot all fit. The two variants
  // below each spoil one of these and must show no vehicle.
  const ownedItem ground{.ID = 9, .Type = 51022, .Template = 117294, .Quality = 15, .Slot = 1, .Count = 1};
  ownedItem flying = ground;
  flying.Template = 117322;
  flying.Quality = 30;
  ownedItem wrongQuality = ground;
  wrongQuality.Quality = 16;
  ownedItem wrongSlot = ground;
  wrongSlot.Slot = 2;
  // On a vehicle the height stat, 360, shows 20, and the vehicle words carry the height the
  // character would show on foot: 100 for an unset height, 130 for 130.
  for (const testCase& t : std::vector<testCase>{
           {"height 0", 0, {}, 100, {0}},
           {"height 12", 12, {}, 20, {0}},
           {"height 130", 130, {}, 130, {0}},
           {"ground vehicle", 0, ground, 20, {1, 360, 100}},
           {"flying vehicle, height 130", 130, flying, 20, {1, 360, 130}},
           {"vehicle of another quality", 0, wrongQuality, 100, {0}},
           {"vehicle outside slot 1", 0, wrongSlot, 100, {0}},
       }) {
    SCOPED_TRACE(t.name);
    character c = emptyCharacter(f);
    c.height = t.height;
    if (t.item) {
      c.inventory = box<playerInventory>::of();
      c.inventory->Items.push_back(*t.item);
    }
    const fullCharacter s = readFull(fullCharacterPacket(f.zone, c, now));
    EXPECT_EQ(s.stat(360), t.shownHeight);
    EXPECT_EQ(s.vehicle, t.vehicle);
  }
}

TEST(FullCharacterPacketTest, InventoryNanosTokensAndCredits) {
  packetFixture f;
  // The index below keeps a pointer to this element, so no further record may be added to the
  // vector while it is in use.
  Item& bag = f.content.ItemRecords.emplace_back();
  bag.ID = 300;
  bag.HeaderWords[0] = 51017;
  bag.Stats.Pairs.push_back({30, 0x9});
  f.content.ItemsByID[300] = &bag;
  character c = emptyCharacter(f);
  c.inventory = box<playerInventory>::of();
  playerInventory& inv = *c.inventory;
  // Only template 300 has a record. The upper half of its second word is 2, while the item of the
  // unknown template 301 gets 1, and the lower half is the count: 65536 + 7 = 65543.
  inv.Items = {{.ID = 11, .Type = 51017, .Template = 300, .Quality = 1, .Slot = 64, .Count = 1},
               {.ID = 12, .Type = 51005, .Template = 301, .Quality = 20, .Slot = 65, .Count = 7}};
  inv.LearnedNanos = {70000, 70001};
  inv.Credits = 1234;
  inv.ClanTokens = 5;
  inv.SyndicateTokens = 6;
  inv.MapFlags = {1, 2, 3};
  const fullCharacter s = readFull(fullCharacterPacket(f.zone, c, now));
  EXPECT_EQ(s.items, (std::vector<std::array<std::uint32_t, 8>>{
                         {64, 2 * 65536 + 1, 51017, 11, 300, 300, 1, 0},
                         {65, 1 * 65536 + 7, 51005, 12, 301, 301, 20, 0},
                     }));
  EXPECT_EQ(s.nanos, (std::vector<std::uint32_t>{70000, 70001}));
  EXPECT_EQ(s.stat(61), 1234u);
  EXPECT_EQ(s.stat(62), 5u);
  EXPECT_EQ(s.stat(75), 6u);
  EXPECT_EQ(s.stat(470), 1u);
  EXPECT_EQ(s.stat(471), 2u);
  EXPECT_EQ(s.stat(472), 3u);
}

TEST(PlayerCombatStatPacketsTest, FourteenStatsThenTheMassMessages) {
  packetFixture f;
  character c = f.player();
  // These three stats get different values so that a mix-up shows. The two initiatives left unset
  // are expected as 5, between 31 and 34 in the list.
  c.stats.Body.Swimming = 21;
  c.stats.Speed.MeleeInitiative = 31;
  c.stats.Speed.NanoInitiative = 34;
  c.aggDef = 75;
  // Sitting changes just two of the sixteen messages: stat 425 falls from 100 to 25 and stat 430
  // rises from 0 to 2.
  for (bool sitting : {false, true}) {
    SCOPED_TRACE(sitting);
    c.sitting = sitting;
    const gameMessages messages = playerCombatStatPackets(f.zone, c);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (const auto& m : messages) {
      EXPECT_EQ(getU32(m, messageTypeOffset), characterStatMessage);
      EXPECT_EQ(getU32(m, identityTypeOffset), characterIdentity);
      EXPECT_EQ(getU32(m, identityInstanceOffset), 42u);
      // Each message carries one stat id and one value, so its body is two words, 8 bytes.
      EXPECT_EQ(getU16(m, 6), messageHeaderSize + 8);
      got.emplace_back(getU32(m, messageHeaderSize), getU32(m, messageHeaderSize + 4));
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{16, 11},
                                                                         {17, 12},
                                                                         {18, 13},
                                                                         {19, 14},
                                                                         {20, 15},
                                                                         {21, 16},
                                                                         {138, 21},
                                                                         {118, 31},
                                                                         {119, 5},
                                                                         {120, 5},
                                                                         {149, 34},
                                                                         {51, 75},
                                                                         {425, sitting ? 25u : 100u},
                                                                         {430, sitting ? 2u : 0u},
                                                                         {78, 0},
                                                                         {156, 300}}));
  }
}

}  // namespace
}  // namespace qv
