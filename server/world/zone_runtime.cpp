#include "world/zone_runtime.hpp"

#include "task/log.hpp"

namespace qv {

namespace {

const zoneSteps* stepsOf(const server& zone) { return zone.zone ? zone.zone->steps.get() : nullptr; }

}  // namespace

const error& characterChangedZone() {
  static const error e("character changed zone before admission");
  return e;
}

bool belongsToWorld(const server& zone) {
  return zone.world != nullptr || (zone.zone != nullptr && zone.zone->missionOperations != nullptr);
}

error sendZoneRequest(zoneRuntime& zone, std::shared_ptr<zoneCommand> command, bool observe) {
  zoneRequest request{observe, std::move(command), reply<error>()};
  const reply<error> answer = request.done;
  // A closed mailbox means the zone has ended (or is ending): the request
  // then either fails here or is answered with the closed-connection error.
  if (error err = zone.commands.send(std::move(request))) return closedConnection();
  return answer.get();
}

error zoneRuntime::postMessage(const worldClient& from, zoneRequest request) {
  {
    std::lock_guard lock(messagesMu_);
    if (messagesClosed_) return closedConnection();
    std::shared_ptr<connectionQueue>& queue = queues_[&from];
    if (!queue) queue = std::make_shared<connectionQueue>(connectionQueue{&from, {}});
    // A connection takes its turn once it has something queued.
    if (queue->messages.empty()) turns_.push_back(queue);
    queue->messages.push_back(std::move(request));
    ++queued_;
  }
  // Only a waiting task needs the wake; one that runs takes the message on
  // its next pass.
  if (idle_.exchange(false)) {
    zoneEvent wake = zoneWake{};
    commands.trySend(wake);
  }
  return {};
}

std::size_t zoneRuntime::queuedMessages() const {
  std::lock_guard lock(messagesMu_);
  return queued_;
}

error zoneJoin::execute(server& zone) {
  if (belongsToWorld(zone) && !zone.characters.contains(player)) return characterChangedZone();
  const zoneSteps* s = stepsOf(zone);
  return s && s->joinWorldClient ? s->joinWorldClient(zone, client, player) : error{};
}

error zoneLeave::execute(server& zone) {
  const zoneSteps* s = stepsOf(zone);
  if (s && s->leaveWorldClient) s->leaveWorldClient(zone, client);
  return {};
}

error zonePacket::execute(server& zone) {
  // A session whose character has left, or reconnected on another
  // connection, is no longer this zone's to serve.
  const auto it = zone.clients.find(client->id);
  if (it == zone.clients.end() || it->second != client) return {};
  if (failed && failed->load()) return {};
  const zoneSteps* s = stepsOf(zone);
  error err = s && s->handleWorldMessage ? s->handleWorldMessage(zone, client, body) : error{};
  if (err && failed) failed->store(true);
  return err;
}

error zoneVicinity::execute(server& zone) {
  const zoneSteps* s = stepsOf(zone);
  return s && s->prepareVicinity ? s->prepareVicinity(zone, *this) : error{};
}

error zoneActivatePopulation::execute(server&) { return {}; }

error joinWorldClient(zoneRuntime& zone, std::shared_ptr<worldClient> client, std::uint32_t player) {
  return sendZoneRequest(zone, std::make_shared<zoneJoin>(std::move(client), player), false);
}

void leaveWorldClient(zoneRuntime& zone, std::shared_ptr<worldClient> client) {
  (void)sendZoneRequest(zone, std::make_shared<zoneLeave>(std::move(client)), false);
}

void sendVicinity(zoneRuntime& zone, std::shared_ptr<worldClient> client, std::uint32_t kind, std::string text,
                  std::vector<std::uint8_t> metadata) {
  const worldClient& from = *client;
  auto command = std::make_shared<zoneVicinity>(std::move(client), kind, std::move(text), std::move(metadata));
  // Among the connection's game messages, in the order it sent them.
  zoneRequest request{false, command, reply<error>()};
  const reply<error> answer = request.done;
  error err = zone.postMessage(from, std::move(request)) ? closedConnection() : answer.get();
  if (!err && command->delivery) err = command->delivery();
  if (err) logf("Vicinity chat: {}", err);
}

}  // namespace qv
