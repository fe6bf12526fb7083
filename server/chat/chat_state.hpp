#pragma once
// The chat task's state and the commands that keep it: presence from the
// zones, the login of a connection, every later packet of it, and its end.
// Everything here runs on the chat task alone (chat/chat_runtime.hpp).
#include "chat/chat_client.hpp"
#include "chat/chat_runtime.hpp"
#include "chat/chat_wire.hpp"
#include "database/database_writer.hpp"
#include "database/sql.hpp"
#include "task/address_budget.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/world_runtime.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct chatState {
  std::shared_ptr<database> db;  // reads: history, bans, the login's address
  databaseWriter writer;         // every chat write
  std::map<std::uint32_t, chatPerson> people;
  // Who lists each player as a buddy: the owners of the lists that hold it.
  // listBuddy and unlistBuddy keep it with the lists, so that a deletion
  // visits the lists that name the deleted and no other.
  std::map<std::uint32_t, std::set<std::uint32_t>> listers;
  // the client registered for each character; its person exists
  std::map<std::uint32_t, std::shared_ptr<chatClient>> clients;
  const qv::clock* clock = &systemClock();  // the time of history lines
  // Each sender's pace on the Global channel, made at the first Global line.
  std::shared_ptr<addressBudget> globalLines;
};

// The errors of the login and of later packets (compared by identity).
const error& chatNotAuthenticated();    // "chat requires an authenticated world character"
const error& chatCredentialReplaced();  // "browser credential was replaced"
const error& chatSessionEnded();        // "chat world session ended"

// Whether two names are equal under Unicode simple case folding; bytes that
// are not UTF-8 compare as they are.
bool sameChatName(std::string_view a, std::string_view b);

// The login of `client` as character `claimed`: the checks, the registration
// (replacing an older client of the character, which is disconnected) and
// the login batch in one hand-over, then the pending lines and the notices
// to those who list the player as a buddy.
error initializeChat(chatState& state, const std::shared_ptr<chatClient>& client, std::uint32_t claimed);

// One later packet of a logged-in client: the session's check, then the
// packet's handling.
error handlePacket(chatState& state, const std::shared_ptr<chatClient>& client, std::uint16_t type,
                   std::span<const std::uint8_t> body);

// Puts the client in the Team channel of `team` (0: none) and answers the
// packets that tell it so: leaving the channel it was in, then joining the
// new one, nothing when it stays. The one place that sets `teamID`: the login
// (whose batch carries the join itself) and team changes.
chatBytes moveChatTeam(chatClient& client, std::uint32_t team);

// The one way to change a buddy list: `owner` (a person) lists `buddy` with
// `metadata`, or lists it no more (whether it did).
void listBuddy(chatState& state, chatPerson& owner, std::uint32_t buddy, std::vector<std::uint8_t> metadata);
bool unlistBuddy(chatState& state, chatPerson& owner, std::uint32_t buddy);
// `listers` made again from every person's list (the lists loaded at a start).
void indexBuddyLists(chatState& state);

// The person's buddy list as packets 20 and 40 per buddy, in id order.
chatBytes buddyList(const chatState& state, const chatPerson& person);

// For every registered client whose person lists `player`: one packet 40
// with `connected` and that watcher's metadata.
std::vector<std::pair<std::shared_ptr<chatClient>, chatBytes>> buddyPresence(const chatState& state,
                                                                             std::uint32_t player, bool connected);

// The commands of presence and connections.
class chatWorldPresence final : public chatCommand {
 public:
  chatWorldPresence(std::uint32_t p, std::string n, std::string c, bool o)
      : player(p), name(std::move(n)), credential(std::move(c)), online(o) {}
  error execute(chatState& state) override;
  std::uint32_t player;
  std::string name;
  std::string credential;
  bool online;
};

class chatJoin final : public chatCommand {
 public:
  chatJoin(std::shared_ptr<chatClient> c, std::uint32_t p) : client(std::move(c)), player(p) {}
  error execute(chatState& state) override { return initializeChat(state, client, player); }
  std::shared_ptr<chatClient> client;
  std::uint32_t player;
};

class chatInput final : public chatCommand {
 public:
  chatInput(std::shared_ptr<chatClient> c, std::uint16_t k, std::vector<std::uint8_t> b)
      : client(std::move(c)), kind(k), body(std::move(b)) {}
  error execute(chatState& state) override { return handlePacket(state, client, kind, body); }
  std::shared_ptr<chatClient> client;
  std::uint16_t kind;
  std::vector<std::uint8_t> body;
};

class chatLeave final : public chatCommand {
 public:
  explicit chatLeave(std::shared_ptr<chatClient> c) : client(std::move(c)) {}
  error execute(chatState& state) override;
  std::shared_ptr<chatClient> client;
};

class chatConnectionQuery final : public chatCommand {
 public:
  explicit chatConnectionQuery(std::uint32_t p) : player(p) {}
  error execute(chatState& state) override;
  std::uint32_t player;
  bool connected = false;  // the answer, read after the reply
};

class chatSystemMessages final : public chatCommand {
 public:
  chatSystemMessages(std::uint32_t p, std::vector<std::string> m) : player(p), messages(std::move(m)) {}
  error execute(chatState& state) override;
  std::uint32_t player;
  std::vector<std::string> messages;
};

// The lines of the player's chat history to replay at login, oldest first,
// and the error of the read (the lines read so far still count).
std::pair<std::vector<chatBytes>, error> chatHistoryPackets(chatState& state, std::uint32_t player);

}  // namespace qv
