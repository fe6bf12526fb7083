#pragma once
// Character creation in the game's own creator: POST /browser-create
// reserves a name and stores the password's salt and hash in the browser's
// pending creation (opened by a creation launch); GET /browser-create opens
// a WebSocket on which the creator speaks its creation protocol. Its
// creation request stores the new character through an account change with
// the action native, moving the browser's identity to it.
#include "net/http.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct worldServices;
class addressBudget;
class rateCeiling;

// The opcodes of the creation conversation.
namespace creationOpcode {
inline constexpr std::uint32_t hello = 0x22;  // answered by challenge
inline constexpr std::uint32_t challenge = 0x24;
inline constexpr std::uint32_t listRequest = 0x25;  // answered by emptyList
inline constexpr std::uint32_t emptyList = 0x0E;
inline constexpr std::uint32_t nameRequest = 0x55;  // answered by name
inline constexpr std::uint32_t name = 0x56;
inline constexpr std::uint32_t create = 0x0F;  // answered by created or refused
inline constexpr std::uint32_t refused = 0x10;
inline constexpr std::uint32_t created = 0x11;
inline constexpr std::uint32_t select = 0x16;  // answered by worldAddress
inline constexpr std::uint32_t worldAddress = 0x17;
}  // namespace creationOpcode

// The refusal reasons of a creation request.
namespace creationRefusal {
inline constexpr std::uint32_t malformed = 9;  // also choices out of range and internal failures
inline constexpr std::uint32_t nameRefused = 31;
inline constexpr std::uint32_t sessionEnded = 2;
inline constexpr std::uint32_t nameTaken = 30;
inline constexpr std::uint32_t idsExhausted = 8;
}  // namespace creationRefusal

// The fixed challenge text of 0x24.
inline constexpr std::string_view creationChallenge = "5f1c0a93d2e847b6a0c3f9e1b7d2a465";

// "Start character creation first.", "Character creation has ended. Start
// again to continue.", compared by identity.
const error& creationNotStarted();
const error& creationEnded();

// A server packet: the header (1, 1, 1, total length, 1, 0), the opcode, the
// body, zero padding to a multiple of four.
std::vector<std::uint8_t> creationPacket(std::uint32_t opcode, std::span<const std::uint8_t> body = {});
// The answers with their bodies.
std::vector<std::uint8_t> creationNamePacket(std::string_view name);
std::vector<std::uint8_t> creationWordPacket(std::uint32_t opcode, std::uint32_t value);
std::vector<std::uint8_t> creationWorldAddressPacket(std::uint32_t id, std::uint16_t worldPort);

// A creation request (the payload from the packet's offset 20 on), read as
// far as its layout is right.
struct nativeCreationRequest {
  std::string name;  // normalised
  std::uint32_t breed = 0;
  std::uint32_t sex = 0;
  std::uint32_t profession = 0;
  std::uint32_t head = 0;  // index among the head table's entries of this breed and sex
  std::uint32_t height = 0;
  std::uint32_t build = 0;
};
// The request, or the refusal reason: malformed (9) for a wrong fixed value,
// name length, block length, total length or choice; nameRefused (31) for a
// name the rule refuses (checked before the blocks).
std::expected<nativeCreationRequest, std::uint32_t> parseNativeCreationRequest(std::span<const std::uint8_t> payload);

// The character of a valid request: its head from the table, side 0, placed
// in the creator's training ground at (190, 1.52, 200) on 4604 without a
// return door. nullopt for a head index the table has no entry for.
std::optional<result<character>> nativeCreationCharacter(const worldServices& services,
                                                         const nativeCreationRequest& request);

// The creation's outcome: the created id, or a refusal reason, or an error.
struct nativeCreationOutcome {
  std::uint32_t id = 0;
  std::uint32_t reason = 0;
  error err;
};

// Checks and stores the creation request `payload` for the browser playing
// `player` under `credential`, whose pending creation had the serial
// `pending` when its conversation began. Blocks (a world operation). Once
// the request, its session and its name (not taken) pass, a named
// character's units of the budget of `ip` are spent (`newCharacters`; null:
// none) and one of the server's ceiling on named characters (`named`; null:
// none); when either refuses, the creation is refused with idsExhausted.
nativeCreationOutcome createNativeCharacter(server& srv, std::uint32_t player, const std::string& credential,
                                            std::uint64_t pending, std::span<const std::uint8_t> payload,
                                            addressBudget* newCharacters = nullptr, const std::string& ip = {},
                                            rateCeiling* named = nullptr);

// POST /browser-create (cross-origin and ban checks in front) and GET
// /browser-create (ban check in front). A creation request on the socket
// that passes its checks spends a named character's units of the browser
// address's budget of new characters (`newCharacters`, the login port's;
// null: none) and one of the named ceiling (`named`; null: none): when
// either refuses the creation is refused with idsExhausted and nothing is
// stored.
httpHandler prepareBrowserCreation(server& srv);
httpHandler browserCreate(server& srv, std::shared_ptr<addressBudget> newCharacters = nullptr,
                          std::shared_ptr<rateCeiling> named = nullptr);

}  // namespace qv
