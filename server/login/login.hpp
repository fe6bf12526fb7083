#pragma once
// The login port's conversation with the game client: the login seed, the
// character list (proved by credentials, or a new default character) and the
// selection that tells the client where the world server is and admits it
// there once.
#include "database/password_hasher.hpp"
#include "database/sql.hpp"
#include "database/users.hpp"
#include "task/clock.hpp"
#include "task/reply.hpp"
#include "world/login_admissions.hpp"
#include "net/conn.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The login seed handed to every client: 32 lower-case hexadecimal digits,
// the same for every conversation.
inline constexpr std::string_view defaultLoginSeed = "6a0f3c9e51d7b2846e3a9f0c7d15b8e2";

// Request and reply opcodes of the login conversation (word at offset 16).
inline constexpr std::uint32_t loginSeedRequest = 0x22;
inline constexpr std::uint32_t loginSeedReply = 0x24;
inline constexpr std::uint32_t loginListRequest = 0x25;
inline constexpr std::uint32_t loginListReply = 0x0E;
inline constexpr std::uint32_t loginSelectRequest = 0x0F;
inline constexpr std::uint32_t loginSelectRequestAlt = 0x16;
inline constexpr std::uint32_t loginSelectReply = 0x17;

class addressBudget;
class idleCloser;
class rateCeiling;
class refusalLog;

// How long a login connection may go without sending a whole packet.
inline constexpr std::chrono::seconds loginIdleLimit{60};

// The end of a list request that would make one default character more than
// its address's budget, or the server's ceiling, allows; nothing is stored.
const error& defaultCharacterBudgetSpent();

// The longest password a credential may carry; a longer one is refused
// before anything is derived.
inline constexpr std::size_t maxLoginPassword = 1024;

// The one answer to credentials that were not proven, whatever the reason: it
// names neither the player nor the password.
const error& loginCredentialsRefused();
// The answer when the password hasher has no room for the request: nothing
// was checked, and the client may try again.
const error& loginServerBusy();

// Starts the making of a new default character: the reply carries the
// character once it is stored and placed in the world. With `waitForRoom`
// false the call never blocks and answers nullopt when the work could not be
// handed off that way; with true it may block (the conversation then calls it
// on the blocking pool), up to the whole creation.
using syntheticPlayerStart = std::function<std::optional<reply<result<userData>>>(bool waitForRoom)>;

// What the login conversation uses of the server.
struct loginServices {
  std::shared_ptr<serviceTasks> tasks;  // absent: every connection admitted
  std::shared_ptr<database> db;
  passwordHasher hasher;
  std::shared_ptr<loginAdmissions> admissions;
  // Makes, stores and publishes a new default character; the conversation
  // awaits the answer.
  syntheticPlayerStart createSyntheticPlayer;
  // Hands a default character that createSyntheticPlayer stored (without
  // placing it) to the world; it may block briefly, never for a zone. The
  // conversation runs it on its blocking pool before the list goes out.
  // Absent: the creation placed it already.
  std::function<error(const userData&)> placeSyntheticPlayer;
  // Spent by every new default character, per remote IP and the networks
  // around it; absent: no limit.
  std::shared_ptr<addressBudget> characterBudget;
  // Spent by every new default character too, and by browser visitors: the
  // server's ceiling on characters without a password; absent: none.
  std::shared_ptr<rateCeiling> passwordlessCharacters;
  // Ends a conversation that receives no whole packet for its limit;
  // absent: no limit.
  std::shared_ptr<idleCloser> idle;
  // Summarises the refusals of each address (spent budgets, unproven
  // credentials, a busy hasher); absent: each is logged.
  std::shared_ptr<refusalLog> refusals;
  std::uint16_t worldPort = 0;
  std::string seed = std::string(defaultLoginSeed);
  // What the age of a listing is measured on.
  const clock* clk = &systemClock();
};

// The login port's connection handler. Each connection is served until the
// client closes it (no error), the first failure (that error), or a stop
// closes it (the closed-connection error, which nobody logs).
connHandler loginHandler(std::shared_ptr<const loginServices> services);

// One listed character.
struct loginCharacter {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t playfield = 0;
  std::uint32_t level = 0;
};

// The replies, padded to a multiple of four.
std::vector<std::uint8_t> loginReply(std::uint32_t opcode, std::span<const std::uint8_t> body);
std::vector<std::uint8_t> seedReply(std::string_view seed);
result<std::vector<std::uint8_t>> characterListReply(std::span<const loginCharacter> characters);
std::vector<std::uint8_t> selectionReply(std::span<const std::uint8_t> requestedID, std::uint16_t worldPort);

// The credentials of a list request: after the opcode, the name and then the
// password, each a 32-bit big-endian byte count followed by that many bytes,
// and nothing after them. nullopt when the payload is not of that form.
struct loginCredentials {
  std::string name;
  std::string password;
};
std::optional<loginCredentials> parseLoginCredentials(std::span<const std::uint8_t> packet);

}  // namespace qv
