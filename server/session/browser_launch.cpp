/*
 * Turns a pending browser launch into a stored visitor character. completeBrowserLaunch confirms
 * that the credential still reserves the player id, checks for a ban, builds the character with
 * newVisitor, stores it through saveVisitor and only then removes the pending entry. saveVisitor
 * adds the equipment once and then tries names until one commits. The player id is fixed by the
 * launch and does not change between attempts.
 */
#include "session/browser_launch.hpp"

#include "database/bans.hpp"
#include "database/browser_account_rows.hpp"
#include "database/player_ids.hpp"
#include "gamedata/load.hpp"
#include "session/visitor_names.hpp"
#include "world/browser_visitors.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/player_saves.hpp"
#include "world/world_runtime.hpp"

#include <vector>

namespace qv {

namespace {

// Where every visitor starts, and how far it may stand from there.
constexpr std::uint32_t visitorPlayfield = 705;
constexpr vec3 visitorSpot = {960.0f, 16.5f, 510.0f};
// A turn about the vertical axis alone, by 225 degrees, which points the visitor towards negative
// x and negative z.
constexpr quaternion visitorFacing = {0.0f, 0.9238795f, 0.0f, -0.3826834f};

// A name taken between the check and the insert is drawn again; a unique
// failure that a new name cannot cure (an item slot or id taken) ends the
// save instead of holding the world's operations forever.
constexpr int visitorNameAttempts = 32;

// Within 3 units of the spot, on a grid of 1/8.
float visitorOffset(randomSource& random) { return (static_cast<float>(random.below(49)) - 24.0f) / 8.0f; }

// The visitor's character before it is named and equipped: a level 1
// Syndicate soldier of breed 1 with a random sex and head.
result<character> newVisitor(const worldCoordinator& coordinator, std::uint32_t player, const std::string& credential) {
  randomSource& random = *coordinator.random;
  character c;
  c.id = player;
  c.running = true;
  c.level = 1;
  c.profession = 1;
  c.browserTokenHash = credential;
  c.playfield = visitorPlayfield;
  // The two axes are drawn separately, so visitors spread over a square of 6 by 6 units while the
  // height stays fixed.
  const float dx = visitorOffset(random);
  const float dz = visitorOffset(random);
  c.position = {visitorSpot[0] + dx, visitorSpot[1], visitorSpot[2] + dz};
  c.rotation = visitorFacing;
  const auto sex = static_cast<std::uint16_t>(2 + random.below(2));
  // Gathers the matching heads first so that one draw chooses among them. The list must not be
  // empty, since its size is the bound of that draw.
  std::vector<const PlayerHead*> heads;
  for (const PlayerHead& head : gameTables(coordinator).PlayerAppearances.Heads) {
    if (head.Breed == 1 && head.Sex == sex) heads.push_back(&head);
  }
  if (heads.empty()) return fail(errorf("the game content has no head of breed 1 and sex {}", sex));
  const PlayerHead& head = *heads[random.below(heads.size())];
  c.headMesh = head.Mesh;
  // The race comes from the chosen head, so mesh and body textures belong to the same look. The
  // mesh itself is kept in headMesh, and the word's Head field stays 0.
  c.appearance =
      packed(appearanceFields{.Race = head.Race, .Fatness = 1, .Breed = 1, .Sex = sex, .Side = 2, .Head = 0});
  c.stats = defaultCharacterStats(*coordinator.statTables, 1);
  // Needs the level, profession and stats set above, so it comes last.
  c.health = maximumHealth(*coordinator.statTables, c);
  return c;
}

}  // namespace

std::uint32_t pendingLaunch(browserVisitorList& visitors, const std::string& credential) {
  return visitors.lookup(credential);
}

result<std::shared_ptr<character>> completeBrowserLaunch(worldCoordinator& coordinator, std::uint32_t player,
                                                         const worldClient& client) {
  const std::string& credential = client.browserTokenHash;
  // Returns a null character without an error, which tells the caller that there is nothing to
  // complete.
  if (player == 0 || !coordinator.browserVisitors || credential.empty() ||
      coordinator.browserVisitors->lookup(credential) != player)
    return nullptr;
  if (!coordinator.db) return fail(databaseClosed());
  if (error err = checkGameBan(*coordinator.db, player, client.remoteAddress)) return fail(err);
  auto made = newVisitor(coordinator, player, credential);
  if (!made) return fail(made.error());
  auto visitor = std::make_shared<character>(std::move(*made));
  if (error err = saveVisitor(coordinator, *visitor, client.remoteAddress)) return fail(err);
  // Removed only after the save, so that a failed save can be tried again under the same
  // reservation.
  coordinator.browserVisitors->remove(credential);
  return visitor;
}

error saveVisitor(worldCoordinator& coordinator, character& visitor, std::string_view address) {
  if (!coordinator.identities) return error("world identities are not set");
  if (!coordinator.db) return databaseClosed();
  // Done once, outside the loop: a rejected name does not cost the visitor new items.
  if (error err = browserStartingItems(*coordinator.identities, gameTables(coordinator), visitor)) return err;
  std::string host = addressHost(address).value_or("");
  // An address that canonicalIP cannot read gives an empty text, and the host is then stored as it
  // was written.
  if (std::string ip = canonicalIP(host); !ip.empty()) host = std::move(ip);
  error last;
  for (int attempt = 0; attempt < visitorNameAttempts; ++attempt) {
    visitor.name = randomVisitorName(*coordinator.random);
    auto taken = playerNameTaken(*coordinator.db, visitor.name);
    if (!taken) return taken.error();
    // A name found taken uses up one of the 32 attempts, just as a unique conflict at the commit
    // does.
    if (*taken) continue;
    // Prepared anew in each round because the write contains the name just drawn.
    auto stored = std::make_shared<browserPlayerWrite>(
        prepareBrowserPlayerWrite(*coordinator.statTables, visitor, blob{}, blob{}));
    auto lastIP = std::make_shared<recordUpdate>("players", "last_ip", visitor.id, std::vector<sqlValue>{host});
    // The character, its last address and the use of the reserved id commit together or not at
    // all. The address update follows the write that inserts the players row it changes.
    databaseBatch batch({stored, lastIP, std::make_shared<playerIDReservationUse>(visitor.id)});
    last = commitWrite(coordinator, batch);
    if (!last) return {};
    if (!is(last, uniqueConstraintFailed())) return last;
  }
  // When the check found every drawn name taken, no commit was tried and last is empty, so a
  // separate error is returned; otherwise the last conflict is.
  return last ? last : error("no free visitor name was found");
}

}  // namespace qv
