/*
 * Answers two client requests: one for information about a character and one to perform a social
 * action. Both handlers treat a wrong message length as an error but drop other unsuitable content
 * silently, and both look up the acting player before they use the zone's state. Information goes
 * to the asking client alone, while an accepted social action is also broadcast to the playfield.
 */
#include "protocol/message_types.hpp"
#include "session/character_info.hpp"

#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "stats/stats.hpp"
#include "team_rules/team_packets.hpp"
#include "world/acting_player.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::size_t characterInfoLength = 36;
constexpr std::size_t socialActionLength = 28;
// Accepted action numbers run from 1 to this value.
constexpr std::uint32_t lastSocialAction = 63;
constexpr std::uint32_t socialShown = 1;
constexpr std::uint32_t socialRefused = 2;

const error& invalidInfoLength() {
  static const error e("invalid character info request length");
  return e;
}
const error& invalidSocialLength() {
  static const error e("invalid social action length");
  return e;
}

// The client is the zone's current client of its character.
character* zoneCharacter(server& zone, std::uint32_t id) {
  const auto it = zone.characters.find(id);
  return it == zone.characters.end() ? nullptr : it->second.get();
}

// Whether the client may be told about `c`: a living, uncorpsed NPC it
// sees, or its own character or a seen player whose client is in the game.
bool inspectable(const server& zone, const worldClient& client, const character& c) {
  if (c.npc) return client.npcs.contains(c.id) && !c.corpse;
  if (c.id != client.id && !client.players.contains(c.id)) return false;
  const auto theirs = zone.clients.find(c.id);
  return theirs != zone.clients.end() && theirs->second && theirs->second->ready && !theirs->second->loading;
}

}  // namespace

std::vector<std::uint8_t> characterInfoPacket(const server& zone, const character& c) {
  const statContent& t = *zone.statTables;
  // An unset profession is shown as 1.
  const std::uint8_t profession = static_cast<std::uint8_t>(std::max<std::uint16_t>(c.profession, 1));
  // The fixed fields add up to 52 bytes, and the title is the only part that varies.
  packetWriter w(52 + c.title.size());
  w.u8(0);
  w.u8(c.npc ? 255 : profession);
  w.u8(1);
  w.u8(c.npc ? 1 : static_cast<std::uint8_t>(titleLevel(c.level)));
  // Bits 7 and 8 of the appearance word, directly below the side: 0x0500 gives 2.
  w.u8(static_cast<std::uint8_t>((c.appearance >> 7) & 3));
  w.u8(c.npc ? 0 : profession);
  w.u32(0);
  w.u16(0);
  w.u32(c.health);
  w.u32(maximumHealth(t, c));
  if (c.npc) {
    // An NPC has no such display values here, so four constants keep the message layout the same
    // for both kinds.
    for (std::uint32_t v : {3u, 30u, 3u, 30u}) w.u32(v);
  } else {
    const auto display = teamResourceStats(zone, c);
    for (std::size_t i = 0; i < 4; ++i) w.u32(display[i].second);
  }
  w.u32(0);
  w.u32(0);
  w.u32(0);
  // The title has a 16-bit length in front and no terminating zero.
  w.u16(static_cast<std::uint16_t>(c.title.size()));
  w.bytes({reinterpret_cast<const std::uint8_t*>(c.title.data()), c.title.size()});
  w.u16(0);
  return messagePacket(characterInfoMessage, characterIdentity, c.id, w.written());
}

error handleCharacterInfo(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message) {
  if (message.size() != characterInfoLength) return invalidInfoLength();
  // The message type is at offset 0, the action at 16 and the kind of the character asked about at
  // 20. Its id follows at 24, and the eight bytes after that must be zero.
  if (getU32(message, 0) != characterActionMessage || getU32(message, 16) != characterInfoAction ||
      getU32(message, 20) != characterIdentity ||
      std::ranges::any_of(message.subspan(28), [](std::uint8_t b) { return b != 0; })) {
    return {};
  }
  const auto own = actingPlayer(zone, client, requiredState::layout | requiredState::ready);
  if (!own) return {};
  // The sender named in the message must be the client's own character, so a client cannot ask in
  // another's name.
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id) return {};
  character* inspected = zoneCharacter(zone, getU32(message, 24));
  // Seen lists alone do not decide: the character must also be in the same playfield at this
  // moment.
  if (!inspected || inspected->playfield != own->playfield) return {};
  if (!inspectable(zone, *client, *inspected)) return {};
  if (inspected->id != client->id) {
    // The packet carries the full maximum health, bonuses included. This notes for the client how
    // much of that figure is the other character's direct health bonus.
    client->absorbedBonuses[inspected->id].health = directHealthBonus(*zone.statTables, *inspected);
  }
  return send(*client, characterInfoPacket(zone, *inspected), zone.clock->wallNow());
}

error handleSocialAction(server& zone, const std::shared_ptr<worldClient>& client,
                         std::span<const std::uint8_t> message) {
  if (message.size() != socialActionLength) return invalidSocialLength();
  const std::uint32_t number = getU32(message, 24);
  // The sender must be the client's own character and the action number within 1 to 63; 0 and 64
  // are both ignored.
  if (!client->target || getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id ||
      getU32(message, 12) != 1 || getU32(message, 16) != 0 || number < 1 || number > lastSocialAction) {
    return {};
  }
  // Asks for less than the information request does, so that a client still loading reaches the
  // test below and gets a refusal instead of silence.
  const auto c = actingPlayer(zone, client, requiredState::current);
  if (!c) return {};
  const bool swimming = c->movement && c->movement->components[0] == modeSwim;
  // A dead, swimming, loading or unready character is refused.
  const bool free = client->ready && !client->loading && c->health != 0 && !swimming;
  std::array<std::uint8_t, 12> body{};
  putU32(body, 0, free ? socialShown : socialRefused);
  // The value at offset 20 is returned unchanged next to the status and the action number.
  putU32(body, 4, getU32(message, 20));
  putU32(body, 8, number);
  const auto answer = messagePacket(socialActionMessage, characterIdentity, client->id, body);
  // A refusal is not broadcast; only the sender learns of it.
  if (free) broadcast(zone, c->playfield, client->id, answer);
  return send(*client, answer, zone.clock->wallNow());
}

}  // namespace qv
