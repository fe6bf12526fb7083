#pragma once
// The stored outcome of what happened to an NPC (a hit, a nano, a kill): its
// state, damage tally, the loot rolled onto a fresh corpse, a mission
// encounter's kill and its active nanos, written as one write of a batch;
// and the zone's memory of it once the batch committed. Zone task only; the
// write carries its own copies.
#include "database/database_writer.hpp"
#include "database/npc_write.hpp"
#include "items/inventory.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

class npcOutcomeWrite final : public databaseWrite {
 public:
  error persist(transaction& tx) override;

  npcState state;
  std::optional<contributorMap> contributors;
  std::vector<activeNano> effects;
  std::vector<ownedItem> drops;
  std::uint32_t mission = 0;  // the mission whose encounter this kill is
  bool retirePet = false;
  bool assignLoot = false;
  wallTime now{};
};

// Prepares the write of the edited NPC; rolls the corpse loot onto its corpse.
result<std::shared_ptr<npcOutcomeWrite>> prepareNPCOutcome(server& zone, character& npc, wallTime now);
// After the commit: the corpse's looter follows the committed state, the
// saved copy is replaced and new corpse items are registered.
void rememberNPCOutcome(server& zone, character& npc, wallTime now, const npcState& committed);

}  // namespace qv
