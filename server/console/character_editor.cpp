#include "console/character_editor.hpp"

#include "world/character_record.hpp"

namespace qv {

characterEditor editor(const statContent& t, const character& c) {
  // Through the stored form, so the editor shows exactly what a save keeps:
  // a return door whose playfield is 0 is no door there either.
  const characterRecord stored = record(t, c);
  characterEditor e;
  e.Profile = stored.Profile;
  e.Vitals = stored.Vitals;
  e.Position = editor(stored.Position);
  // A character made during the run has no inventory until its first save:
  // its places are those of an empty one, so every place field is there.
  characterItemReferences refs = references(c.inventory ? *c.inventory : playerInventory{});
  e.Equipment = std::move(refs.Equipment);
  e.Bank = std::move(refs.Bank);
  e.Inventory = std::move(static_cast<inventoryReferences&>(refs));
  return e;
}

character characterOf(const statContent& t, const characterEditor& e) {
  const characterRecord r{.Profile = e.Profile, .Position = stored(e.Position), .Vitals = e.Vitals};
  return characterFromRecord(t, r);
}

}  // namespace qv
