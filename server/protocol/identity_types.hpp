#pragma once
// The identity types of the game's wire (the first word of an identity: what
// kind of thing the id names), which are also the kinds of item records and
// the `Type` of an owned item, and the function codes of item and nano
// records, named once. A file that needs one of these numbers includes this
// header instead of writing its own copy; the layer check fails on a copy.
#include <array>
#include <cstdint>

namespace qv {

// Identity types, in numeric order.
inline constexpr std::uint32_t playfieldIdentity = 40016;
inline constexpr std::uint32_t characterIdentity = 50000;
// A plain item (stackables, tools, uploads), also a static world object or terminal.
inline constexpr std::uint32_t plainItemIdentity = 51005;
inline constexpr std::uint32_t doorIdentity = 51016;
inline constexpr std::uint32_t containerIdentity = 51017;
inline constexpr std::uint32_t weaponIdentity = 51018;
inline constexpr std::uint32_t gearIdentity = 51022;  // armour, implants and other wearables
inline constexpr std::uint32_t shopIdentity = 51035;  // a shop machine, the owner of a shop's stock
inline constexpr std::uint32_t corpseIdentity = 51050;
inline constexpr std::uint32_t nanoItemIdentity = 51051;  // the item record of a nano program
inline constexpr std::uint32_t missionKeyIdentity = 51053;
inline constexpr std::uint32_t keyCopierIdentity = 51054;
inline constexpr std::uint32_t reclaimTerminalIdentity = 51059;
// The playfield pair of the later layout's playfield and teleport messages:
// an outdoor playfield, and a mission world with its layout generator.
inline constexpr std::uint32_t outdoorPlayfieldIdentity = 51100;
inline constexpr std::uint32_t missionGeneratorIdentity = 51103;
inline constexpr std::uint32_t missionPlayfieldIdentity = 51105;
inline constexpr std::uint32_t nanoProgramIdentity = 53019;  // a running or cast nano program
inline constexpr std::uint32_t missionBoothIdentity = 56001;
inline constexpr std::uint32_t missionIdentity = 56003;
inline constexpr std::uint32_t missionEntranceIdentity = 56006;
inline constexpr std::uint32_t teamIdentityType = 57001;
inline constexpr std::uint32_t bankIdentity = 57005;  // 0xDEAD with the player's id

// Function codes of item and nano record sections, in numeric order.
inline constexpr std::uint32_t statChangeFunction = 53002;   // hit, heal, resource or stat change
inline constexpr std::uint32_t corpseBlockFunction = 53003;  // the function word of a corpse's block
inline constexpr std::uint32_t setStatFunction = 53012;
inline constexpr std::uint32_t uploadNanoFunction = 53019;
inline constexpr std::uint32_t buildFunction = 53026;
inline constexpr std::uint32_t checkFunction = 53028;
inline constexpr std::uint32_t quietFunction = 53030;
inline constexpr std::uint32_t scannerFunction = 53032;
inline constexpr std::uint32_t skillLockFunction = 53033;
inline constexpr std::uint32_t lootLookFunction = 53039;
inline constexpr std::uint32_t textFunction = 53044;
inline constexpr std::uint32_t modifyStatFunction = 53045;
inline constexpr std::uint32_t attachFunction = 53051;
inline constexpr std::uint32_t textMarkerFunction = 53057;
inline constexpr std::uint32_t shapeFunction = 53060;
inline constexpr std::uint32_t petCommandFunction = 53064;
inline constexpr std::uint32_t castFunction = 53066;
inline constexpr std::uint32_t movementFlagFunction = 53068;
inline constexpr std::uint32_t baseSizeFunction = 53110;
inline constexpr std::uint32_t threatFunction = 53117;
inline constexpr std::uint32_t flightFunction = 53138;
inline constexpr std::uint32_t setBitFunction = 53139;
inline constexpr std::uint32_t summonFunction = 53167;

// The functions a wear section (subtype 14) of stat equipment may hold besides
// the stat changes it models, in numeric order.
inline constexpr std::array<std::uint32_t, 8> otherWearFunctions{quietFunction,    53035, 53037, 53038,
                                                                 lootLookFunction, 53054, 53055, 53079};

}  // namespace qv
