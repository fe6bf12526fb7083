/*
 * Opens, lists, changes and closes a player's bank. Both ways in, the terminal and the remote
 * item, check their own conditions, answer the use and then meet in `openBank`, which stores a
 * session on the client with the place where the character stands. Each later action first asks
 * `bankAvailable`, which ends the session once the character is too far from that place. Changes
 * are made on a copy of the inventory and saved before the client is told.
 */
#include "item_rules/bank.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "database/mission_rows.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/sessions.hpp"
#include "item_rules/use_message.hpp"
#include "items/item_templates.hpp"
#include "movement/player_movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/packet_reader.hpp"
#include "stats/stats.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::size_t bankCloseLength = 36;
constexpr std::uint32_t bankPageCode = 105;
constexpr std::uint32_t remoteBankQuality = 100;
constexpr std::uint32_t remoteBankProfession = 8;
constexpr std::uint32_t remoteBankSkill = 162;
constexpr std::int32_t remoteBankSkillNeeded = 300;
constexpr std::uint32_t bankListUnit = 1009;
constexpr float bankReachSquared = 25;

// Null when the character is not in the zone. The zone keeps ownership, so the pointer is for use
// within the current call.
character* bankCharacter(server& zone, const worldClient& client) {
  auto found = zone.characters.find(client.id);
  return found == zone.characters.end() ? nullptr : found->second.get();
}

// Within 5 m (squared, single precision) of `at` on the same playfield,
// where the character stands now.
bool withinBankReach(const server& zone, const character& c, std::uint32_t playfield, const vec3& at) {
  if (c.playfield != playfield) return false;
  const vec3 here = currentPosition(zone, c, zone.clock->wallNow());
  const float dx = here[0] - at[0], dy = here[1] - at[1], dz = here[2] - at[2];
  return dx * dx + dy * dy + dz * dz <= bankReachSquared;
}

// True for both sides of a fight: the character has a target of its own, or somebody in the zone's
// fight list is fighting it.
bool inCombat(const server& zone, const character& c) {
  if (c.fighting != 0) return true;
  return std::ranges::any_of(zone.fighting, [&](const auto& f) { return f.second && f.second->fighting == c.id; });
}

}  // namespace

// Builds a head of 16 bytes (8 zero bytes, the character and the size word) and then eight words,
// 32 bytes, per item. A character without an inventory gets the list of an empty bank.
std::vector<std::uint8_t> bankInventoryPacket(const server& zone, const character& c) {
  const gameContent& content = gameTables(zone);
  static const std::vector<ownedItem> none;
  const std::vector<ownedItem>& bank = c.inventory ? c.inventory->Bank : none;
  packetWriter w(16 + 32 * bank.size());
  w.zeros(8);
  w.u32(c.id);
  // One unit more than there are items: an empty bank gives 1009 and two items give 3027.
  w.u32(static_cast<std::uint32_t>((bank.size() + 1) * bankListUnit));
  for (const ownedItem& item : bank) {
    const bool kindTwo = isPortableContainer(content, item.Type, item.Template) ||
                         (item.Type == missionKeyIdentity && item.Template == missionKeyTemplate);
    const auto [low, high] = templateIDs(content, item);
    // Two values share the word: the upper half is 2 for backpacks and the mission key, else 3,
    // and the lower half is the count. An ordinary stack of 5 gives 3 * 65536 + 5 = 196613.
    const std::uint32_t counted = (kindTwo ? 2u : 3u) * 65536u + item.Count;
    for (std::uint32_t word : {item.Slot, counted, item.Type, item.ID, low, high, item.Quality, 0u}) w.u32(word);
  }
  return messagePacket(bankListMessage, characterIdentity, c.id, w.written());
}

// More than a test: when the character is gone or out of reach it also ends the session, so
// walking back doesn't open the bank again.
bool bankAvailable(server& zone, worldClient& client) {
  if (!client.bank) return false;
  const character* c = bankCharacter(zone, client);
  if (c && withinBankReach(zone, *c, client.bank->playfield, client.bank->position)) return true;
  client.bank.reset();
  return false;
}

error openBank(server& zone, worldClient& client) {
  if (client.trade) return {};
  // The shop must be ended before the bank opens; if that fails, the bank stays shut and the error
  // goes to the caller.
  if (client.shop)
    if (error err = abortShop(zone, client)) return err;
  const character* c = bankCharacter(zone, client);
  if (!c) return {};
  // Reach is measured from the character's place now, not from the terminal. Someone who opens the
  // bank 4 m from a terminal can walk 5 m further away and still use it at 9 m.
  client.bank = box<bankSession>::of(
      bankSession{.playfield = c->playfield, .position = currentPosition(zone, *c, zone.clock->wallNow())});
  return send(client, bankInventoryPacket(zone, *c), zone.clock->wallNow());
}

// Only a wrong length is an error. A message that fails the checks on state, words or sequence is
// dropped without a reply, while one that passes them is answered even when the terminal is
// refused.
error handleBankUse(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() != useMessageLength) return error("invalid bank use length");
  if (!client->target) return {};
  const auto c = actingPlayer(zone, client);
  if (!c || !useWordsHold(*client, message, false) || useKind(message) != plainItemIdentity) return {};
  if (!takeUseSequence(*client, message)) return {};
  const auto& banks = gameTables(zone).Banks;
  const auto terminal = banks.find(useTarget(message));
  // The terminal must be known before its place is read, so the order of these tests matters.
  const bool accepted = terminal != banks.end() &&
                        withinBankReach(zone, *c, terminal->second.Playfield, terminal->second.Position) &&
                        !client->equipment && !client->trade;
  // The reply goes out before the bank list, and a failed send leaves the bank closed.
  if (error err = sendUseReply(zone, *client, message, accepted)) return err;
  return accepted ? openBank(zone, *client) : error{};
}

error useRemoteBank(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem& item,
                    std::span<const std::uint8_t> message) {
  const character* c = bankCharacter(zone, *client);
  // `c` is tested first because the later terms read it. Everything but the skill is decided here;
  // an item that is not the remote bank item fails and is still answered, with a refusal.
  bool accepted = c && item.Type == weaponIdentity && item.Template == remoteBankTemplate &&
                  item.Quality == remoteBankQuality && c->profession == remoteBankProfession &&
                  titleLevel(c->level) > 3 && !inCombat(zone, *c);
  // The skill is worked out only when the other conditions hold, which also ensures that there is
  // a character. A skill without a trained value enters as 0, and the effective value, not the
  // trained one, must reach 300.
  if (accepted) {
    const statContent& t = *zone.statTables;
    const std::uint16_t trained = trainedValue(baseStats(t, *c), remoteBankSkill).value_or(0);
    accepted =
        effectiveSkill(t, *c, remoteBankSkill, trained, skillWeights(t, remoteBankSkill)) >= remoteBankSkillNeeded;
  }
  if (error err = sendUseReply(zone, *client, message, accepted)) return err;
  return accepted ? openBank(zone, *client) : error{};
}

error handleBankClose(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() != bankCloseLength) return error("invalid bank close length");
  if (!meets(zone, client, requiredState::layout | requiredState::ready)) return {};
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id ||
      getU32(message, 16) != bankCloseAction)
    return {};
  // The four words at 20, 24, 28 and 32 must be zero; otherwise the message is ignored and the
  // session stays open.
  for (std::size_t at = 20; at < bankCloseLength; at += 4)
    if (getU32(message, at) != 0) return {};
  client->bank.reset();
  return {};
}

// Deletes bank items and passes stack requests on to `changeStack`. Once the bank is no longer
// available, every action is answered with the close message, so that the client shuts its window.
error handleBankAction(server& zone, const std::shared_ptr<worldClient>& client,
                       std::span<const std::uint8_t> message) {
  if (!client->target) return {};
  const wallTime now = zone.clock->wallNow();
  if (!bankAvailable(zone, *client)) {
    client->bank.reset();
    return send(*client, bankClosedPacket(client->id), now);
  }
  character* c = bankCharacter(zone, *client);
  if (!c) return {};
  // Gives the character an empty inventory if it has none, so the references below have something
  // to refer to; the slot is then simply not found.
  if (!c->inventory) c->inventory = box<playerInventory>::of();
  const std::uint32_t action = getU32(message, 16);
  const std::uint32_t slot = getU32(message, 24);
  const std::vector<ownedItem>& bank = c->inventory->Bank;
  const auto at = std::ranges::find(bank, slot, &ownedItem::Slot);
  // An unusable split gets the page sent again, so that the client shows the stored state; other
  // actions are ignored.
  if (client->equipment || at == bank.end()) {
    return action == splitStackAction ? syncStackPage(zone, client, bankPageCode, 0) : error{};
  }
  const std::size_t index = static_cast<std::size_t>(at - bank.begin());
  if (action == splitStackAction || action == joinStackAction) return changeStack(zone, client, message, index);
  if (action != emptySlotAction) return {};
  const gameContent& content = gameTables(zone);
  // Copied because it is still needed after the save, for the open windows and the deletion
  // message.
  const ownedItem item = *at;
  if (!acceptsDeleteTemplates(content, item, getU32(message, 28), getU32(message, 32))) return {};
  playerInventory next = *c->inventory;
  next.Bank.erase(next.Bank.begin() + static_cast<std::ptrdiff_t>(index));
  std::vector<ownedItem> deleted{item};
  // A deleted backpack takes its contents along: they join the deleted items after the backpack
  // itself, and their entry in `Containers` goes too, since nothing would lead to it any more.
  if (isPortableContainer(content, item.Type, item.Template)) {
    if (auto contents = next.Containers.find(item.ID); contents != next.Containers.end()) {
      deleted.insert(deleted.end(), contents->second.begin(), contents->second.end());
      next.Containers.erase(contents);
    }
  }
  if (error err = saveInventory(zone, *c, std::move(next))) return err;
  // Drops the window handles of the deleted backpack. This waits for the save, so a failed
  // deletion leaves its windows usable.
  std::erase_if(client->backpacks, [&](const auto& h) { return h.second && h.second->id == item.ID; });
  return sendItemDeletion(zone, *client, message, deleted);
}

// Ends the session without a message to the client; the next bank action is then answered as
// closed.
void endBankSession(worldClient& client) { client.bank.reset(); }

}  // namespace qv
