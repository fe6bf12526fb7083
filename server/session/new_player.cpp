#include "session/new_player.hpp"

#include "database/identities.hpp"
#include "items/inventory.hpp"
#include "chat_rules/chat_presence.hpp"
#include "world/character_record.hpp"
#include "world/item_store.hpp"
#include "world/zone_runtime.hpp"

#include <chrono>

namespace qv {

void publishBrowserPlayer(server& s, const std::shared_ptr<character>& player) {
  character& c = *player;
  c.geometry = s.geometry;
  s.characters[c.id] = player;
  noteTraces(s, c);
  const bool isPlayer = c.id != 0 && c.id < firstNPCID;
  if (s.zone && isPlayer) s.zone->presenceDirty.push_back(c.id);
  chatWorldPresence(s, c.id, c.name, c.browserTokenHash, s.clients.contains(c.id));
  if (s.nextCharacter < c.id) s.nextCharacter = c.id;
  if (c.inventory && s.nextItem < c.inventory->LastID) s.nextItem = c.inventory->LastID;
  if (s.statTables) {
    c.savedProfile = profile(*s.statTables, c);
    c.savedVitals = vitals(c);
  }
  c.savedPosition = currentPosition(c);
  c.nextPositionSave = s.clock->wallNow() + std::chrono::seconds(20);
  if (!c.inventory) return;
  const gameContent& content = gameTables(s);
  for (const ownedItem& item : c.inventory->Items) {
    s.items[item.ID] = recordItem(content, item, {});
    itemPlacement place;
    place.Player = c.id;
    place.Slot = item.Slot;
    s.itemPlacements[item.ID] = std::move(place);
  }
}

}  // namespace qv
