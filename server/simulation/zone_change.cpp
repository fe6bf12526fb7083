#include "simulation/zone_change.hpp"

#include "world/state.hpp"

namespace qv {

namespace {

// Waits until the zone command holding `part` has parked its zone or has
// answered, whichever comes first; true when parked.
bool waitParkedOrAnswered(zoneParticipant& part) {
  qv::signal either;
  const std::uint64_t id = part.held.onClose([either] { either.close(); });
  part.done.onReady([either] { either.close(); });
  either.wait();
  part.held.cancelOnClose(id);
  return part.held.closed();
}

// Waits for the zone's preparation error, or for its command's answer when
// the command ended without preparing (a command that broke its contract).
error waitPrepared(zoneParticipant& part) {
  qv::signal either;
  part.prepared.onReady([either] { either.close(); });
  part.done.onReady([either] { either.close(); });
  either.wait();
  if (auto err = part.prepared.tryGet()) return *err;
  return error("zone ended its part before preparing it");
}

}  // namespace

zoneChange::~zoneChange() {
  if (!released_) release(error("change abandoned"));
}

error zoneChange::park(std::shared_ptr<zoneRuntime> zone, bool observe) {
  auto part = std::make_shared<zoneParticipant>();
  auto command = std::make_shared<zoneParked>(part);
  return park(std::move(zone), std::move(part), std::move(command), observe);
}

error zoneChange::park(std::shared_ptr<zoneRuntime> zone, std::shared_ptr<zoneParticipant> part,
                       std::shared_ptr<zoneCommand> command, bool observe) {
  if (!started_) started_ = clock_->now();
  // The request's reply is the participant's `done`, so nobody has to wait
  // on the zone for the command's answer.
  zoneRequest request{observe, std::move(command), part->done};
  if (zone->commands.send(std::move(request))) {
    part->done.set(closedConnection());
    return closedConnection();
  }
  if (!waitParkedOrAnswered(*part)) return part->done.get();
  parked_.push_back({std::move(zone), std::move(part)});
  return {};
}

bool zoneChange::parked(const zoneRuntime& zone) const {
  for (const auto& p : parked_) {
    if (p.zone.get() == &zone) return true;
  }
  return false;
}

error zoneChange::prepare(std::size_t i, zonePrepare prepare) {
  zoneParticipant& part = *parked_.at(i).part;
  if (!prepare) prepare = [](server&) -> result<zoneApply> { return zoneApply{}; };
  if (!part.prepare.set(std::move(prepare))) return error("zone already prepared");
  return waitPrepared(part);
}

std::vector<error> zoneChange::release(error decision) {
  if (released_) return {};
  released_ = true;
  for (const auto& p : parked_) {
    p.part->prepare.set(zonePrepare{});  // dropped when the zone was handed its part
    p.part->decision.set(decision);
  }
  std::vector<error> answers;
  answers.reserve(parked_.size());
  for (const auto& p : parked_) answers.push_back(p.part->done.get());
  if (started_) ended_ = clock_->now();
  return answers;
}

nanoseconds zoneChange::stall() const {
  if (!started_) return nanoseconds(0);
  return (ended_ ? *ended_ : clock_->now()) - *started_;
}

}  // namespace qv
