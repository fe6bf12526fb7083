/*
 * Shows, uses and takes the items lying in the world, and lays out a mission's objective. A lying
 * item belongs either to a world resource, whose node gives its playfield, or to a mission, which
 * is matched against the mission running on the player's playfield. The same tests of mission,
 * reach and open windows guard using and taking. Changes go through an item store and its single
 * write: taking edits copies and updates the character only after the write, while staging an
 * objective just adds to a store that its caller writes.
 */
#include "session/world_items.hpp"

#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "geometry/mission_layout.hpp"
#include "geometry/scene_geometry.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/sessions.hpp"
#include "item_rules/use_message.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "mission_rules/mission_doors.hpp"
#include "mission_rules/mission_world.hpp"
#include "missions/accepted_mission.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/packet_reader.hpp"
#include "session/doors.hpp"
#include "session/world_resources.hpp"
#include "stats/stat_ids.hpp"
#include "world/combat_outbox.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/output.hpp"
#include "world/world_runtime.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qv {

namespace {

constexpr std::uint32_t simpleBodyMark = 11;
constexpr std::uint32_t statListUnit = 1009;
constexpr quaternion uprightRotation{0, 0, 0, 1};
// Within 5 units of the player's predicted place, in three dimensions.
constexpr float worldItemReachSquared = 25;
// This flag word and the next one are compared as whole values, so one extra bit makes a template
// unsupported; pickableCanBit is tested as a single bit.
constexpr std::uint32_t usableItemFlags = 0x80000003;
constexpr std::uint32_t usableItemCan = 9;
constexpr std::uint32_t pickableCanBit = 1;
// The one destination a pickup accepts; the server then chooses the slot itself.
constexpr std::uint32_t anyFreeSlotWord = 111;

// Left squared to spare the root; callers compare it with the squared reach.
float squaredDistance(const vec3& a, const std::array<float, 3>& b) {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// The mission of the character's playfield while it runs.
bool runningMission(const std::shared_ptr<acceptedMission>& mission, std::uint32_t id, wallTime now) {
  // Id 0 marks an item without a mission and never matches. The mission is already over at the
  // exact moment of expiresAt.
  return mission && id != 0 && mission->id == id && now < mission->expiresAt;
}

// One open window of these kinds blocks both using and taking a lying item.
bool hasOpenWindow(const worldClient& client) { return client.equipment || client.trade || client.shop || client.bank; }

}  // namespace

std::vector<std::uint8_t> simpleItemBody(const gameContent& content, std::uint32_t templateID, std::uint32_t playfield,
                                         const statPairs& extra, const vec3& position, const quaternion& rotation) {
  const Item* record = content.item(templateID);
  const bool quality = record && record->Quality;
  // Must count exactly the pairs written below, because both the buffer size and the list's length
  // word derive from it.
  const std::size_t pairs = 1 + (quality ? 1 : 0) + extra.size();
  // The fixed fields take 62 bytes: 58 up to and including the list's length word, and 4 for the
  // closing zero. An objective whose template has a quality writes 3 pairs, so 86 bytes.
  packetWriter w(62 + 8 * pairs);
  w.u32(simpleBodyMark);
  w.u32(0);
  w.u32(0);
  for (float v : position) w.f32(v);
  for (float v : rotation) w.f32(v);
  w.u32(playfield);
  w.u32(0);
  w.u32(0);
  w.u16(0);
  // The length word counts one more than the pairs, in units of 1009: 3 pairs give 4036.
  w.u32(static_cast<std::uint32_t>(pairs + 1) * statListUnit);
  w.u32(itemTemplateStat);
  w.u32(templateID);
  if (quality) {
    w.u32(qualityStat);
    w.u32(*record->Quality);
  }
  for (const auto& [stat, value] : extra) {
    w.u32(stat);
    w.u32(value);
  }
  w.u32(0);
  return w.take();
}

// Accepts only templates whose whole effect is the text marker, since useWorldItem does no more
// than answer the request. Anything it does not recognise makes the template unsupported.
bool supportedWorldItemUse(const gameContent& content, std::uint32_t templateID) {
  const Item* record = content.item(templateID);
  if (!record || record->Undecoded || record->Kind() != plainItemIdentity) return false;
  if (static_cast<std::uint32_t>(recordStat(record, 0)) != usableItemFlags ||
      static_cast<std::uint32_t>(recordStat(record, 30)) != usableItemCan)
    return false;
  bool marker = false;
  for (const ItemSection& section : record->Sections) {
    if (section.Type == 22 && section.Subtype == 36) {
      // These sections may hold nothing but actions of type 3; they are let through but do not
      // count as an effect.
      if (!section.Actions) return false;
      if (!std::ranges::all_of(*section.Actions, [](const ItemAction& a) { return a.Type == 3; })) return false;
      continue;
    }
    if (section.Type != 2 || section.Subtype != 0 || !section.Functions) return false;
    for (const ItemFunction& f : *section.Functions) {
      // Each field of the function is pinned, so a variant with requirements, repeated ticks or
      // another target is refused rather than treated as plain text.
      const bool text = f.ID == textMarkerFunction && f.HeaderWords == std::array<std::uint32_t, 2>{0, 4} &&
                        f.Requirements.empty() && f.TickCount == 1 && f.TickInterval == 0 && f.Target == 2 &&
                        f.ArgumentHeader == 9 && f.Arguments.size() == 2 && f.Arguments[0].String &&
                        f.Arguments[1].Integer;
      if (!text) return false;
      marker = true;
    }
  }
  // A template without a single text marker is refused, even if its sections were all acceptable.
  return marker;
}

result<gameMessages> worldItemPackets(server& zone, const character& c) {
  gameMessages out;
  const gameContent& content = gameTables(zone);
  const wallTime now = zone.clock->wallNow();
  std::shared_ptr<acceptedMission> mission;
  // Kept apart from the pointer, because the answer can be that there is no mission, and that must
  // not be asked for again.
  bool missionAsked = false;
  for (const auto& [id, lying] : zone.worldItems) {
    const auto record = zone.items.find(id);
    if (record == zone.items.end()) continue;
    const itemRecord& r = record->second;
    if (lying.resource != 0) {
      if (!zone.worldResources) continue;
      const auto node = zone.worldResources->find(lying.resource);
      // The lying item itself records no playfield; its resource node decides who sees it.
      if (node == zone.worldResources->end() || node->second.playfield != c.playfield) continue;
      const ownedItem item{
          .ID = id, .Type = r.Type, .Template = r.Template, .Quality = r.Quality, .Count = r.Count, .Ammo = r.Ammo};
      const auto [low, high] = templateIDs(content, item);
      out.push_back(
          messagePacket(itemDescriptionMessage, r.Type, id,
                        simpleItemBody(content, r.Template, c.playfield,
                                       {{qualityStat, r.Quality}, {lowTemplateStat, low}, {highTemplateStat, high}},
                                       node->second.position, uprightRotation)));
      continue;
    }
    // Tied to neither a resource nor a mission, so there is no playfield to show it on.
    if (lying.mission == 0) continue;
    if (!missionAsked) {
      // Asked only when the zone holds an objective: the look-up waits for the world directory.
      auto found = worldMission(zone, c.playfield);
      if (!found) return fail(found.error());
      mission = std::move(*found);
      missionAsked = true;
    }
    // This also confines an objective to its own playfield, since `mission` is the one running
    // where the character stands.
    if (!runningMission(mission, lying.mission, now)) continue;
    out.push_back(messagePacket(itemDescriptionMessage, r.Type, id,
                                simpleItemBody(content, r.Template, c.playfield, {{lowTemplateStat, r.Template}},
                                               lying.position, uprightRotation)));
  }
  return out;
}

result<gameMessages> worldScenePackets(server& zone, const character& c) {
  // An error from the mission doors or the lying items gives up the whole scene; no partial list
  // is returned.
  auto out = missionDoorPackets(zone, c);
  if (!out) return out;
  for (auto& m : cityDoorPackets(zone, c)) out->push_back(std::move(m));
  auto items = worldItemPackets(zone, c);
  if (!items) return fail(items.error());
  for (auto& m : *items) out->push_back(std::move(m));
  for (const auto& [id, machine] : gameTables(zone).ShopMachines) {
    if (machine.Playfield != c.playfield) continue;
    out->push_back(shopMachinePacket(zone, id, machine));
  }
  return out;
}

error useWorldItem(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message,
                   const worldItem& item) {
  const auto self = zone.characters.find(client->id);
  if (self == zone.characters.end() || !self->second) return {};
  // Holds the character through the mission look-up, which can wait, so that `c` stays valid even
  // if the zone lets go of it.
  const std::shared_ptr<character> held = self->second;
  const character& c = *held;
  const wallTime now = zone.clock->wallNow();
  const gameContent& content = gameTables(zone);

  const auto record = zone.items.find(useTarget(message));
  // These refusals come before the mission look-up to spare its wait. Resource items can be taken
  // but not used.
  if (!client->target || hasOpenWindow(*client) || item.resource != 0 || record == zone.items.end())
    return sendUseReply(zone, *client, message, false);
  auto mission = worldMission(zone, c.playfield);
  if (!mission) return mission.error();
  const itemRecord& r = record->second;
  const Item* templateRecord = content.item(r.Template);
  // The order matters: supportedWorldItemUse is false for an unknown template, so templateRecord
  // is only dereferenced after it. A template without a quality never equals the item's and is
  // refused.
  const bool allowed =
      runningMission(*mission, item.mission, now) && r.Type == plainItemIdentity && r.Count == 1 && r.Ammo == 0 &&
      supportedWorldItemUse(content, r.Template) && templateRecord->Quality == r.Quality &&
      templateUseRequirementsMet(*templateRecord, statTestOf(*zone.statTables, c)) &&
      squaredDistance(predictedPosition(movementTablesOf(zone), c, now), item.position) <= worldItemReachSquared;
  return sendUseReply(zone, *client, message, allowed);
}

error takeWorldItem(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  const auto self = zone.characters.find(client->id);
  if (self == zone.characters.end() || !self->second) return {};
  const std::shared_ptr<character> held = self->second;
  character& c = *held;
  std::array<std::uint32_t, 5> w{};
  // Bytes 16 to 35 of the message. The second word is the item id, the third and fourth must be 0,
  // the fifth names the destination, and the first is only echoed back.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = getU32(message, 16 + 4 * i);
  const std::uint32_t itemID = w[1];
  const wallTime now = zone.clock->wallNow();
  const gameContent& content = gameTables(zone);
  // A refusal is an answer to the client, not an error: the caller sees an error only if sending
  // fails.
  const auto refuse = [&] {
    return send(*client, characterActionPacket(c.id, {refuseSlotAction, plainItemIdentity, itemID, 0, 0}), now);
  };

  const auto lying = zone.worldItems.find(itemID);
  const auto record = zone.items.find(itemID);
  if (!client->target || lying == zone.worldItems.end() || record == zone.items.end()) return refuse();
  // Copied along with the record, so the checks and the packets after the write do not depend on
  // map entries that the pickup removes.
  const worldItem where = lying->second;
  const itemRecord r = record->second;

  bool allowed = false;
  if (where.resource != 0) {
    const worldResource* node = nullptr;
    if (zone.worldResources) {
      const auto found = zone.worldResources->find(where.resource);
      if (found != zone.worldResources->end()) node = &found->second;
    }
    const ownedItem item{
        .ID = itemID, .Type = r.Type, .Template = r.Template, .Quality = r.Quality, .Count = r.Count, .Ammo = r.Ammo};
    // The lying item must still agree with its node in place, template and quality, and the node
    // must not be depleted, so a resource already taken is not given out twice.
    allowed = node && node->playfield == c.playfield && node->position == where.position &&
              node->templateID == r.Template && node->quality == r.Quality &&
              !zone.depletedResources.contains(where.resource) && supportedWorldResourcePickup(content, item);
  } else {
    auto mission = worldMission(zone, c.playfield);
    if (!mission) return mission.error();
    allowed = runningMission(*mission, where.mission, now);
  }
  const Item* templateRecord = content.item(r.Template);
  const std::uint32_t flags = static_cast<std::uint32_t>(recordStat(templateRecord, 0));
  const ownedItem taken{
      .ID = itemID, .Type = r.Type, .Template = r.Template, .Quality = r.Quality, .Count = r.Count, .Ammo = r.Ammo};
  // The reach includes its edge: an item 3 units away on one axis and 4 on another gives 25 and
  // can be taken. A unique item is refused only if the character already carries one.
  if (!allowed || hasOpenWindow(*client) || w[2] != 0 || w[3] != 0 || w[4] != anyFreeSlotWord ||
      squaredDistance(predictedPosition(movementTablesOf(zone), c, now), where.position) > worldItemReachSquared ||
      r.Type != plainItemIdentity || !templateRecord ||
      (static_cast<std::uint32_t>(recordStat(templateRecord, 30)) & pickableCanBit) == 0 ||
      ((flags & itemUniqueFlag) != 0 && c.inventory && carriesUnique(content, *c.inventory, taken)))
    return refuse();

  // A character without an inventory starts from an empty one. The edits stay in this copy until
  // the write has succeeded.
  playerInventory inventory = c.inventory ? *c.inventory : playerInventory{};
  std::uint32_t slot = firstInventorySlot;
  // Takes the lowest free slot; ending one past the last slot means the inventory is full. Items
  // outside this range do not count.
  for (; slot < firstInventorySlot + inventorySlotCount; ++slot) {
    if (std::ranges::none_of(inventory.Items, [&](const ownedItem& i) { return i.Slot == slot; })) break;
  }
  if (slot == firstInventorySlot + inventorySlotCount) return refuse();
  // The item keeps its id, which the shared counters may have handed out
  // after the zone last saw them.
  inventory.LastID = std::max({inventory.LastID, zone.nextItem, itemID});
  ownedItem placed = taken;
  placed.Slot = slot;
  inventory.Items.push_back(placed);

  auto store = itemStoreOf(zone, c, inventory);
  if (!store) return store.error();
  // Removing the item from the world and depleting its resource join the inventory in one write,
  // so it is never stored as both lying and carried.
  store->WorldItems.erase(itemID);
  if (where.resource != 0) store->DepletedResources[where.resource] = true;
  if (error err = writeItemStore(zone, std::move(*store))) return err;
  // Only now does the live character own the item; an error above leaves its inventory as it was.
  c.inventory = box<playerInventory>::of(std::move(inventory));

  const auto removal = sharePacket(messagePacket(removalMessage, r.Type, itemID));
  combatOutbox others;
  for (const auto& [id, other] : zone.clients) {
    // The taker is skipped because it gets the removal below, after its own move message. Clients
    // still loading are left out too.
    if (!other || other == client || !other->target || !other->ready || other->loading) continue;
    const auto seen = zone.characters.find(id);
    if (seen != zone.characters.end() && seen->second && seen->second->playfield == c.playfield)
      queuePacket(others, other, removal);
  }
  sendCombatUpdates(zone, others, "World item removal");

  packetWriter echo(20);
  // The request's words go back unchanged, 20 bytes, so the destination still reads 111 and not
  // the slot chosen above.
  for (std::uint32_t v : w) echo.u32(v);
  return sendAll(*client, {messagePacket(itemMoveMessage, characterIdentity, c.id, echo.written()), *removal}, now);
}

// Adds the objective item, its place in the world and the updated mission to `store`; nothing
// takes effect until the caller writes it. A mission that already has an objective is left alone,
// so staging it again adds no second item.
error stageMissionObjective(server& zone, itemStore& store, const acceptedMission& mission) {
  if (mission.objective != 0) return {};
  if (!zone.geometry) return error("the world has no scene geometry");
  auto layout = decodeMissionLayout(
      std::string_view(reinterpret_cast<const char*>(mission.layout.data()), mission.layout.size()));
  if (!layout) return layout.error();
  auto scene = zone.geometry->missionScene(*layout);
  if (!scene) return scene.error();
  // The objective waits 5 units inside the last room, behind its first portal.
  if (scene->rooms.empty()) return error("mission objective has no room");
  const placedRoom& last = scene->rooms.back();
  const auto& doors = last.roomTemplate->doors;
  // A door entry whose first value is -1 is a portal, and its second value is the index that the
  // scene looks it up by.
  const auto portal = std::ranges::find_if(doors, [](const auto& door) { return door.first == -1; });
  if (portal == doors.end()) return error("mission objective has no room");
  auto [side, at] = scene->portal(last, static_cast<std::uint16_t>(portal->second));
  // Each side moves the point along one axis, away from the portal: one at (20, 3, 40) on side 0
  // gives (20, 3, 35).
  switch (side) {
    case 0:
      at[2] -= 5;
      break;
    case 1:
      at[0] -= 5;
      break;
    case 2:
      at[2] += 5;
      break;
    default:
      at[0] += 5;
      break;
  }
  vec3 ground{}, normal{};
  // The floor is searched from 1 unit above the portal's height and the item is set 0.01 above
  // what is found: a floor at 3 gives 3.01.
  scene->floor(ground, normal, vec3{at[0], at[1] + 1, at[2]});
  at[1] = ground[1] + 0.01f;
  // In a room less than 5 units deep the shift would end outside it, so the point must still lie
  // in the last room.
  if (scene->roomAt(at) != &last) return error("mission objective has no room");

  const std::uint32_t objectiveTemplate = mission.offer.definition.ObjectiveItem;
  const Item* record = gameTables(zone).item(objectiveTemplate);
  if (!record) return errorf("unknown mission objective item {}", objectiveTemplate);
  if (!zone.identities) return error("the world has no item identities");
  // Reserved after the layout, scene and template checks, so a failure in those uses up no id.
  auto id = reserveItems(*zone.identities, zone.nextItem, 1);
  if (!id) return id.error();
  store.LastID = std::max(store.LastID, *id);
  store.Items[*id] = itemRecord{.Type = record->Kind(),
                                .Template = objectiveTemplate,
                                .Quality = record->Quality.value_or(0),
                                .Count = 1,
                                .Ammo = 0,
                                .Slots = {}};
  // The mission id with resource 0 is what makes the other functions here treat the item as an
  // objective.
  store.WorldItems[*id] = worldItem{.mission = mission.id, .resource = 0, .position = at};
  // The caller's mission is const and keeps objective 0; the changed copy travels with the store,
  // so the mission and its item are written together.
  store.updatedMission = std::make_shared<acceptedMission>(mission);
  store.updatedMission->objective = *id;
  return {};
}

}  // namespace qv
