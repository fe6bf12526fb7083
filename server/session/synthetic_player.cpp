/*
 * Creates default characters and, where asked, hands them to the live world. One database write
 * allocates the id, builds the character from it and stores it; callers either wait for the commit
 * or get a reply that is answered after it. A stored character enters the world directly while no
 * runtime exists, and through the runtime's creation queue once there is one. The character
 * depends only on the tables and the id, so it can be rebuilt later without reading it back.
 */
#include "session/synthetic_player.hpp"

#include "world/world_runtime.hpp"

#include "database/player_ids.hpp"

#include "session/new_player.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"

#include <fmt/core.h>

namespace qv {

character newPlayerCharacter(const statContent& t, std::uint32_t id) {
  character c;
  c.id = id;
  c.name = fmt::format("Local Explorer {}", id);
  c.playfield = 950;
  // Ids 1 to 4 give a third coordinate of 56.875, 59.875, 62.875 and 65.875; id 5 is back at
  // 56.875.
  std::uint32_t k = (id - 1u) % 4u;
  c.position = {52.625f, 14.75f, 56.875f + static_cast<float>(k) * 3.0f};
  c.rotation = {0, 0, 0, 1};
  c.appearance = 789;
  c.level = 1;
  c.profession = 1;
  c.stats = defaultCharacterStats(t, 1);
  // Computed last, from the level, profession and stats set above.
  c.health = maximumHealth(t, c);
  return c;
}

error syntheticPlayerWrite::persist(transaction& tx) {
  auto id = allocatePlayerID(tx, playerIDUse::passwordless);
  if (!id) return id.error();
  // Filled before the rows are stored, so callers read `player` only after a commit without error.
  player = newPlayerCharacter(tables, *id);
  // No password: the default character is proven by being made here.
  browserPlayerWrite stored = prepareBrowserPlayerWrite(tables, player, blob{}, blob{});
  if (error err = stored.persist(tx)) return err;
  return markUnjoinedDefaultCharacter(tx, *id);
}

result<userData> createSyntheticPlayer(const databaseWriter& writer, const statContent& t) {
  syntheticPlayerWrite write(t);
  if (error err = writer.commit(write)) return fail(err);
  return userDataOf(t, write.player);
}

result<userData> createSyntheticPlayer(server& s) {
  std::optional<userData> made;
  const std::shared_ptr<worldRuntime> world = s.world;
  const error err = accountOperation(s, [&](worldCoordinator& coordinator) -> error {
    if (!coordinator.statTables) return error("no default characters can be made");
    syntheticPlayerWrite write(*coordinator.statTables);
    if (error stored = coordinator.databaseWriter.commit(write)) return stored;
    // Taken before the next line moves the character out of the write.
    made = userDataOf(*coordinator.statTables, write.player);
    auto player = std::make_shared<character>(std::move(write.player));
    if (!world) {
      // Not running yet: `s` is still the whole world, on this task.
      publishBrowserPlayer(s, player);
      return {};
    }
    playerCreation creation{player, {}};
    // Copied first, because `creation` is moved into the queue and the answer arrives through this
    // reply.
    const auto answer = creation.reply;
    if (world->playerCreations.send(std::move(creation))) return closedConnection();
    const routeRef route = answer.get();
    if (!route) return closedConnection();
    // The route exists before the zone has taken the character; its error is read only after this
    // wait.
    route->ready.wait();
    return route->err;
  });
  if (err) return fail(err);
  return *made;
}

std::optional<reply<result<userData>>> submitSyntheticPlayer(const databaseWriter& writer,
                                                             std::shared_ptr<const statContent> t, bool waitForRoom) {
  // Shared, so that the queued write and the callback below can both hold it after this function
  // returns.
  auto write = std::make_shared<syntheticPlayerWrite>(*t);
  const std::optional<reply<error>> stored = waitForRoom ? writer.submit(write) : writer.trySubmit(write);
  if (!stored) return std::nullopt;
  reply<result<userData>> out;
  // Answered on the writer's thread right after the commit; the write and the
  // tables stay alive until then.
  stored->onReady([stored = *stored, out, write, t] {
    error err = stored.tryGet().value_or(error());
    if (err) out.set(fail(err));
    else out.set(userDataOf(*t, write->player));
  });
  return out;
}

error placeSyntheticPlayer(worldRuntime& world, const statContent& t, std::uint32_t id) {
  // The stored character is the default explorer of its id.
  playerCreation creation{std::make_shared<character>(newPlayerCharacter(t, id)), {}};
  // The creation's reply is dropped unread, which is why a refusal by the zone is not reported
  // here.
  if (world.playerCreations.send(std::move(creation))) return closedConnection();
  return {};
}

}  // namespace qv
