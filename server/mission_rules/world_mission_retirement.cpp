/*
 * Carries out one zone's share of a mission retirement and tells the clients concerned. A command
 * fills in the participant's input where needed and calls retireParticipant, which waits in
 * takePart while the preparation and then the apply step run. These steps and the command pass
 * their results through the shared participant: the write for the batch, the outbox to queue into
 * and the teleports to send. The input must therefore be set before takePart, and the teleports
 * are taken out only after it.
 */
#include "mission_rules/world_mission_retirement.hpp"

#include "mission_rules/mission_completion.hpp"
#include "protocol/bytes.hpp"
#include "task/log.hpp"

namespace qv {

namespace {

// Teleport packets are queued behind whatever the apply step and the expiry notice have already
// put into the outbox, and then the whole outbox is sent.
void sendRetirement(server& zone, combatOutbox& outbox, const missionTeleports& teleports) {
  for (const auto& [client, packets] : teleports)
    for (const auto& p : packets) queuePacket(outbox, client, p);
  sendCombatUpdates(zone, outbox, "Mission retirement");
}

}  // namespace

zonePrepare missionPreparation(std::shared_ptr<missionParticipant> participant, std::set<std::uint32_t> credentials) {
  return [participant, credentials = std::move(credentials)](server& zone) -> result<zoneApply> {
    // Read when the preparation runs, not when it is built, because the source zone fills in the
    // input only after its handler has accepted the request.
    const missionRetirementInput& in = participant->input;
    auto part = prepareMissionRetirement(zone, in.completed, credentials, participant->primary, in.mission);
    if (!part) return fail(part.error());
    participant->write = part->write;
    return zoneApply([participant, apply = part->apply]() -> error {
      // The outbox is set only while retireParticipant is inside takePart, so an apply step run at
      // another time ends here instead of writing through a null pointer.
      if (!participant->outbox) return error("mission retirement applied outside its zone command");
      auto teleports = apply(*participant->outbox);
      if (!teleports) return teleports.error();
      participant->teleports = std::move(*teleports);
      return {};
    });
  };
}

result<missionTeleports> retireParticipant(server& zone, missionParticipant& participant, combatOutbox& outbox) {
  participant.outbox = &outbox;
  const zonePartOutcome outcome = takePart(zone, *participant.part);
  // The pointer refers to an outbox owned by the caller, usually a local of the command, so it
  // must not outlive this call.
  participant.outbox = nullptr;
  if (outcome.err) return fail(outcome.err);
  // A part that ended without error but was not applied changed nothing here, so there are no
  // teleports and no expiry notice.
  if (!outcome.applied) return missionTeleports{};
  missionTeleports teleports = std::move(participant.teleports);
  const missionRetirementInput& in = participant.input;
  // Only a mission that ran out uncompleted is announced to its owner. An owner teleported by this
  // retirement is told in any case; one found only in the zone's client list must be ready and not
  // loading.
  if (in.expired && !in.mission.completed) {
    std::shared_ptr<worldClient> owner;
    bool moved = false;
    for (const auto& [client, packets] : teleports)
      if (client && client->id == in.mission.owner) {
        owner = client;
        moved = true;
      }
    if (!owner)
      if (const auto it = zone.clients.find(in.mission.owner); it != zone.clients.end()) owner = it->second;
    if (owner && ((owner->ready && !owner->loading) || moved))
      queuePacket(outbox, owner, sharePacket(missionExpiryPacket(in.mission.owner, in.mission.id)));
  }
  return teleports;
}

error missionParticipantCommand::execute(server& zone) {
  combatOutbox outbox;
  auto teleports = retireParticipant(zone, *participant, outbox);
  if (!teleports) return teleports.error();
  sendRetirement(zone, outbox, *teleports);
  return {};
}

error missionSourceCommand::execute(server& zone) {
  // An expiry has no request to check, so it takes part directly and sends its own updates, as
  // missionParticipantCommand does.
  if (expired) {
    participant->input = missionRetirementInput{*expired, false, true};
    combatOutbox outbox;
    auto teleports = retireParticipant(zone, *participant, outbox);
    if (!teleports) return teleports.error();
    sendRetirement(zone, outbox, *teleports);
    return {};
  }
  // The first four bytes hold the message number read below, so a shorter body is dropped without
  // an error.
  if (!packet || !packet->client || packet->body.size() < 4) return {};
  // The connection's leave waits for this answer, so the player is here
  // unless it went on to another zone meanwhile; then nothing is done, and
  // the log says so rather than passing it off as done.
  if (const auto it = zone.clients.find(packet->client->id); it == zone.clients.end() || it->second != packet->client) {
    logf("Mission message of {}: the player is no longer in the zone, nothing was done", packet->client->id);
    return {};
  }
  // The handler decides whether and when to call this. Only then is the input set, from the
  // mission the handler found, and the zone's part begun; a request the handler turns down never
  // gets that far.
  const missionRetireOperation retire = [&zone, p = participant](bool completed, combatOutbox& outbox,
                                                                 const acceptedMission& mission) {
    p->input = missionRetirementInput{mission, completed, false};
    return retireParticipant(zone, *p, outbox);
  };
  // Any message other than a removal is taken for an objective return, so a further kind of
  // request needs its own branch here.
  if (getU32(packet->body, 0) == missionRemovalMessage)
    return removeMission(zone, packet->client, packet->body, retire);
  return returnMission(zone, packet->client, packet->body, retire);
}

}  // namespace qv
