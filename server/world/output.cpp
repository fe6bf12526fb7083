#include "world/output.hpp"

#include "net/client_output.hpp"
#include "protocol/bytes.hpp"
#include "protocol/later_layout.hpp"
#include "protocol/message_packet.hpp"
#include "world/combat_outbox.hpp"
#include "world/follow_packets.hpp"
#include "task/log.hpp"

#include <array>
#include <optional>

namespace qv {

namespace {

// Ends the attack of the identified character on the receiver's screen.
constexpr std::uint32_t stopAttackMessage = 0x4A41203E;

bool gameMessage(std::span<const std::uint8_t> packet) {
  return packet.size() >= 4 && getU16(packet, 2) == gameMessagePacketType;
}

bool sees(const worldClient& client, std::uint32_t id) {
  return id == client.id || client.players.contains(id) || client.npcs.contains(id);
}

}  // namespace

error send(worldClient& client, std::span<const std::uint8_t> packet, wallTime now) {
  if (!client.target || !gameMessage(packet)) return sendEncoded(client, packet);
  auto translated = targetPacket(packet, now);
  if (!translated) return translated.error();
  return sendEncoded(client, *translated);
}

error sendEncoded(worldClient& client, std::span<const std::uint8_t> packet) {
  if (!client.conn) return closedConnection();
  return client.output->enqueueStamped(*client.conn, packet, client.id);
}

void disconnect(worldClient& client) {
  if (client.conn) client.output->disconnect(*client.conn);
}

void broadcast(server& zone, std::uint32_t playfield, std::uint32_t excluded, std::span<const std::uint8_t> packet) {
  const wallTime now = zone.clock->wallNow();
  const packetTranslation translate = [now](std::span<const std::uint8_t> p) { return targetPacket(p, now); };
  broadcast(zone, playfield, excluded, packet, translate);
}

void broadcast(server& zone, std::uint32_t playfield, std::uint32_t excluded, std::span<const std::uint8_t> packet,
               const packetTranslation& translate) {
  if (packet.size() < identityInstanceOffset + 4) {
    logf("World broadcast: message of {} bytes is too short", packet.size());
    return;
  }
  const std::uint32_t messageType = getU32(packet, messageTypeOffset);
  const std::uint32_t identityType = getU32(packet, identityTypeOffset);
  const std::uint32_t instance = getU32(packet, identityInstanceOffset);
  const bool aboutCharacter = identityType == characterIdentity;
  const wallTime now = zone.clock->wallNow();
  // Made on the first later-layout receiver and shared by the others.
  std::optional<result<std::vector<std::uint8_t>>> translated;

  for (auto& [key, client] : zone.clients) {
    if (key == excluded || !client || !client->ready) continue;
    const auto ch = zone.characters.find(key);
    if (ch == zone.characters.end() || !ch->second || ch->second->playfield != playfield) continue;
    if (aboutCharacter && !sees(*client, instance)) continue;  // nobody hears of a character they do not see

    if (messageType == removalMessage && aboutCharacter && client->players.contains(instance)) {
      for (const auto& p : forgetPlayer(zone, *client, instance)) {
        if (error err = send(*client, p, now)) {
          logf("World broadcast: {}", err);
          client->ready = false;
          disconnect(*client);
          break;
        }
      }
      continue;
    }
    if (aboutCharacter && (messageType == characterMessage || messageType == removalMessage)) {
      client->absorbedBonuses.erase(instance);
    }
    error err;
    if (client->target) {
      if (!translated) translated = translate(packet);
      err = *translated ? sendEncoded(*client, **translated) : translated->error();
    } else {
      err = sendEncoded(*client, packet);
    }
    if (err) {
      logf("World broadcast: {}", err);
      client->ready = false;
      disconnect(*client);
    }
  }
}

std::vector<std::vector<std::uint8_t>> forgetPlayer(server& zone, worldClient& client, std::uint32_t player) {
  std::vector<std::vector<std::uint8_t>> out;
  const auto add = [&](std::vector<std::uint8_t> message) {
    if (!message.empty()) out.push_back(std::move(message));
  };
  // The client would otherwise keep showing attacks on, and follows of, a
  // character it no longer has.
  static constexpr std::array<std::uint8_t, 4> attackEnded{0, 0, 0, 1};
  for (const auto& [id, attacker] : zone.fighting) {
    if (attacker && attacker->fighting == player && knows(client, *attacker)) {
      add(messagePacket(stopAttackMessage, characterIdentity, attacker->id, attackEnded));
    }
  }
  for (const auto& [id, other] : zone.clients) {
    if (!other) continue;
    auto follower = zone.characters.find(other->id);
    if (follower == zone.characters.end() || !follower->second) continue;
    const character& f = *follower->second;
    if (f.followTarget == player && knows(client, f)) add(playerFollowPacket(f.id, 0));
  }
  for (std::uint32_t npcID : client.npcs) {
    auto pet = zone.characters.find(npcID);
    if (pet != zone.characters.end() && pet->second && pet->second->pet && pet->second->followTarget == player) {
      add(petFollowPacket(*pet->second, 0));
    }
  }
  client.players.erase(player);
  client.absorbedBonuses.erase(player);
  add(messagePacket(removalMessage, characterIdentity, player));
  return out;
}

}  // namespace qv
