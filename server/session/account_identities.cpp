/*
 * Carries an account change through one zone or server. accountParticipant checks that the zone
 * still holds the affected characters and then takes part in the change; applyAccountIdentities
 * puts the new credentials and names on the characters; replaceAccountStreams ends the streams
 * afterwards.
 */
#include "session/account_identities.hpp"

#include "database/identities.hpp"
#include "item_rules/player_trade.hpp"
#include "chat_rules/chat_presence.hpp"
#include "world/browser_streams.hpp"
#include "world/output.hpp"
#include "world/state.hpp"

namespace qv {

void applyAccountIdentities(server& s, const std::vector<accountIdentity>& identities) {
  for (const accountIdentity& identity : identities) {
    const auto found = s.characters.find(identity.id);
    // Identities of characters this server does not hold are skipped, so one list can serve
    // several servers.
    if (found == s.characters.end() || !found->second) continue;
    character& c = *found->second;
    c.browserTokenHash = identity.credential;
    c.savedProfile.BrowserTokenHash = identity.credential;
    if (identity.rename) {
      c.name = identity.name;
      c.savedProfile.Name = identity.name;
      c.title.clear();
      c.savedProfile.Title.clear();
    }
    // NPC ids start at firstNPCID and 0 is no player, so only player ids get a presence mark.
    if (s.zone && identity.id >= 1 && identity.id < firstNPCID) s.zone->presenceDirty.push_back(identity.id);
    const auto client = s.clients.find(identity.id);
    const bool online = client != s.clients.end() && client->second;
    if (s.chatService) chatWorldPresence(s, identity.id, c.name, c.browserTokenHash, online);
    if (!online) continue;
    worldClient& wc = *client->second;
    cancelPlayerTrade(s, wc);
    // Cleared for stream clients too: they stay connected here, but no longer count as ready until
    // their stream is replaced.
    wc.ready = false;
    if (!wc.stream) disconnect(wc);
  }
}

// Checks all players before taking part, so a failed check returns with the change untouched by
// this zone.
error accountParticipant::execute(server& zone) {
  for (const std::uint32_t player : players) {
    const auto found = zone.characters.find(player);
    if (found == zone.characters.end() || !found->second) return characterChangedZone();
    if (player == current && found->second->browserTokenHash != previous) return browserSessionChanged();
  }
  const zonePartOutcome outcome = takePart(zone, *part);
  return outcome.applied ? outcome.err : error{};
}

void replaceAccountStreams(server& s, const browserAccountChange& change) {
  replaceBrowserStreams(s, accountStreamCharacters(change));
}

}  // namespace qv
