#pragma once
// The chat task the world directory starts with the world.
#include "task/error.hpp"
#include "world/world_runtime.hpp"

#include <cstdint>
#include <map>
#include <memory>

namespace qv {

// Starts the chat task over the persons; none while there is no chat server.
result<std::shared_ptr<chatRuntime>> newChatRuntime(const std::shared_ptr<database>& db, const databaseWriter& writer,
                                                    std::map<std::uint32_t, chatPerson> persons);

}  // namespace qv
