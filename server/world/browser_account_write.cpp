/*
 * Stores a browser account change in one transaction. persistAccountChange copies the change into
 * a write object, prepares the new character if there is one, and hands the write to commitWrite;
 * persist then does the checks before the first row is changed. persist may settle a new id and a
 * shortened name in the write's own fields, and these are copied back into the change only after
 * the commit. The two list functions derive from the change what the live side has to update.
 */
#include "world/browser_account_write.hpp"

#include "database/bans.hpp"
#include "database/browser_account_rows.hpp"
#include "database/users.hpp"
#include "items/inventory.hpp"
#include "world/state.hpp"

#include <algorithm>

namespace qv {

const error& browserSessionChanged() {
  static const error e("Your browser session changed. Reconnect to continue.");
  return e;
}

const error& browserNameTaken() {
  static const error e("That player name is already in use.");
  return e;
}

const error& browserAlreadyAdopted() {
  static const error e("This player already has a password.");
  return e;
}

const error& browserBadLogin() {
  static const error e("Incorrect player name or password.");
  return e;
}

namespace {

// The neutral side's map: a character made in the game's own creator starts
// in the neutral training ground, where the map is of no use.
constexpr std::uint32_t accountNeutralMapTemplate = 116697;

// The prefix of random visitor names, which a visitor claiming its own name drops.
constexpr std::string_view accountVisitorPrefix = "Visitor";

// Folds ASCII letters only; other bytes must match exactly, and names of different length are
// unequal.
bool accountSameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::vector<accountIdentity> accountIdentities(const browserAccountChange& change) {
  std::vector<accountIdentity> out;
  // A created character needs no entry, since persistAccountChange has already put the name and
  // credential on the live object.
  if (!change.created) {
    out.push_back({change.target, change.credential, change.name, change.action == accountClaim});
  }
  if (change.current != 0 && change.current != change.target) {
    out.push_back({change.current, change.abandoned, {}, false});
  }
  return out;
}

std::vector<std::uint32_t> accountStreamCharacters(const browserAccountChange& change) {
  std::vector<std::uint32_t> out;
  if (change.current != 0) out.push_back(change.current);
  // The target is skipped when it equals the current character, so no id appears twice: a login
  // from 5 to 9 gives 5 and 9, a claim by 5 gives just 5.
  if (change.action != accountNative && change.target != change.current && change.target != 0) {
    out.push_back(change.target);
  }
  return out;
}

error browserAccountWrite::persist(transaction& tx) {
  auto banned = eitherPlayerBanned(tx, current, target);
  if (!banned) return banned.error();
  if (*banned) return gameAccessBanned();
  // A browser without a character of its own (a login or creation from a
  // fresh one) must still have none: one made meanwhile is its session.
  result<bool> session = false;
  if (current != 0) session = browserCredentialHeld(tx, current, previous);
  else if (!previous.empty()) session = browserCredentialInUse(tx, previous);
  if (!session) return session.error();
  // With a current character the credential must still be held by it; without one it must be in
  // use nowhere. An empty previous credential skips the query and leaves session false, which
  // passes when current is 0.
  if (*session != (current != 0)) return browserSessionChanged();

  bool checkName = true;
  if (action == accountLogin) {
    auto matches = storedLoginMatches(tx, target, name, salt, hash);
    if (!matches) return matches.error();
    if (!*matches) return browserBadLogin();
    // The login has just been matched against the target's own row, so a uniqueness check would
    // have nothing to add.
    checkName = false;
  } else if (action == accountClaim) {
    auto stored = browserAccountOf(tx, target);
    if (!stored) return stored.error();
    if (!*stored) return browserSessionChanged();
    if ((*stored)->adopted) return browserAlreadyAdopted();
    // A visitor keeping its name gets the stored spelling rather than the typed one, less the
    // prefix: "visitor123" against a stored "Visitor123" becomes "123". The shortened name still
    // goes through the uniqueness check below.
    if (accountSameIgnoringCase((*stored)->name, name)) {
      name = (*stored)->name;
      if (name.starts_with(accountVisitorPrefix)) name.erase(0, accountVisitorPrefix.size());
    }
  }
  if (checkName) {
    // A claim leaves its own row out, or keeping its present name would count as a collision. A
    // created character has no row yet, so nothing is excluded.
    const std::uint32_t exclude = player ? 0 : target;
    auto taken = playerNameTakenExcept(tx, name, exclude);
    if (!taken) return taken.error();
    if (*taken) return browserNameTaken();
  }

  if (player) {
    auto id = allocatePlayerID(tx);
    if (!id) return id.error();
    target = *id;
    // The id must be in the prepared record before the insert runs, as it is allocated only inside
    // this transaction.
    player->record.Profile.ID = *id;
    if (error err = player->persist(tx)) return err;
  } else if (action == accountClaim) {
    // The values are in the order of the column list below; change both together.
    const std::vector<sqlValue> row = {sqlValue(name), sqlValue(std::string()), sqlValue(salt), sqlValue(hash),
                                       sqlValue(credential)};
    if (error err = updateRecord(tx, "characters", target,
                                 "name, title, password_salt, password_hash, browser_token_hash", row))
      return err;
  } else if (action == accountLogin) {
    const std::vector<sqlValue> row = {sqlValue(credential)};
    if (error err = updateRecord(tx, "characters", target, "browser_token_hash", row)) return err;
  } else {
    // Reached also by create or native when no prepared player was set.
    return errorf("unknown account action {}", action);
  }
  // Overwriting the old credential keeps the browser from matching two characters. After a
  // creation target already holds the new id, so a former current character is covered too.
  if (current != 0 && current != target) {
    const std::vector<sqlValue> row = {sqlValue(abandoned)};
    if (error err = updateRecord(tx, "characters", current, "browser_token_hash", row)) return err;
  }
  return {};
}

// On failure the change keeps its target, name and committed flag, though a created character may
// already have been given its name, credential and items.
error persistAccountChange(worldServices& services, browserAccountChange& change) {
  auto write = std::make_shared<browserAccountWrite>();
  write->action = change.action;
  write->current = change.current;
  write->target = change.target;
  write->previous = change.previous;
  write->credential = change.credential;
  write->abandoned = change.abandoned;
  write->name = change.name;
  write->salt = change.salt;
  write->hash = change.hash;
  if (change.created) {
    character& c = *change.created;
    c.name = change.name;
    c.browserTokenHash = change.credential;
    if (!services.identities) return error("world identities are not set");
    if (error err = browserStartingItems(*services.identities, gameTables(services), c)) return err;
    if (change.action == accountNative && c.inventory) {
      // Removing the map can leave a gap, so the remaining items are renumbered in their order:
      // with the map in 65, the item in 66 moves to 65. This comes before the insert is prepared
      // so that the stored rows match the live inventory.
      std::erase_if(c.inventory->Items,
                    [](const ownedItem& item) { return item.Template == accountNeutralMapTemplate; });
      std::uint32_t slot = firstInventorySlot;
      for (ownedItem& item : c.inventory->Items) item.Slot = slot++;
    }
    write->player = prepareBrowserPlayerWrite(*services.statTables, c, change.salt, change.hash);
  }
  if (error err = commitWrite(services, *write)) return err;
  change.committed = true;
  change.target = write->target;
  change.name = write->name;
  if (change.created) {
    change.created->id = write->target;
    change.created->name = write->name;
  }
  return {};
}

}  // namespace qv
