// The mission request: a booth's mission template specialised for the
// character's level, charged for and remembered on the connection.
#include "mission_rules/mission_offers.hpp"
#include "stats/stat_ids.hpp"

#include "combat/damage.hpp"
#include "gamedata/load.hpp"
#include "item_rules/inventory_saves.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "mission_rules/handlers.hpp"
#include "mission_rules/mission_booths.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <bit>
#include <cstring>
#include <optional>

namespace qv {

namespace {

constexpr std::size_t missionRequestLength = 38;
constexpr std::uint8_t offerRequestKind = 4;
constexpr std::uint32_t questEmptyList = 1009, questOneElement = 2018;

// Most significant byte first: 0x01020304 is stored as 01 02 03 04.
void questWord(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The mission template of a booth made for one offer; none when the offer
// must be refused for its content (no quality level, an encounter without a
// group or profile, reward candidates of which none fits).
std::optional<MissionTemplate> specialisedMission(const gameContent& content, const MissionTemplate& source,
                                                  std::uint16_t level, std::uint8_t difficulty) {
  // The row holds one quality per difficulty. Difficulties count from 1, so difficulty 1 reads
  // index 0; the caller has limited them to 1 to 11. A level without a row leaves 0, which refuses
  // the offer.
  std::uint32_t quality = 0;
  if (const auto row = content.MissionLevels.find(level); row != content.MissionLevels.end())
    quality = row->second[difficulty - 1];
  if (quality == 0) return std::nullopt;
  MissionTemplate m = source;
  // The template's credits are per quality level: 50 at quality 20 become 1000.
  m.Credits *= quality;
  for (MissionEncounter& encounter : m.Encounters) {
    // A level of 0 in the template takes the mission's quality; a fixed level stays. It must be
    // filled in before the profile lookup, which uses it.
    if (encounter.Level == 0) encounter.Level = static_cast<std::uint16_t>(quality);
    const auto group = content.NPCGroups.find(encounter.Definition);
    if (group == content.NPCGroups.end() || !group->second ||
        !npcCombatProfile(content, encounter.Definition, group->second->MonsterData, encounter.Level))
      return std::nullopt;
  }
  if (!m.RewardItems.empty()) {
    // Settled before the candidates are tested, because each is kept or dropped for this quality.
    if (m.RewardQuality == 0) m.RewardQuality = quality;
    std::vector<std::uint32_t> kept;
    for (const std::uint32_t candidate : m.RewardItems)
      if (content.ItemQualitySupported(candidate, m.RewardQuality)) kept.push_back(candidate);
    if (kept.empty()) return std::nullopt;
    m.RewardItems = std::move(kept);
  }
  return m;
}

}  // namespace

// Writes the quest block for both the offer and the journal. An offer passes its seed as the
// instance and 0 as the owner, an accepted mission its own id and owner.
void appendMissionQuest(const gameContent& content, std::vector<std::uint8_t>& out, std::uint32_t instance,
                        std::uint32_t owner, std::uint32_t seconds, const missionOffer& offer) {
  const MissionTemplate& d = offer.definition;
  for (std::uint32_t w : {missionIdentity, instance, 14u, 0u, 0u, 32u}) questWord(out, w);
  out.push_back(0);
  // The length counts the closing zero: a description of 10 bytes gives 11.
  questWord(out, static_cast<std::uint32_t>(d.Description.size() + 1));
  out.insert(out.end(), d.Description.begin(), d.Description.end());
  out.push_back(0);
  for (std::uint32_t w : {missionBoothIdentity, offer.booth, 5u, d.Credits, 0u, 0u, questEmptyList, questEmptyList})
    questWord(out, w);
  if (d.RewardItem != 0) {
    const Item* reward = content.item(d.RewardItem);
    const ownedItem shown{.ID = 0,
                          .Type = reward ? reward->HeaderWords[0] : 0,
                          .Template = d.RewardItem,
                          .Quality = d.RewardQuality,
                          .Slot = 0,
                          .Count = 1,
                          .Ammo = 0};
    const auto [low, high] = templateIDs(content, shown);
    for (std::uint32_t w : {questOneElement, low, high, d.RewardQuality, 0u}) questWord(out, w);
  } else {
    questWord(out, questEmptyList);
  }
  const Item* objective = content.item(d.ObjectiveItem);
  // The zero words keep the fields after them in place, so their number is part of the format: 7
  // words are 28 bytes, the 22 and 8 further down 88 and 32.
  for (int i = 0; i < 7; ++i) questWord(out, 0);
  for (std::uint32_t w : {static_cast<std::uint32_t>(recordStat(objective, iconStat)), 0u, seconds, questOneElement})
    questWord(out, w);
  const std::uint32_t quality = recordQuality(objective);
  for (std::uint32_t w : {19u, d.ObjectiveItem, d.ObjectiveItem, quality, quality}) questWord(out, w);
  for (int i = 0; i < 22; ++i) questWord(out, 0);
  for (std::uint32_t w : {playfieldIdentity, d.Playfield, 0u, 0u}) questWord(out, w);
  // Floats go out as their bit pattern: 1.0 becomes 3F 80 00 00.
  for (const float f : d.Position) questWord(out, std::bit_cast<std::uint32_t>(f));
  // An owner of 0 means nobody has accepted yet, and is written as an empty list instead of a
  // character 0.
  if (owner == 0) {
    questWord(out, questEmptyList);
  } else {
    for (std::uint32_t w : {questOneElement, characterIdentity, owner}) questWord(out, w);
  }
  for (std::uint32_t w : {0u, 0u, 0u, 6u, questEmptyList}) questWord(out, w);
  for (int i = 0; i < 8; ++i) questWord(out, 0);
}

// The fields from the difficulty to the booth have the same order and widths as in the acceptance,
// which must repeat them exactly.
std::vector<std::uint8_t> missionOfferPacket(const gameContent& content, std::uint32_t id, const missionOffer& offer) {
  std::vector<std::uint8_t> body;
  body.push_back(offerRequestKind);
  body.push_back(offer.difficulty);
  for (const std::int8_t slider : offer.dimensions) body.push_back(static_cast<std::uint8_t>(slider));
  questWord(body, offer.seed);
  body.push_back(offer.originator);
  questWord(body, missionBoothIdentity);
  questWord(body, offer.booth);
  body.push_back(1);
  appendMissionQuest(content, body, offer.seed, 0, offeredMissionSeconds, offer);
  body.push_back(0);
  return messagePacket(missionOfferMessage, characterIdentity, id, body);
}

// A request that breaks the format is ignored and leaves an earlier offer pending; a well-formed
// one that can't be served drops that offer and gets a refusal. Only a served request costs the
// fee, as many credits as the character's level.
error handleMissionOffers(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message) {
  if (message.size() != missionRequestLength) return {};
  const std::uint8_t difficulty = message[17], originator = message[28];
  // The bytes are signed sliders from -100 to 100: 156 is -100 and 255 is -1, so 101 to 155 fall
  // outside.
  const bool slidersValid =
      std::all_of(message.begin() + 18, message.begin() + 24, [](std::uint8_t b) { return b <= 100 || b >= 156; });
  if (message[16] != offerRequestKind || difficulty < 1 || difficulty > 11 || originator < 1 || originator > 8 ||
      message[37] != 0 || getU32(message, 24) != 0 || getU32(message, 29) != missionBoothIdentity || !slidersValid)
    return {};
  character* requester = boothRequester(zone, client, message);
  if (!requester) return {};
  character& c = *requester;
  const wallTime now = zone.clock->wallNow();
  const gameContent& content = gameTables(zone);

  const std::uint32_t boothID = getU32(message, 33);
  const auto booth = content.MissionBooths.find(boothID);
  const auto source = content.MissionTemplates.find(boothID);
  // Stays ineligible when the booth is unknown.
  boothEligibility eligibility;
  if (booth != content.MissionBooths.end()) eligibility = missionBoothEligibility(zone, *client, booth->second);
  std::optional<MissionTemplate> definition;
  if (source != content.MissionTemplates.end())
    definition = specialisedMission(content, source->second, c.level, difficulty);
  const std::uint32_t credits = c.inventory ? c.inventory->Credits : 0;
  // The level is the price, so the credit test also keeps the subtraction below from going under
  // zero.
  if (!definition || !c.inventory || !eligibility.eligible || eligibility.originator != originator ||
      credits < c.level || !c.missions.empty()) {
    client->missionOffer.reset();
    // Sends the request's own 22 bytes from offset 16 back under the offer's message type.
    return send(
        *client,
        messagePacket(missionOfferMessage, characterIdentity, c.id, message.subspan(16, missionRequestLength - 16)),
        now);
  }

  missionOffer offer;
  // Adding 1 keeps the seed off 0, the value a request carries in this field. The acceptance
  // builds the mission's layout from the same seed.
  offer.seed = static_cast<std::uint32_t>(1 + zone.random->below(4'294'967'295ull));
  offer.booth = boothID;
  offer.difficulty = difficulty;
  offer.originator = originator;
  std::memcpy(offer.dimensions.data(), message.data() + 18, offer.dimensions.size());
  offer.definition = std::move(*definition);
  const auto& rewards = offer.definition.RewardItems;
  // Without candidates the template's own `RewardItem` stands.
  if (!rewards.empty())
    offer.definition.RewardItem = rewards[combatRollOf(zone, static_cast<std::uint32_t>(rewards.size()))];

  playerInventory charged = *c.inventory;
  charged.Credits -= c.level;
  // Saved before the offer is remembered, so a failed save returns its error and gives no new
  // offer.
  if (error err = saveInventory(zone, c, std::move(charged))) return err;
  client->missionOffer = box<pendingMissionOffer>::of(pendingMissionOffer{offer});
  return sendAll(
      *client, {characterStatPacket(c.id, creditsStat, c.inventory->Credits), missionOfferPacket(content, c.id, offer)},
      now);
}

}  // namespace qv
