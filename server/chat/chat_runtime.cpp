#include "chat/chat_runtime.hpp"

namespace qv {

result<std::shared_ptr<chatRuntime>> newChatRuntime(const std::shared_ptr<database>&, const databaseWriter&,
                                                    std::map<std::uint32_t, chatPerson>) {
  // stand-in: replaced by the chat server's task
  return std::shared_ptr<chatRuntime>();
}

}  // namespace qv
