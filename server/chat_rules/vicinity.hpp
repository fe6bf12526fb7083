#pragma once
// Vicinity chat as the world side sees it: the form of a line's metadata, and
// the zone's preparation of a line (who hears it) before the chat task
// delivers it.
#include "chat/chat_messages.hpp"
#include "chat/chat_wire.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct zoneVicinity;

// The longest vicinity text, in bytes.
inline constexpr std::size_t vicinityTextLimit = 4096;

// The chat name and the range of a vicinity kind (0 say, 1 whisper, 2 shout,
// 3 emote).
std::string_view vicinityChannel(std::uint32_t kind);
float vicinityRange(std::uint32_t kind);

struct vicinityPreparation {
  std::shared_ptr<chatRuntime> runtime;
  std::optional<chatVicinity> delivery;  // none: nothing to deliver
};

// The zone's chat runtime (none while there is no chat task).
result<std::shared_ptr<chatRuntime>> chat(server& zone);

// Picks the listeners of `client`'s line on the zone task: every ready client
// of the speaker's playfield within the kind's range. No delivery for a kind
// above 3, an empty line, a text over the limit or with a zero byte (one
// trailing zero is dropped first), or a speaker that is not the zone's ready
// current client.
result<vicinityPreparation> prepareVicinity(server& zone, const std::shared_ptr<worldClient>& client,
                                            std::uint32_t kind, std::string_view text,
                                            std::span<const std::uint8_t> metadata);

// The zone command's step: prepares the line and leaves the hand-over to the
// chat task in the command.
error prepareVicinityCommand(server& zone, zoneVicinity& command);

// Hands a prepared line to the chat task and waits for its answer.
error requestVicinity(chatRuntime& runtime, chatVicinity line);

}  // namespace qv
