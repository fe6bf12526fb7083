// The world's stall for one mission retirement across zones: in the world of
// zone_stall.hpp (20 awake zones, 1,000 stored players) with playfield 705 as
// one of them, each round's owner accepts a mission at the booth of 705 (its
// key in its inventory there), a player in the zone of 4002 banks a copy of
// the key, and a player of 705 is moved into the mission world. The owner's abandon
// request then runs as the world's retirement: it parks the owner's zone, the
// key holder's and the mission world's, lets each prepare its part, commits
// one batch and releases. Reported: the time the zones were held per
// retirement, beside one deletion's stall (every zone parked, measured first
// while the world has its 20 zones, and again after the retirements), one
// 250 ms step of one zone and one bare one-row commit, all from the same
// run. The acceptance, the copied key and the move inside are outside the
// timing.
//
//   bench_cross_retirement [--retirements 50] [--deletions 50] [--steps 200]
#include "zone_stall.hpp"

#include "database/identities.hpp"
#include "items/inventory.hpp"
#include "mission_rules/handlers.hpp"
#include "mission_rules/mission_offers.hpp"
#include "mission_rules/mission_retirement.hpp"
#include "missions/accepted_mission.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "session/zone_transfer.hpp"
#include "simulation/mission_coordinator.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"

#include "../tests/support/ready_client.hpp"
#include "mission_bench.hpp"
#include "null_conn.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace qv {
namespace {

constexpr std::uint32_t exterior = 705;
constexpr std::uint32_t copiedKeyType = 51053, copiedKeyTemplate = 28577;
constexpr std::uint32_t keyPlayfield = 4002;
// Added to the world, beyond the players a deletion may take: the key holder
// in the zone of 4002, the insider and each round's owner at 705.
constexpr std::uint32_t keyHolder = stallPlayerCount + 1, insider = stallPlayerCount + 2,
                        firstOwner = stallPlayerCount + 3;

std::vector<std::uint8_t> abandonRequest(std::uint32_t owner, std::uint32_t mission) {
  std::vector<std::uint8_t> m(40);
  putU32(m, 0, missionRemovalMessage);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, owner);
  putU32(m, 16, 1);
  putU32(m, 20, 5);
  putU32(m, 24, missionIdentity);
  putU32(m, 28, mission);
  return m;
}

character& liveCharacter(server& zone, std::uint32_t id) {
  const auto it = zone.characters.find(id);
  if (it == zone.characters.end() || !it->second) {
    fmt::print(stderr, "character {} is not in the zone of {}\n", id, zone.playfield);
    std::exit(1);
  }
  return *it->second;
}

// The owner's client, its offer and acceptance at the booth: the mission, its
// key in the owner's inventory and its world's new zone.
std::pair<acceptedMission, std::shared_ptr<worldClient>> acceptMission(stallWorld& w, std::uint32_t owner) {
  std::optional<acceptedMission> mission;
  auto client = readyClient(owner, std::make_shared<nullConn>(), true);
  w.onZone(exterior, [&](server& zone) -> error {
    zone.clients[owner] = client;
    if (error err = handleMissionOffers(zone, client, missionBoothRequest(owner, 4, 0))) return err;
    if (!client->missionOffer) return error("no offer");
    const auto acceptance = missionBoothRequest(owner, 2, client->missionOffer->offer.seed);
    if (error err = handleMissionAcceptance(zone, client, acceptance)) return err;
    const character& c = liveCharacter(zone, owner);
    if (c.missions.empty() || !c.missions.front()) return error("not accepted");
    mission = *c.missions.front();
    return {};
  });
  return {*mission, client};
}

// A copy of the mission's key in the key holder's bank, stored with its key row.
void bankCopiedKey(stallWorld& w, const acceptedMission& mission) {
  w.onZone(keyPlayfield, [&](server& zone) -> error {
    character& c = liveCharacter(zone, keyHolder);
    auto id = reserveItems(*zone.identities, zone.nextItem, 1);
    if (!id) return id.error();
    playerInventory inv = *c.inventory;
    inv.Bank.push_back({.ID = *id,
                        .Type = copiedKeyType,
                        .Template = copiedKeyTemplate,
                        .Quality = 1,
                        .Slot = 0,
                        .Count = 1,
                        .Ammo = 0});
    inv.LastID = *id;
    auto store = itemStoreOf(zone, c, inv);
    if (!store) return store.error();
    if (error err = writeItemStore(zone, std::move(*store))) return err;
    c.inventory = box<playerInventory>::of(std::move(inv));
    databaseWriteFn key([item = *id, m = mission.id](transaction& tx) {
      return tx.exec("INSERT INTO mission_keys (item_id, mission_id) VALUES (?, ?)", item, m);
    });
    return zone.databaseWriter.commit(key);
  });
}

// Whether the insider stands in the zone of 705 (a retirement hands it back
// there after the operation has answered).
bool insiderOutside(stallWorld& w) {
  bool outside = false;
  w.onZone(exterior, [&](server& zone) -> error {
    const auto it = zone.characters.find(insider);
    outside = it != zone.characters.end() && it->second && it->second->playfield == exterior;
    return {};
  });
  return outside;
}

void awaitInsiderOutside(stallWorld& w) {
  for (int i = 0; i < 10'000 && !insiderOutside(w); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!insiderOutside(w)) stallMust(error("the insider did not come back to 705"), "retirement");
}

// The insider walks into the mission world: handed to its zone.
void moveInside(stallWorld& w, const acceptedMission& mission) {
  awaitInsiderOutside(w);
  w.onZone(exterior, [&](server& zone) -> error {
    character& c = liveCharacter(zone, insider);
    c.playfield = mission.world;
    c.position = {10, 2, 40};
    return transferPlayer(zone, c);
  });
}

result<std::int64_t> rowCount(stallWorld& w, const std::string& sql) {
  auto n = w.db.world.db->queryValue<std::int64_t>(sql);
  if (!n) return fail(n.error());
  return n->value_or(-1);
}

stallTimes retirementStalls(stallWorld& w, int retirements) {
  stallTimes out;
  auto source = w.zoneOf(exterior);
  stallMust(source ? error{} : source.error(), "exterior zone");
  for (int i = 0; i < retirements; ++i) {
    const std::uint32_t owner = firstOwner + static_cast<std::uint32_t>(i);
    auto [mission, client] = acceptMission(w, owner);
    bankCopiedKey(w, mission);
    moveInside(w, mission);

    missionOperation op;
    op.zone = *source;
    op.packet = std::make_shared<zonePacket>(client, abandonRequest(owner, mission.id));
    nanoseconds held{0};
    const auto t0 = std::chrono::steady_clock::now();
    stallMust(
        operate(*w.rt,
                [&](worldCoordinator& coordinator) { return retireMissionAcrossZones(*w.rt, coordinator, op, &held); }),
        "retirement");
    out.whole.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    out.stall.push_back(std::chrono::duration<double, std::micro>(held).count());

    // Retired whole: no mission row, key or character left in its world.
    auto left = rowCount(w, fmt::format("SELECT (SELECT count(*) FROM missions) + (SELECT count(*) FROM mission_keys)"
                                        " + (SELECT count(*) FROM characters WHERE playfield = {})",
                                        mission.world));
    stallMust(left ? error{} : left.error(), "rows left");
    if (*left != 0) stallMust(errorf("mission {} left {} rows behind", mission.id, *left), "retirement");
  }
  awaitInsiderOutside(w);
  out.load = stallLoadAverage();
  return out;
}

void run(int retirements, int deletions, int steps) {
  stallWorld w(stallPlayfields(exterior), true);
  w.addPlayer(keyHolder, keyPlayfield, {100, 10, 100});
  w.addPlayer(insider, exterior, {470, 16, 380});
  for (int i = 0; i < retirements; ++i) {
    character& c = w.addPlayer(firstOwner + static_cast<std::uint32_t>(i), exterior, benchMissionBoothAt);
    c.inventory->Credits = 1'000'000;
  }
  w.start();
  const std::vector<double> step = zoneStepTimes(w, steps);
  const std::string stepLoad = stallLoadAverage();
  const std::vector<double> bareCommit = bareCommitTimes(w, std::max(retirements, deletions));
  const stallTimes deleted = deletionStalls(w, deletions);
  const stallTimes retired = retirementStalls(w, retirements);
  // A retired mission world's zone leaves the world once the retirement has
  // sent its guest on: the later deletions park the world's 20 zones again.
  auto zones = snapshot(*w.rt);
  stallMust(zones ? error{} : zones.error(), "snapshot");
  const std::size_t zonesAfter = zones->zones.size();
  const stallTimes deletedAfter = deletionStalls(w, deletions, 1);
  w.rt->stop();

  printStallWorld(step, stepLoad, steps);
  fmt::print("each retirement parks 3 zones (the owner's at the booth, the key holder's, the mission world's)\n");
  printStall("retirement", retired, step);
  printStall("deletion", deleted, step);
  fmt::print("zones in the world after the retirements: {}\n", zonesAfter);
  printStall("deletion after the retirements", deletedAfter, step);
  fmt::print("one bare one-row commit through the same writer: median {:.1f} us\n", stallPercentile(bareCommit, 0.5));
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int retirements = 50, deletions = 50, steps = 200;
  qv::readCountFlags(argc, argv, {{"--retirements", &retirements}, {"--deletions", &deletions}, {"--steps", &steps}});
  qv::run(std::max(1, retirements), std::max(1, deletions), std::max(1, steps));
}
