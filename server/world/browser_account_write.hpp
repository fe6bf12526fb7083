#pragma once
// One browser account change as stored: the checks and row updates that move
// a browser's identity to another character, give a character a name and a
// password, or insert a new character for the browser, all in one
// transaction. The live side (which zones hold, what they apply) is the
// simulation's (simulation/account_change.*); this is what both share.
#include "database/database_writer.hpp"
#include "database/sql.hpp"
#include "task/error.hpp"
#include "world/character_record.hpp"
#include "world/world_services.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct character;

// The refusals of an account change, compared by identity.
const error& browserSessionChanged();  // "Your browser session changed. Reconnect to continue."
const error& browserNameTaken();       // "That player name is already in use."
const error& browserAlreadyAdopted();  // "This player already has a password."
const error& browserBadLogin();        // "Incorrect player name or password."

// The actions of an account change.
inline constexpr std::string_view accountClaim = "claim";
inline constexpr std::string_view accountLogin = "login";
inline constexpr std::string_view accountCreate = "create";
inline constexpr std::string_view accountNative = "native";

// One account change, built by its caller. On success `target`, `name` and
// the created character's id hold what was stored.
struct browserAccountChange {
  std::string action;         // claim, login, create or native
  std::uint32_t current = 0;  // the character the browser plays now; 0: none (login and create only)
  std::uint32_t target = 0;   // the character that ends up with the identity; 0 while one is created
  std::string previous;       // the browser's credential before the change
  std::string credential;     // the credential the target receives
  std::string abandoned;      // written over `current` when it is not the target: nobody holds it
  std::string name;           // the normalised name
  blob salt;                  // password salt and hash
  blob hash;
  std::shared_ptr<character> created;  // create and native: the new live character
  bool committed = false;              // set once the write committed, whatever fails afterwards
};

// One identity update for a live character.
struct accountIdentity {
  std::uint32_t id = 0;
  std::string credential;
  std::string name;
  bool rename = false;  // also set the name and clear the title
};

// The identity updates of a committed change, in order: the target's (unless
// a character was created), then the abandoned current one's when it is not
// the target.
std::vector<accountIdentity> accountIdentities(const browserAccountChange& change);

// The characters whose browser streams end after the change: the current
// one, and the target too unless the action is native.
std::vector<std::uint32_t> accountStreamCharacters(const browserAccountChange& change);

// The database write of one change.
class browserAccountWrite final : public databaseWrite {
 public:
  // Bans, the current session, the login's password or the claim's state,
  // the name's uniqueness, then the target's rows and the abandoned current
  // row; the first failure rolls everything back.
  error persist(transaction& tx) override;

  std::string action;
  std::uint32_t current = 0;
  std::uint32_t target = 0;
  std::string previous;
  std::string credential;
  std::string abandoned;
  std::string name;
  blob salt;
  blob hash;
  std::optional<browserPlayerWrite> player;  // the prepared insert of a created character
};

// Stores a change: a created character is named, given the credential and
// its starting equipment (without the startup map for native, the rest in
// slots 64 upward without gaps) and prepared for insert; then the write goes
// to the database writer and the stored target and name come back into the
// change, with the created character's id.
error persistAccountChange(worldServices& services, browserAccountChange& change);

}  // namespace qv
