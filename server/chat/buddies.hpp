#pragma once
// Buddy lists on the chat task: the buddy packets 40 and 41 and the chat
// command packet 120 with the "/cc" commands "addbuddy" and "rembuddy". A
// list changes in memory only after its table write has committed.
#include "chat/chat_client.hpp"
#include "chat/chat_wire.hpp"
#include "database/database_writer.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv {

struct chatState;

// The most metadata bytes a buddy packet may store.
inline constexpr std::size_t buddyMetadataLimit = 65525;

// The rows of one list change: each target removed, or added or updated with `metadata`.
class buddyWrite final : public databaseWrite {
 public:
  error persist(transaction& tx) override;
  std::uint32_t player = 0;
  std::vector<std::uint32_t> targets;
  std::vector<std::uint8_t> metadata;
  bool remove = false;
};

// Runs the change and sends its reply, if any; a failed send is returned.
error handleChatBuddy(chatState& state, const std::shared_ptr<chatClient>& client, std::uint16_t type,
                      std::span<const std::uint8_t> body);

// The change of a buddy packet or chat command: the reply packets, or the
// error that ends the connection.
result<chatBytes> changeBuddies(chatState& state, const std::shared_ptr<chatClient>& client, std::uint16_t type,
                                std::span<const std::uint8_t> body);

}  // namespace qv
