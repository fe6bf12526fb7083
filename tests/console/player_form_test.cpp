// The typed form fields and the character editor's field list: what the form
// shows, what it reads back and what it refuses.
#include "console/player_form.hpp"

#include "console/character_editor.hpp"
#include "database/value_forms.hpp"
#include "items/inventory.hpp"
#include "world/item_store.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace qv {
namespace {

// An editor with every label of its three maps, as a live character gives it.
characterEditor labelledEditor() {
  // References taken from an empty inventory still carry every label, each with no item. Tests can
  // therefore set a place by its label and the form has a field for it.
  characterEditor e;
  characterItemReferences refs = references(playerInventory{});
  e.Equipment = refs.Equipment;
  e.Bank = refs.Bank;
  // The inventory part is a base of the combined references, so the cast copies just that part;
  // equipment and bank are copied on their own above.
  e.Inventory = static_cast<inventoryReferences&>(refs);
  e.Profile.ID = 42;
  return e;
}

formValues formOf(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  // Pairs are added one by one, so a repeated key is kept twice. The refusal of a doubled field
  // depends on that, and a map would lose it.
  formValues v;
  for (const auto& [key, value] : pairs) v.add(key, value);
  return v;
}

std::string unescapeTestHTML(std::string text) {
  // The ampersand is decoded last, so that an escaped entity such as &amp;amp;lt; ends as the text
  // &amp;lt; and is not decoded a second time.
  for (const auto& [entity, plain] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + plain.size())) {
      text.replace(at, entity.size(), plain);
    }
  }
  return text;
}

// What a browser submits for a rendered form: every input's value and every
// select's selected option (the first option when none is selected).
formValues submittedBy(const std::string& html) {
  // The result lists all inputs first and then all selects, not the page order, so it suits checks
  // by name and by count but not by position.
  formValues out;
  re2::StringPiece input(html);
  std::string name, value;
  // The pattern expects type, name and value in exactly this order, and an input written otherwise
  // would be skipped. Values end at the first single quote, so quotes inside them must be escaped.
  static const RE2 inputs("<input type='[a-z]+' name='([^']*)' value='([^']*)'");
  while (RE2::FindAndConsume(&input, inputs, &name, &value)) out.add(unescapeTestHTML(name), unescapeTestHTML(value));
  // FindAndConsume moves its view forward past each match, so the selects need a second view that
  // starts at the top again.
  re2::StringPiece selects(html);
  std::string options;
  // The lazy match stops at the nearest closing tag; a greedy one could swallow several selects as
  // one.
  static const RE2 select("<select name='([^']*)'>(.*?)</select>");
  static const RE2 selected("<option value='([^']*)' selected>");
  static const RE2 firstOption("<option value='([^']*)'");
  while (RE2::FindAndConsume(&selects, select, &name, &options)) {
    if (!RE2::PartialMatch(options, selected, &value)) RE2::PartialMatch(options, firstOption, &value);
    out.add(unescapeTestHTML(name), unescapeTestHTML(value));
  }
  return out;
}

// The indexes pin where each group begins. The bank's 102 places run from 193 to 294, and the
// three fields of the blank reclaim entry follow at 295 to 297, which gives 298 fields.
TEST(PlayerForm, TheEditorHasItsFixedFieldsThenOnePerPlaceThenReclaim) {
  characterEditor e = labelledEditor();
  const std::vector<playerFormField> fields = formFields(e);
  ASSERT_EQ(fields.size(), 298u);
  EXPECT_EQ(fields[0].name, "name");
  EXPECT_EQ(fields[16].name, "stats.improvement_points");
  EXPECT_EQ(fields[17].name, "stats.abilities.strength");
  EXPECT_EQ(fields[41].name, "stats.misc_weapons.sharp_objects");
  EXPECT_EQ(fields[91].name, "stats.navigation.map_navigation");
  EXPECT_EQ(fields[92].name, "location.playfield");
  EXPECT_EQ(fields[119].name, "inventory.map_flags.2");
  EXPECT_EQ(fields[120].name, "inventory.slots.inventory_slot_1");
  // Inventory places are in number order: slot 2 follows slot 1 and slot 10 is tenth. Byte order
  // would put slot 10 before slot 2.
  EXPECT_EQ(fields[121].name, "inventory.slots.inventory_slot_2");
  EXPECT_EQ(fields[129].name, "inventory.slots.inventory_slot_10");
  EXPECT_EQ(fields[150].name, "equipment.clothes_back");  // equipment labels in byte order
  EXPECT_EQ(fields[193].name, "bank.slot_1");
  EXPECT_EQ(fields[194].name, "bank.slot_2");
  EXPECT_EQ(fields[295].name, "reclaim.0.id");
  EXPECT_EQ(fields[297].name, "reclaim.0.available_at");
  // The list gave the editor a door to edit and a blank reclaim entry.
  ASSERT_TRUE(e.Position.ReturnDoor);
  EXPECT_EQ(e.Inventory.Reclaim.size(), 1u);

  // A form is read back by field name, so two fields with one name could not be told apart.
  std::set<std::string> names;
  for (const auto& f : fields) EXPECT_TRUE(names.insert(f.name).second) << "twice: " << f.name;

  // A filled entry does not use up the blank one: two entries of three fields each make 298 + 3 =
  // 301.
  characterEditor withReclaim = labelledEditor();
  withReclaim.Inventory.Reclaim.push_back({7, "inventory_slot_3", {}});
  EXPECT_EQ(formFields(withReclaim).size(), 301u);
}

TEST(PlayerForm, ARenderedFormReadsBackToTheSameEditor) {
  // The values are picked to break a careless round trip: a name with a quote, a bracket and a
  // double quote, a time with nine decimals, floats that need an exponent, and numbers above the
  // signed 32-bit range.
  characterEditor e = labelledEditor();
  e.Profile.Name = "Ka'<b>\"r";
  e.Profile.Title = "";
  e.Profile.Level = 37;
  e.Profile.Profession = 4;
  e.Profile.Appearance.Head = 17;
  e.Profile.Stats.Ranged.MultiRanged = 650;
  e.Profile.Running = true;
  e.Profile.ImplantChangesUntil = parseRFC3339("2026-12-13T18:53:06.123456789Z").value();
  e.Position.Playfield = 950;
  e.Position.Position = {1e-05f, 123456.0f, 0.1f};
  e.Position.Rotation = {0, 0.70710677f, 0, -0.70710677f};
  e.Vitals.AggDef = -100;
  e.Vitals.Sitting = true;
  e.Vitals.RegenerationAt = parseRFC3339("2026-01-02T03:04:05Z").value();
  e.Inventory.Credits = 4'000'000'000u;
  e.Inventory.LearnedNanos = {5, 600, 70000};
  e.Inventory.MapFlags = {1, 2, 4294967295u};
  e.Inventory.Slots["inventory_slot_10"] = 77;
  e.Equipment["weapons_right_hand"] = 0;  // shown as 0, not as empty
  e.Bank["slot_102"] = 9;
  e.Inventory.Reclaim.push_back({12, "inventory_slot_4", parseRFC3339("2026-05-06T07:08:09.5Z").value()});

  std::string html;
  htmlWriter w(html);
  renderPlayerForm(w, e);
  const formValues submitted = submittedBy(html);
  // The 298 fields of an empty editor plus three for the one reclaim entry set above.
  EXPECT_EQ(submitted.pairs().size(), 301u) << html;

  // Read into an editor with as many reclaim entries, as a save reads into
  // the live character's editor.
  characterEditor back = labelledEditor();
  // The submitted form has fields for reclaim entry 0 and for the blank entry 1. An editor without
  // entries would offer only entry 0 and refuse the rest as unknown.
  back.Inventory.Reclaim.resize(e.Inventory.Reclaim.size());
  const error err = readForm(back, submitted);
  ASSERT_FALSE(err) << err.message();
  // The whole editor is compared, so places left blank must come back without an item, and the
  // return door, unset here but shown as 0 and 0, must come back unset.
  EXPECT_EQ(back, e);
}

// Each fragment is searched for on its own, so this pins the exact markup of single fields and
// headings but not their order on the page.
TEST(PlayerForm, TheFormShowsLimitsChoicesAndHeadings) {
  characterEditor e = labelledEditor();
  // Gives the profession list an option to mark as selected, which the fragment for option 1
  // checks.
  e.Profile.Profession = 1;
  std::string html;
  htmlWriter w(html);
  renderPlayerForm(w, e);
  for (const std::string_view part : {
           "<form class='player-editor' method='post' action='admin/players/42'>",
           "<section><h3>Character</h3><div class='editor-fields'><label>Name<input type='text' name='name' value='' "
           "maxlength='254' required></label>",
           "<label>Level<input type='number' name='level' value='0' min='1' max='200' required></label>",
           "<input type='text' name='title' value='' maxlength='31'></label>",
           "<option value='1' selected>Soldier (1)</option>",
           "<label>Running<select name='running'><option value='false' selected>No</option><option value='true'>Yes"
           "</option></select></label>",
           "<option value='31'>31</option>",
           "<h3>Stats / misc weapons</h3>",
           "<label>Head mesh<input type='number' name='appearance.head_mesh' value='0' step='1' min='0' "
           "max='4294967295' required></label>",
           "<input type='number' name='position.x' value='0' step='any' required>",
           "<input type='number' name='vitals.agg_def' value='0' step='1' min='-2147483648' max='2147483647' required>",
           "<h3>Return door (both 0 = none)</h3>",
           "<input type='text' name='vitals.recharge_until' value='' placeholder='RFC3339 timestamp or blank'>",
           "<input type='text' name='inventory.learned_nanos' value='' placeholder='Catalog IDs, separated by commas'>",
           "<h3>Inventory / slots (item IDs; blank = empty)</h3>",
           "<label>Inventory slot 1<input type='number' name='inventory.slots.inventory_slot_1' value='' step='1' "
           "min='0' max='4294967295' placeholder='Empty'></label>",
           "<h3>Equipment (item IDs; blank = empty)</h3>",
           "<h3>Bank (item IDs; blank = empty)</h3>",
           "<h3>Reclaim item 1</h3><div class='editor-fields'><label>Item ID (0 = empty)<input type='number' "
           "name='reclaim.0.id' value='0'",
           "<label>Original slot<select name='reclaim.0.original_slot'><option value='' selected>Choose a slot</option>"
           "<option value='inventory_slot_1'>Inventory slot 1</option>",
           "</div></section><button>Save</button></form>",
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
}

TEST(PlayerForm, RefusalsNameTheFieldAndTheReason) {
  // The first member names the case in a failure, the second is the form to read, and the last is
  // the full error text.
  struct refusal {
    const char* what;
    formValues form;
    std::string text;
  };
  // Most texts are the field name, a colon and the reason; an unknown or doubled field has a
  // sentence of its own. Several values lie just past a limit: 2147483648 is one above the largest
  // signed 32-bit number, and 70000 is above 65535. 1e40 would fit a double but not a float.
  const refusal cases[] = {
      {"a key no field has", formOf({{"save", ""}}), "unknown field \"save\""},
      {"a key twice", formOf({{"level", "1"}, {"level", "2"}}), "expected one value for level"},
      {"yes/no as a word", formOf({{"vitals.sitting", "yes"}}), "vitals.sitting: choose Yes or No"},
      {"not a number", formOf({{"position.x", "NaN"}}), "position.x: must be a finite number"},
      {"infinite", formOf({{"rotation.w", "-Inf"}}), "rotation.w: must be a finite number"},
      {"beyond a float", formOf({{"position.y", "1e40"}}), "position.y: parsing \"1e40\": value out of range"},
      {"a word for a number", formOf({{"level", "abc"}}), "level: parsing \"abc\": invalid syntax"},
      {"beyond 16 bits", formOf({{"level", "70000"}}), "level: parsing \"70000\": value out of range"},
      {"a sign on an unsigned number", formOf({{"experience", "-1"}}), "experience: parsing \"-1\": invalid syntax"},
      {"beyond 32 bits signed", formOf({{"vitals.agg_def", "2147483648"}}),
       "vitals.agg_def: parsing \"2147483648\": value out of range"},
      {"an empty number", formOf({{"inventory.credits", ""}}), "inventory.credits: parsing \"\": invalid syntax"},
      {"an empty part of a list", formOf({{"inventory.learned_nanos", "1,,2"}}),
       "inventory.learned_nanos: parsing \"\": invalid syntax"},
      {"a slot that is no number", formOf({{"bank.slot_3", "x"}}), "bank.slot_3: parsing \"x\": invalid syntax"},
  };
  // Reading writes into the editor, so every case starts with a new one and cannot see what an
  // earlier form left there.
  for (const refusal& c : cases) {
    characterEditor e = labelledEditor();
    const error err = readForm(e, c.form);
    EXPECT_EQ(err.message(), c.text) << c.what;
  }
  // Only the refusal is checked here, not its wording.
  characterEditor e = labelledEditor();
  EXPECT_TRUE(readForm(e, formOf({{"vitals.recharge_until", "yesterday"}})));
}

TEST(PlayerForm, ValuesAreReadAsTheEditorStoresThem) {
  // The fields to be cleared are given values first; on a blank editor the checks for empty
  // results would pass even if nothing were read.
  characterEditor e = labelledEditor();
  e.Position.ReturnDoor = doorOrigin{3, 4};
  e.Inventory.Slots["inventory_slot_5"] = 55;
  e.Bank["slot_7"] = 70;
  e.Vitals.RechargeUntil = parseRFC3339("2026-01-01T00:00:00Z").value();
  // Spaces around the parts of a number list are accepted, while those of a title belong to the
  // value and are kept.
  ASSERT_FALSE(readForm(e, formOf({{"inventory.learned_nanos", "1, 2,3"},
                                   {"inventory.slots.inventory_slot_5", ""},
                                   {"bank.slot_7", "0"},
                                   {"vitals.recharge_until", ""},
                                   {"vitals.nano_recharge_until", "2026-03-04T05:06:07.25+02:00"},
                                   {"position.z", "-0"},
                                   {"vitals.agg_def", "-2147483648"},
                                   {"return_door.playfield", "0"},
                                   {"return_door.door", "0"},
                                   {"title", "  spaced  "}})));
  EXPECT_EQ(e.Inventory.LearnedNanos, (std::vector<std::uint32_t>{1, 2, 3}));
  // A blank place and a place holding 0 are different values: blank reads as no value, and 0 is
  // stored as the number 0.
  EXPECT_EQ(e.Inventory.Slots.at("inventory_slot_5"), std::nullopt);
  EXPECT_EQ(e.Bank.at("slot_7"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(e.Vitals.RechargeUntil, wallTime{});
  // Times are shown in UTC whatever offset was submitted: 05:06:07.25 at +02:00 becomes
  // 03:06:07.25Z.
  EXPECT_EQ(formTimeText(e.Vitals.NanoRechargeUntil), "2026-03-04T03:06:07.25Z");
  EXPECT_EQ(e.Vitals.AggDef, std::numeric_limits<std::int32_t>::min());
  // Two zeros remove the door that was set above, as the form's heading promises.
  EXPECT_FALSE(e.Position.ReturnDoor);
  EXPECT_EQ(e.Profile.Title, "  spaced  ");
  // The blank reclaim entry stays out unless it was filled in.
  EXPECT_TRUE(e.Inventory.Reclaim.empty());

  // This editor starts without a reclaim entry or a door, so both must come from the submitted
  // fields. A list of blanks only reads as an empty list, unlike the empty part between two commas
  // that is refused above.
  characterEditor filled = labelledEditor();
  ASSERT_FALSE(readForm(filled, formOf({{"reclaim.0.id", "8"},
                                        {"reclaim.0.original_slot", "inventory_slot_2"},
                                        {"return_door.door", "9"},
                                        {"inventory.learned_nanos", "   "}})));
  ASSERT_EQ(filled.Inventory.Reclaim.size(), 1u);
  EXPECT_EQ(filled.Inventory.Reclaim[0].ID, 8u);
  EXPECT_EQ(filled.Inventory.Reclaim[0].Slot, "inventory_slot_2");
  // One number other than 0 is enough to keep the door; the playfield was not submitted and stays
  // 0.
  EXPECT_EQ(filled.Position.ReturnDoor, (doorOrigin{0, 9}));
  EXPECT_TRUE(filled.Inventory.LearnedNanos.empty());
}

TEST(PlayerForm, NumberAndTimeTexts) {
  // The texts are the shortest ones that give the same float again. The pairs around the switch to
  // an exponent pin both ends: 0.0001 is plain and 1e-05 is not, 123456 is plain and 1e+06 is not.
  // The exponent has at least two digits.
  const std::pair<float, std::string_view> floats[] = {
      {1e-05f, "1e-05"},
      {1e+06f, "1e+06"},
      {0.1f, "0.1"},
      {123456.0f, "123456"},
      {0.0001f, "0.0001"},
      {-2.5f, "-2.5"},
      {16777216.0f, "1.6777216e+07"},
      {3.4028235e38f, "3.4028235e+38"},
      {0.0f, "0"},
  };
  for (const auto& [v, text] : floats) EXPECT_EQ(formFloatText(v), text);
  // A time that was never set shows as blank, and a blank field reads back as that same unset
  // time.
  EXPECT_EQ(formTimeText(wallTime{}), "");
  // Trailing zeros of the fraction are dropped, so .120 is shown as .12.
  EXPECT_EQ(formTimeText(parseRFC3339("2026-12-13T18:53:06.120Z").value()), "2026-12-13T18:53:06.12Z");
  // Underscores turn into spaces and only the first letter is raised. An empty name has no first
  // letter and must stay empty.
  EXPECT_EQ(playerFieldLabel("head_mesh"), "Head mesh");
  EXPECT_EQ(playerFieldLabel(""), "");
}

}  // namespace
}  // namespace qv
