/*
 * Serves one use of a terminal: the fixed teleporter, a reclaim terminal or an insurance scanner.
 * Read-only checks first settle which case applies and record it in flags. Insurance is then
 * saved, the use reply goes out, and the flags choose the follow-up: a notice, a change of
 * playfield or the confirmation of the insured experience. A use that passes no check still gets a
 * reply, marked as not served. Because the save comes before the reply, a failed save returns
 * before the client is told of a success.
 */
#include "item_rules/insurance.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "combat/progression.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/use_message.hpp"
#include "items/inventory.hpp"
#include "items/requirements.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "session/replacement.hpp"
#include "stats/stats.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"
#include "world/player_saves.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace qv {

namespace {
constexpr std::uint32_t reclaimNoticeWord = 64;
// The square of a reach of 5, which saves taking a root.
constexpr float terminalReachSquared = 25;
constexpr std::uint32_t computerLiteracySkill = 161;
constexpr std::int32_t teleporterSkillNeeded = 90;

// The fixed teleporter from playfield 800 to 152.
constexpr std::uint32_t teleporterID = 3221488416;
constexpr std::uint32_t teleporterPlayfield = 800;
constexpr vec3 teleporterPoint{636.4026f, 66.81002f, 728.8094f};
constexpr std::uint32_t teleporterDestination = 152;
constexpr vec3 teleporterArrival{242.3208f, 4.60002f, 193.26456f};
constexpr quaternion teleporterRotation{0, -0.9999775f, 0, 0.006704932f};

bool withinTerminalReach(const vec3& at, const vec3& terminal) {
  const float dx = at[0] - terminal[0], dy = at[1] - terminal[1], dz = at[2] - terminal[2];
  // The limit itself is within reach: offsets of 3, 4 and 0 give 25 and pass.
  return dx * dx + dy * dy + dz * dz <= terminalReachSquared;
}

// The last requirement list of the scanner template's 53032 functions (in
// sections of type 2 and subtype 0) decides; none means not met.
bool scannerRequirementsMet(const server& zone, const character& c, std::uint32_t templateID) {
  const Item* record = gameTables(zone).item(templateID);
  if (!record) return false;
  // Points into the loaded record, and each later match overwrites it. It stays null when nothing
  // matches, which the return below turns into false.
  const ItemFunction* decisive = nullptr;
  for (const ItemSection& section : record->Sections) {
    if (section.Type != 2 || section.Subtype != 0 || !section.Functions) continue;
    for (const ItemFunction& function : *section.Functions)
      if (function.ID == scannerFunction) decisive = &function;
  }
  return decisive && requirementsMet(decisive->Requirements, statTestOf(*zone.statTables, c));
}

bool attackedBySomeone(const server& zone, const character& c) {
  // An entry may hold no fight, so the pointer is tested before its target is read.
  return std::ranges::any_of(zone.fighting, [&](const auto& f) { return f.second && f.second->fighting == c.id; });
}

}  // namespace

error useInsuranceTerminal(server& zone, const std::shared_ptr<worldClient>& client, character& c,
                           std::span<const std::uint8_t> message) {
  const gameContent& content = gameTables(zone);
  const std::uint32_t kind = useKind(message);
  const std::uint32_t target = useTarget(message);
  const wallTime now = zone.clock->wallNow();
  const vec3 at = currentPosition(zone, c, now);

  const auto scanner = content.Insurance.Scanners.find(target);
  // The lookup result has to be tested before `scanner->second` is read, so the order of these
  // conditions matters. The requirement lists come last, after the cheaper checks.
  const bool scannerMet = client->target && scanner != content.Insurance.Scanners.end() &&
                          c.playfield == scanner->second.Playfield && kind == plainItemIdentity &&
                          withinTerminalReach(at, scanner->second.Position) &&
                          scannerRequirementsMet(zone, c, scanner->second.Template);

  bool served = false, teleport = false, insure = false, reclaimNotice = false;
  // A scanner use carries the same identity kind, so the teleporter is told apart by its id and
  // tested first.
  if (kind == plainItemIdentity && target == teleporterID) {
    const statContent& t = *zone.statTables;
    const std::uint16_t trained = trainedValue(baseStats(t, c), computerLiteracySkill).value_or(0);
    // The character may neither be fighting nor be anyone's target. The skill must exceed the
    // limit, so 90 is refused and 91 passes.
    served = teleport =
        client->target && c.playfield == teleporterPlayfield && withinTerminalReach(at, teleporterPoint) &&
        c.fighting == 0 &&
        effectiveSkill(t, c, computerLiteracySkill, trained, {0, 0, 0, 100, 0, 0}) > teleporterSkillNeeded &&
        !attackedBySomeone(zone, c);
  } else if (kind == reclaimTerminalIdentity) {
    const auto terminal = content.Insurance.Reclaim.find(target);
    // No other flag is set, so a use of a reclaim terminal ends with the reply.
    served = client->target && terminal != content.Insurance.Reclaim.end() &&
             c.playfield == terminal->second.Playfield && withinTerminalReach(at, terminal->second.Position);
  } else if (scannerMet) {
    // Items still waiting to be reclaimed block insurance: the use is answered as not served and
    // the notice follows.
    const bool waiting = c.inventory && !c.inventory->Reclaim.empty();
    reclaimNotice = waiting;
    served = insure = !waiting;
  }

  if (insure) {
    // The changes go into a copy, so a failed save leaves the character in the zone as it was.
    character insured = c;
    insured.resurrectionTerminal = target;
    // Summed in 64 bits because the two parts together may not fit in 32. With 500 held and 1000
    // below the level, 1500 is stored; a larger sum than the field can hold is capped at its
    // maximum.
    const std::uint64_t total = std::uint64_t{c.experience} + experienceBelow(content, c.level);
    insured.insuredExperience =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
    if (error err = saveUser(zone, insured)) return err;
    c = std::move(insured);
  }
  if (error err = sendUseReply(zone, *client, message, served)) return err;
  if (reclaimNotice) {
    packetWriter body(4);
    body.u32(reclaimNoticeWord);
    return send(*client, messagePacket(codeNoticeMessage, characterIdentity, client->id, body.written()), now);
  }
  if (teleport) {
    userData user = userDataOf(*zone.statTables, c);
    user.Playfield = teleporterDestination;
    user.Position = teleporterArrival;
    user.Rotation = teleporterRotation;
    // Otherwise the stored return door would travel with the record to the new playfield.
    user.ReturnDoor.reset();
    return updateUser(zone, user);
  }
  // By now `c` is the saved copy, so this reports the amount just insured.
  if (insure)
    return send(*client, characterActionPacket(client->id, {insuredAction, 0, 0, 0, c.insuredExperience}), now);
  return {};
}

}  // namespace qv
