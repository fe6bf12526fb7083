// Stationary clinics: a terminal that, for 300 credits, restores up to 1,000
// health and nano and opens the five-minute implant window (nano program
// 157490). The outcome is stored in one write before anything changes.
#include "combat/fights.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"
#include "combat/threat.hpp"
#include "database/clinic_write.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/item_uses.hpp"
#include "item_rules/resource_kit.hpp"
#include "item_rules/use_message.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"
#include "world/combat_outbox.hpp"
#include "world/output.hpp"
#include "world/world_services.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <chrono>

namespace qv {

namespace {

// Sells one treatment at a clinic terminal. The handler first drops malformed or repeated messages
// without a word, then tests place, requirements and credits together and answers a failure with a
// refusal. For a granted use it works out the new credits, health, nano and effects as local
// values, stores them through `commitWrite`, and only then copies them to the character. The reply
// goes out before the queued updates that show the result.
constexpr std::uint32_t clinicPrice = 300;
constexpr std::uint32_t clinicRestores = 1000;
constexpr std::uint32_t clinicPermitTemplate = 43553;
constexpr std::uint32_t implantWindowProgram = 157490;
// The same five minutes appear three times: in seconds for the server's timer, in hundredths of a
// second for the client (300 × 100 = 30,000), and in the text. They have to change together.
constexpr std::chrono::seconds clinicEffectLength{300};
constexpr std::uint32_t clinicEffectHundredths = 30000;
// The square of 5, so that distances compare without a square root. An offset of 3, 4 and 0 gives
// 9 + 16 = 25 and is still in reach.
constexpr float clinicReachSquared = 25;
constexpr std::string_view clinicText = "You have 5 minutes (or until you leave the playfield) to swap implants.";

// The playfield is tested first, because coordinates of different playfields cannot be compared.
// The position is the one computed for `now`.
bool clinicInReach(const server& zone, const character& c, const TerminalLocation& clinic, wallTime now) {
  if (c.playfield != clinic.Playfield) return false;
  const vec3 here = currentPosition(zone, c, now);
  const float dx = here[0] - clinic.Position[0], dy = here[1] - clinic.Position[1], dz = here[2] - clinic.Position[2];
  return dx * dx + dy * dy + dz * dz <= clinicReachSquared;
}

}  // namespace

error handleStationaryClinicUse(server& zone, const std::shared_ptr<worldClient>& client, useMessageBytes message) {
  if (message.size() != useMessageLength || !client->target) return {};
  if (!actingPlayer(zone, client) || !useWordsHold(*client, message, false) || useKind(message) != plainItemIdentity)
    return {};
  if (!takeUseSequence(*client, message)) return {};
  // Held: the table's entry may be replaced while the write is awaited.
  const std::shared_ptr<character> held = zone.characters.at(client->id);
  character& c = *held;
  const wallTime now = zone.clock->wallNow();
  const auto& clinics = gameTables(zone).Clinics;
  const auto clinic = clinics.find(useTarget(message));
  // Not an item the player owns: it exists only so that the clinic's conditions can be tested as
  // the use requirements of an item template.
  const ownedItem permit{
      .ID = 0, .Type = plainItemIdentity, .Template = clinicPermitTemplate, .Quality = 1, .Slot = 0, .Count = 1};
  const std::uint32_t credits = c.inventory ? c.inventory->Credits : 0;
  // The permit's requirements ask for the price in the shipped data; the
  // balance is tested here as well, so that other data cannot make it wrap.
  const bool affordable = credits >= clinicPrice;
  // The order matters: `clinic` may only be followed once it is known to be in the table. A
  // character without an inventory counts as having 0 credits and fails on the price, so the
  // inventory can be dereferenced below.
  const bool granted = clinic != clinics.end() && clinicInReach(zone, c, clinic->second, now) &&
                       itemUseRequirementsMet(zone, c, c, permit) && affordable;
  if (!granted) return sendUseReply(zone, *client, message, false);

  const statContent& t = *zone.statTables;
  playerInventory inventory = *c.inventory;
  inventory.Credits -= clinicPrice;
  // Adds in 64 bits and then caps at the maximum: 100 of 5,000 becomes 1,100, while 700 of 1,200
  // becomes 1,200.
  const auto restored = [](std::uint32_t v, std::uint32_t maximum) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{v} + clinicRestores, maximum));
  };
  const std::uint32_t health = restored(c.health, maximumHealth(t, c));
  const std::uint32_t nano = restored(c.nano, maximumNano(t, c));
  std::vector<activeNano> effects = c.activeNanos;
  const activeNano window{.program = implantWindowProgram,
                          .caster = c.id,
                          .remaining = clinicEffectLength,
                          .expiresAt = now + clinicEffectLength};
  // A second use within the five minutes replaces the running window, so the time starts over at
  // 300 seconds and the program is not listed twice.
  if (auto same = std::ranges::find(effects, implantWindowProgram, &activeNano::program); same != effects.end())
    *same = window;
  else effects.push_back(window);

  clinicWrite write;
  write.player = c.id;
  write.credits = inventory.Credits;
  write.health = health;
  write.nano = nano;
  write.effects = effects;
  write.now = now;
  // A failed write returns here with the character untouched and no credits taken.
  if (error err = commitWrite(zone, write)) return err;
  c.inventory = box<playerInventory>::of(std::move(inventory));
  c.health = health;
  c.nano = nano;
  c.activeNanos = std::move(effects);
  // `savedVitals` is set to the health and nano just written, so it agrees with the stored row.
  c.savedVitals.Health = health;
  c.savedVitals.Nano = nano;

  // A failure to send the reply is carried along, not returned at once: the treatment is already
  // stored, so its updates are still queued and handed over with that result.
  const error replied = sendUseReply(zone, *client, message, true);
  combatOutbox outbox;
  queueCombat(zone, outbox, c, c,
              {characterActionPacket(c.id, {effectStartedAction, nanoProgramIdentity, implantWindowProgram, c.id,
                                            clinicEffectHundredths})});
  queueHealthSnapshot(zone, outbox, c);
  // Nano, credits and the text are queued for this client alone, unlike the effect and the health
  // above.
  queuePacket(outbox, client, sharePacket(characterStatPacket(c.id, nanoStat, c.nano)));
  queuePacket(outbox, client, sharePacket(characterStatPacket(c.id, creditsStat, c.inventory->Credits)));
  queuePacket(outbox, client, sharePacket(feedbackPacket(c.id, clinicText)));
  return sendCombatUpdatesAfterAnswer(zone, outbox, client, replied, now);
}

}  // namespace qv
