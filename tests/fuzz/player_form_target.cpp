// The character editor's form body through readForm. A body that reads must
// leave an editor whose form renders with one labelled control per field,
// no reclaim entry without an item and no return door of (0, 0); any body
// may fail, but only with an error.
#include "fuzz_targets.hpp"

#include "console/character_editor.hpp"
#include "console/forms.hpp"
#include "console/player_form.hpp"
#include "items/inventory.hpp"
#include "world/item_store.hpp"

#include <cstdlib>
#include <string>

namespace qv {

namespace {

characterEditor fuzzEditor() {
  characterEditor e;
  characterItemReferences refs = references(playerInventory{});
  e.Equipment = refs.Equipment;
  e.Bank = refs.Bank;
  e.Inventory = static_cast<inventoryReferences&>(refs);
  e.Profile.ID = 7;
  e.Profile.Name = "Fuzz";
  e.Inventory.Reclaim.push_back({3, "inventory_slot_2", {}});
  return e;
}

std::size_t countOf(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

int fuzzPlayerForm(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto form = formValues::parse(body, true);
  if (!form) return 0;
  characterEditor e = fuzzEditor();
  if (readForm(e, *form)) return 0;
  for (const reclaimReference& r : e.Inventory.Reclaim) {
    if (r.ID == 0) std::abort();
  }
  if (e.Position.ReturnDoor && e.Position.ReturnDoor->playfield == 0 && e.Position.ReturnDoor->door == 0) std::abort();
  std::string html;
  htmlWriter w(html);
  renderPlayerForm(w, e);
  characterEditor copy = e;
  const std::size_t fields = formFields(copy).size();
  if (countOf(html, "<label>") != fields) std::abort();
  // What the body said is shown escaped: no markup comes from it.
  if (countOf(html, "<form") != 1 || countOf(html, "<script") != 0) std::abort();
  return 0;
}

}  // namespace qv
