/*
 * Turns a spoken line into a delivery for the players near the speaker. prepareVicinity checks the
 * text and the speaker, labels the line with its channel and collects the listeners in range from
 * the zone's state. prepareVicinityCommand stores the outcome in the command as a closure, which
 * then needs nothing more from the zone. A refused line is an empty preparation, not an error.
 */
#include "social/vicinity.hpp"

#include "protocol/bytes.hpp"
#include "world/zone_runtime.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

// A text of the metadata at `at`: advances past it, false when it runs past
// the end or holds a zero byte.
bool skipText(std::span<const std::uint8_t> m, std::size_t& at) {
  // The subtraction cannot wrap because the callers keep `at` at or below the size.
  if (m.size() - at < 2) return false;
  const std::size_t n = getU16(m, at);
  at += 2;
  if (m.size() - at < n) return false;
  const auto text = m.subspan(at, n);
  if (std::ranges::find(text, std::uint8_t{0}) != text.end()) return false;
  at += n;
  return true;
}

// A block that begins with `tag` and is `size` bytes long, then two texts.
bool skipBlock(std::span<const std::uint8_t> m, std::size_t& at, std::uint8_t tag, std::size_t size) {
  if (at >= m.size() || m[at] != tag) return true;  // the block is optional
  if (m.size() - at < size) return false;
  at += size;
  return skipText(m, at) && skipText(m, at);
}

constexpr std::array<std::string_view, 4> channels{"say", "whisper", "shout", "emote"};
constexpr std::array<float, 4> ranges{10, 1.5f, 60, 10};

}  // namespace

// Reads up to two optional blocks in fixed order, tag 0 of 13 bytes and then tag 1 of 3, each
// followed by two texts. Bytes left over refuse the metadata; empty metadata passes.
bool validChatMetadata(std::span<const std::uint8_t> metadata) {
  std::size_t at = 0;
  if (!skipBlock(metadata, at, 0, 13)) return false;
  if (!skipBlock(metadata, at, 1, 3)) return false;
  return at == metadata.size();
}

std::string_view vicinityChannel(std::uint32_t kind) { return kind < channels.size() ? channels[kind] : ""; }
float vicinityRange(std::uint32_t kind) { return kind < ranges.size() ? ranges[kind] : 0; }

result<std::shared_ptr<chatRuntime>> chat(server& zone) { return zone.chatService; }

result<vicinityPreparation> prepareVicinity(server& zone, const std::shared_ptr<worldClient>& client,
                                            std::uint32_t kind, std::string_view text,
                                            std::span<const std::uint8_t> metadata) {
  // One closing zero byte is dropped first, so a text of just that byte counts as empty and needs
  // metadata to go on.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (kind >= channels.size() || (text.empty() && metadata.empty()) || text.size() > vicinityTextLimit ||
      text.find('\0') != std::string_view::npos) {
    return vicinityPreparation{};
  }
  const auto speaker = zone.characters.find(client->id);
  // The stored client must be this very object, so a connection that was replaced under the same
  // id cannot speak.
  const auto current = zone.clients.find(client->id);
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
    const auto found = zone.characters.find(id);
    if (found == zone.characters.end() || found->second->playfield != from.playfield) continue;
    float d2 = 0;
    for (int i = 0; i < 3; ++i) {
      const float d = found->second->position[i] - from.position[i];
      d2 += d * d;
    }
    // Squared distances spare the root: a whisper reaches 1.5, so d2 may be at most 2.25. The
    // speaker, at distance 0, is a recipient too.
    if (d2 <= range * range) line.recipients.push_back(id);
  }
  return vicinityPreparation{*runtime, std::move(line)};
}

error prepareVicinityCommand(server& zone, zoneVicinity& command) {
  auto prepared = prepareVicinity(zone, command.client, command.kind, command.message, command.metadata);
  if (!prepared) return prepared.error();
  command.runtime = prepared->runtime;
  if (command.runtime && prepared->delivery) {
    // The closure holds its own reference to the runtime and moves the line out when called, so it
    // is good for one call.
    command.delivery = [runtime = command.runtime, line = std::move(*prepared->delivery)]() mutable {
      return requestVicinity(*runtime, std::move(line));
    };
  }
  return {};
}

// Until the chat task exists there is nobody to deliver to.
error requestVicinity(chatRuntime&, chatVicinity) { return {}; }

}  // namespace qv
