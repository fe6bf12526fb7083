/*
 * Prepares a vicinity line on the zone side and hands it to the chat task. prepareVicinity checks
 * the line and the speaker and collects the listeners; a refused line gives an empty preparation,
 * not an error. prepareVicinityCommand then stores the hand-over as a closure, so the zone's maps
 * are read only during preparation.
 */
#include "chat_rules/vicinity.hpp"

#include "chat/chat_runtime.hpp"

#include "protocol/bytes.hpp"
#include "world/zone_runtime.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

// Both tables are indexed by kind, so they must keep the same order and length.
constexpr std::array<std::string_view, 4> channels{"say", "whisper", "shout", "emote"};
constexpr std::array<float, 4> ranges{10, 1.5f, 60, 10};

}  // namespace

std::string_view vicinityChannel(std::uint32_t kind) { return kind < channels.size() ? channels[kind] : ""; }
float vicinityRange(std::uint32_t kind) { return kind < ranges.size() ? ranges[kind] : 0; }

result<std::shared_ptr<chatRuntime>> chat(server& zone) { return zone.chatService; }

result<vicinityPreparation> prepareVicinity(server& zone, const std::shared_ptr<worldClient>& client,
                                            std::uint32_t kind, std::string_view text,
                                            std::span<const std::uint8_t> metadata) {
  // This comes before the checks, so a lone zero byte counts as empty text, which passes only with
  // metadata. With two trailing zeros one remains, and the line is refused.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (kind >= channels.size() || (text.empty() && metadata.empty()) || text.size() > vicinityTextLimit ||
      text.find('\0') != std::string_view::npos) {
    return vicinityPreparation{};
  }
  const auto speaker = zone.characters.find(client->id);
  const auto current = zone.clients.find(client->id);
  // The pointer is compared as well as the id, so a connection that the zone has since replaced
  // under the same id cannot speak.
  if (speaker == zone.characters.end() || current == zone.clients.end() || current->second != client ||
      !client->ready) {
    return vicinityPreparation{};
  }
  auto runtime = chat(zone);
  if (!runtime) return fail(runtime.error());
  const character& from = *speaker->second;
  const float range = vicinityRange(kind);
  chatVicinity line;
  line.entry.Channel = std::string(vicinityChannel(kind));
  line.entry.SenderID = from.id;
  line.entry.Sender = from.name;
  line.entry.Playfield = from.playfield;
  line.entry.Message = std::string(text);
  line.kind = kind;
  line.metadata.assign(metadata.begin(), metadata.end());
  for (const auto& [id, listener] : zone.clients) {
    if (!listener->ready) continue;
    // A ready client whose character is not in the zone hears nothing.
    const auto found = zone.characters.find(id);
    if (found == zone.characters.end() || found->second->playfield != from.playfield) continue;
    float d2 = 0;
    for (int i = 0; i < 3; ++i) {
      const float d = found->second->position[i] - from.position[i];
      d2 += d * d;
    }
    // Squares are compared to avoid a square root, and the edge counts as inside: for a say,
    // offsets of 6 and 8 give 36 + 64 = 100, which is heard. The speaker, at distance 0, is a
    // recipient too.
    if (d2 <= range * range) line.recipients.push_back(id);
  }
  return vicinityPreparation{*runtime, std::move(line)};
}

error prepareVicinityCommand(server& zone, zoneVicinity& command) {
  auto prepared = prepareVicinity(zone, command.client, command.kind, command.message, command.metadata);
  if (!prepared) return prepared.error();
  command.runtime = prepared->runtime;
  if (command.runtime && prepared->delivery) {
    // The closure owns the runtime pointer and the line, so it does not depend on the preparation.
    // Running it moves the line out, so it can deliver only once.
    command.delivery = [runtime = command.runtime, line = std::move(*prepared->delivery)]() mutable {
      return requestVicinity(*runtime, std::move(line));
    };
  }
  return {};
}

error requestVicinity(chatRuntime& runtime, chatVicinity line) {
  return runtime.call(std::make_shared<chatVicinity>(std::move(line)));
}

}  // namespace qv
