#pragma once
// Console forms that edit stored records, built from typed fields: a form is
// a list of fields, each a dotted name (also the control's form key) and a
// reference to the value it edits. The same list renders the controls and
// parses the submitted texts back into the values, so a field list edits the
// record it was built from. The character editor of the player page is one
// such list; item forms build short lists of their own.
#include "console/forms.hpp"
#include "console/html_writer.hpp"
#include "database/item_records.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

struct characterEditor;

// One place of a slot-label map: the field edits `(*slots)[name]`.
struct playerFormSlot {
  slotLabelMap* slots = nullptr;
  std::string name;
};

// What a field edits; the referenced value outlives the field.
using playerFormValue = std::variant<std::string*, std::uint16_t*, std::uint32_t*, std::int32_t*, float*, bool*,
                                     wallTime*, std::vector<std::uint32_t>*, playerFormSlot>;

struct playerFormField {
  std::string name;
  playerFormValue value;

  // Writes the labelled control with the current value.
  void render(htmlWriter& w) const;
  // Stores the submitted text into the referenced value; the error says why
  // it cannot be read (nothing is stored then).
  error parse(std::string_view text) const;
};

// "head_mesh" → "Head mesh": underscores become spaces, the first byte upper case.
std::string playerFieldLabel(std::string_view name);

// Reads every submitted key into its field. The first failure ends the
// reading: "unknown field \"k\"" for a key no field has, "expected one value
// for k" for a key given other than once, "k: <why>" when its text cannot be
// read. Values read before it stay written; fields not submitted keep theirs.
error readAdminFields(std::span<const playerFormField> fields, const formValues& submitted);

// The character editor's fields over `e`: 120 fixed fields, one per place of
// the inventory, equipment and bank, then three per reclaim entry. It first
// gives `e` a return door (0, 0) when it has none and one blank reclaim entry
// at the end, so that a form can add one.
std::vector<playerFormField> formFields(characterEditor& e);

// Writes the whole editor form, posting to the player's page.
void renderPlayerForm(htmlWriter& w, characterEditor e);

// Fills `e` from a submitted editor form: readAdminFields over its fields,
// then drops reclaim entries whose item id is 0 and the return door when its
// playfield and door are both 0.
error readForm(characterEditor& e, const formValues& submitted);

// The text forms of the editor's values: the shortest decimal of a 32-bit
// float that reads back the same ("1e-05", "0.1", "123456", "1e+06"), and a
// point in time as RFC 3339 with up to nine fraction digits ("" for the zero
// time).
std::string formFloatText(float v);
std::string formTimeText(wallTime t);

}  // namespace qv
