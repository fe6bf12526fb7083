/*
 * Builds the ordered list of form fields for an item record, each bound by pointer to the value it
 * edits.
 */
#include "console/item_form.hpp"

#include <fmt/core.h>

namespace qv {

// The fields point into `record`, which must outlive them and stay in place. A container has 5 +
// 21 = 26 fields.
std::vector<playerFormField> formFields(const gameContent& content, itemRecord& record) {
  const bool container = isPortableContainer(content, record.Type, record.Template);
  if (container && record.Slots.empty()) record.Slots = emptyContainerSlots();
  std::vector<playerFormField> f;
  f.reserve(container ? 26 : 5);
  f.push_back({"type", &record.Type});
  f.push_back({"template", &record.Template});
  f.push_back({"quality", &record.Quality});
  f.push_back({"count", &record.Count});
  f.push_back({"ammo", &record.Ammo});
  if (container) {
    for (int n = 1; n <= 21; ++n) {
      std::string label = fmt::format("slot_{}", n);
      f.push_back({"slots." + label, playerFormSlot{&record.Slots, std::move(label)}});
    }
  }
  return f;
}

}  // namespace qv
