#pragma once
// The chat task. All chat state lives on one executor task; connections,
// zones, the browser gateway and the console send it `chatCommand` values
// through the `chatRuntime` handle and never touch the state. In front of the
// executor sits an unbounded first-in first-out mailbox, so a sender never
// waits for the commands queued before its own: handing one over costs one
// short lock, however many are queued.
//
// A request carries a reply slot and is waited for; a publication carries
// none, nobody waits for it, and its failure is only logged ("Chat
// publication: %v"). Once the runtime stops, nothing new is taken (requests
// answer the closed-connection error, publications are dropped), and what was
// taken before still runs before `done` closes.
#include "database/database_writer.hpp"
#include "database/sql.hpp"
#include "task/error.hpp"
#include "task/mailbox.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"
#include "world/world_runtime.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv {

struct chatState;

// One operation on the chat state, run on the chat task.
class chatCommand {
 public:
  virtual ~chatCommand() = default;
  virtual error execute(chatState& state) = 0;
};

class chatRuntime {
 public:
  // Starts the executor over `state`.
  explicit chatRuntime(std::unique_ptr<chatState> state);
  chatRuntime(const chatRuntime&) = delete;
  chatRuntime& operator=(const chatRuntime&) = delete;
  // Stops the runtime if nobody did.
  ~chatRuntime();

  // Hands a request over and answers the slot that receives its error; the
  // closed-connection error once the runtime stops. Every request taken is
  // answered before `done` closes (with the closed-connection error when the
  // stop came first), so waiting on the slot always ends.
  result<reply<error>> submit(std::shared_ptr<chatCommand> command);
  // Hands a request over and waits for its error, blocking the thread.
  error call(std::shared_ptr<chatCommand> command);
  // Hands a publication over; dropped without a word once the runtime stops.
  void publish(std::shared_ptr<chatCommand> command);

  // Stops taking commands, lets the executor run what it took and waits for
  // it. Idempotent.
  void stop();
  const qv::signal& stopping() const { return stopping_; }
  const qv::signal& done() const { return done_; }

 private:
  struct request {
    std::shared_ptr<chatCommand> command;  // none: the stop's mark
    std::optional<reply<error>> done;      // none: a publication
  };
  void run();

  std::unique_ptr<chatState> state_;
  mailbox<request> inbox_;
  qv::signal stopping_;
  qv::signal done_;
  std::jthread executor_;  // last: it starts once everything above exists
};

// Creates the chat state over `persons` (a person per player character),
// loads every buddy list from the `buddies` table and starts the runtime;
// the buddy query's error otherwise. Without a database no lists are loaded.
result<std::shared_ptr<chatRuntime>> newChatRuntime(const std::shared_ptr<database>& db, const databaseWriter& writer,
                                                    std::map<std::uint32_t, chatPerson> persons);

// What the zones announce, as publications.
// The player's name, credential and whether it has a world client; a client
// that no longer fits the presence is disconnected.
void publishChatPresence(chatRuntime& runtime, std::uint32_t player, std::string name, std::string credential,
                         bool online);
// System lines for the player: shown at once when it has a chat client,
// otherwise kept for its next chat login.
void publishChatSystemMessages(chatRuntime& runtime, std::uint32_t player, std::vector<std::string> texts);

// Whether a chat client is registered for `player` (the browser gateway
// asks). Blocks; the closed-connection error once the runtime stopped.
result<bool> chatConnected(chatRuntime& runtime, std::uint32_t player);

}  // namespace qv
