/*
 * Builds one list of named fields over a characterEditor and uses it in both directions: to write
 * the editor's HTML form and to read a posted form back. Each field ties a name to a pointer, or
 * to a slot map and label, inside the editor, and its render and parse choose their handling by
 * the type of that value. The form and its reader share the list, so a name cannot mean different
 * things to the two. The list points into the editor, so the editor must stay in place while the
 * fields are in use. Building the list also adds placeholder entries, which readForm strips again
 * after parsing.
 */
#include "console/player_form.hpp"

#include "console/character_editor.hpp"
#include "database/value_forms.hpp"
#include "gamedata/choice_names.hpp"
#include "stats/stats.hpp"
#include "task/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>

namespace qv {

namespace {

// The number reader's refusals, naming the input as it was given.
error numberSyntaxError(std::string_view text) { return error("parsing " + quote(text) + ": invalid syntax"); }
error numberRangeError(std::string_view text) { return error("parsing " + quote(text) + ": value out of range"); }

// An empty text is not a number, so a blank numeric field ends as a syntax error rather than as 0.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A base-10 unsigned number of T's width: digits only, no sign.
template <typename T>
result<T> readUnsignedNumber(std::string_view text) {
  if (!allDigits(text)) return fail(numberSyntaxError(text));
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The range is tested before the value is used, because from_chars leaves v at 0 when the text
  // overflows 64 bits. For a 16-bit T, "70000" parses into v and fails against the maximum 65535,
  // while twenty nines fail through ec.
  if (ec == std::errc::result_out_of_range || v > std::numeric_limits<T>::max()) return fail(numberRangeError(text));
  if (ec != std::errc() || end != text.data() + text.size()) return fail(numberSyntaxError(text));
  return static_cast<T>(v);
}

// A base-10 signed 32-bit number with an optional sign.
result<std::int32_t> readSignedNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checked after one sign is removed, so "+-5" and a lone "-" are syntax errors. The errors quote
  // the whole text, sign included.
  if (!allDigits(digits)) return fail(numberSyntaxError(text));
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, 10);
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is out of
  // range.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail(numberRangeError(text));
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail(numberSyntaxError(text));
  // Negated in 64 bits because the magnitude 2147483648 does not fit a signed 32-bit number before
  // its sign is applied.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                  : static_cast<std::int32_t>(magnitude);
}

// Compares without regard to case. The casts to unsigned char are required, since tolower is
// undefined for a negative char.
bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A 32-bit float in decimal notation, or one of the words for infinity and
// not-a-number (which the caller refuses as not finite). A value too large
// for a float is out of range; one too small rounds towards zero.
result<float> readFloatNumber(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (sameWord(body, "inf") || sameWord(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  if (sameWord(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // from_chars takes a minus sign of its own, so without this check "+-5" would read as -5 and
  // "--5" as 5.
  if (body.empty() || body.front() == '+' || body.front() == '-') return fail(numberSyntaxError(text));
  float v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Trailing text is tested before the range, so "1e99x" is reported as bad syntax and not as too
  // large.
  if (ec == std::errc::invalid_argument || end != body.data() + body.size()) return fail(numberSyntaxError(text));
  if (ec == std::errc::result_out_of_range) {
    // Too small for a float rounds to zero or a subnormal; too large fails.
    double wide = 0;
    // from_chars gives the same error for too large and too small, so the text is read again as a
    // double to tell them apart. "1e-50" fits a double and is below 1, so it becomes 0; "1e50" is
    // not below 1 and is refused.
    const auto again = std::from_chars(body.data(), body.data() + body.size(), wide, std::chars_format::general);
    const auto mark = body.find_first_of("eE");
    // Decides when even a double cannot hold the number: the sign of the exponent then stands in
    // for the size. "1e-400" becomes 0 and "1e400" is out of range.
    const bool negativeExponent = mark != std::string_view::npos && mark + 1 < body.size() && body[mark + 1] == '-';
    const bool tiny = again.ec == std::errc() ? std::fabs(wide) < 1.0 : negativeExponent;
    if (!tiny) return fail(numberRangeError(text));
    v = again.ec == std::errc() ? static_cast<float>(wide) : 0.0f;
  }
  return negative ? -v : v;
}

// Reads a comma-separated list, keeping order and duplicates. A blank text is an empty list, but a
// blank element is not skipped: "1,,2" and "1," both fail, because the empty part is no number.
// One bad element refuses the whole list.
result<std::vector<std::uint32_t>> readNumberList(std::string_view text) {
  std::vector<std::uint32_t> out;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  const auto trimmed = [&](std::string_view part) {
    while (!part.empty() && blank(part.front())) part.remove_prefix(1);
    while (!part.empty() && blank(part.back())) part.remove_suffix(1);
    return part;
  };
  if (trimmed(text).empty()) return out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma, npos is passed as the count and takes the rest of the text. For "7,
    // 12" the first part is "7", start moves to 2, and " 12" is trimmed to "12".
    const std::string_view part = trimmed(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    auto v = readUnsignedNumber<std::uint32_t>(part);
    if (!v) return fail(v.error());
    out.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// One option of a select. The text is only a view, so what it refers to must live as long as the
// static table that holds it.
struct formChoice {
  std::uint16_t value;
  std::string_view text;
};

// The fields edited by a choice of fixed values, by exact name.
const std::map<std::string_view, std::vector<formChoice>>& formChoices() {
  // Built once, on the first call, and constant afterwards, so later calls only read it.
  static const std::map<std::string_view, std::vector<formChoice>> choices = [] {
    std::map<std::string_view, std::vector<formChoice>> c;
    const auto from = [](const auto& names) {
      std::vector<formChoice> out;
      for (const choiceName& n : names) out.push_back({n.value, n.text});
      return out;
    };
    c["profession"] = from(professionNames);
    // Two values share a text here; renderChoice adds the number in parentheses, which keeps them
    // apart on the page.
    c["appearance.race"] = {
        {0, "Unspecified"}, {1, "Default"}, {2, "Baseline skin variant"}, {3, "Baseline skin variant"}};
    c["appearance.fatness"] = {{0, "Slim"}, {1, "Normal"}, {2, "Heavy"}, {3, "Unknown"}};
    c["appearance.breed"] = from(breedNames);
    c["appearance.sex"] = from(sexNames);
    c["appearance.side"] = from(sideNames);
    // Heads are numbered only; an empty text shows the number alone.
    std::vector<formChoice> heads;
    for (std::uint16_t h = 0; h < 32; ++h) heads.push_back({h, {}});
    c["appearance.head"] = std::move(heads);
    return c;
  }();
  return choices;
}

std::string_view lastPart(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The label comes from the last part of the name alone, since the section heading already shows
// the rest: "appearance.head_mesh" gives "Head mesh".
std::string fieldLabelOf(std::string_view name) {
  const auto first = name.find('.');
  const std::string_view rest = first == std::string_view::npos ? name : name.substr(first + 1);
  const std::string_view part = lastPart(rest);
  if (name.starts_with("reclaim.") && part == "id") return "Item ID (0 = empty)";
  return playerFieldLabel(part);
}

// The number input of an integer field, with its limits.
void renderNumberInput(htmlWriter& w, std::string_view name, std::string_view value, std::string_view extra) {
  // Closes the label that playerFormField::render opened, as each of the input writers here does.
  w.print("<input type='number' name='{}' value='{}'{}></label>", name, value, trustedHTML{extra});
}

// The extra attributes of three fields whose limits are their own.
std::string_view ownAttributes(std::string_view name, std::string_view otherwise) {
  // Replaces the limits of the field's type, so level shows 1 to 200 instead of 0 to 65535. These
  // attributes guide the browser; parse checks only that the level fits 16 bits, and the saving
  // code validates the edited character after readForm.
  if (name == "name") return " maxlength='254' required";
  if (name == "level") return " min='1' max='200' required";
  if (name == "title") return " maxlength='31'";
  return otherwise;
}

void renderInput(htmlWriter& w, std::string_view name, std::string_view type, std::string_view value,
                 std::string_view extra) {
  w.print("<input type='{}' name='{}' value='{}'{}></label>", trustedHTML{type}, name, value,
          trustedHTML{ownAttributes(name, extra)});
}

void renderReclaimSlot(htmlWriter& w, std::string_view name, const std::string& current) {
  // The option values are the slot labels themselves, such as "inventory_slot_3", because parse
  // stores the posted text unchanged. A blank current selects the first option.
  w.print("<select name='{}'><option value=''{}>Choose a slot</option>", name,
          trustedHTML{current.empty() ? " selected" : ""});
  for (int n = 1; n <= 30; ++n) {
    const std::string label = fmt::format("inventory_slot_{}", n);
    w.print("<option value='{}'{}>Inventory slot {}</option>", label, trustedHTML{label == current ? " selected" : ""},
            n);
  }
  w.raw("</select></label>");
}

void renderChoice(htmlWriter& w, std::string_view name, const std::vector<formChoice>& choices, std::uint16_t current) {
  w.print("<select name='{}'>", name);
  for (const formChoice& c : choices) {
    // An option with a text reads "Slim (0)"; one without, such as a head, reads just "7".
    const std::string text = c.text.empty() ? fmt::format("{}", c.value) : fmt::format("{} ({})", c.text, c.value);
    w.print("<option value='{}'{}>{}</option>", c.value, trustedHTML{c.value == current ? " selected" : ""}, text);
  }
  w.raw("</select></label>");
}

// The values must stay the exact words "true" and "false", the only ones parse accepts for a bool.
void renderYesNo(htmlWriter& w, std::string_view name, bool current) {
  w.print("<select name='{}'><option value='false'{}>No</option><option value='true'{}>Yes</option></select></label>",
          name, trustedHTML{current ? "" : " selected"}, trustedHTML{current ? " selected" : ""});
}

// The counterpart of readNumberList: {5, 12} becomes "5, 12", whose space is trimmed on reading,
// and an empty list becomes a blank text that reads back as empty.
std::string joinNumbers(const std::vector<std::uint32_t>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(numbers[i]);
  }
  return out;
}

// These limits match the widths that readUnsignedNumber enforces for the two types.
constexpr std::string_view u16Limits = " step='1' min='0' max='65535' required";
constexpr std::string_view u32Limits = " step='1' min='0' max='4294967295' required";

// "AssaultRifle" → "assault_rifle".
std::string snakeName(std::string_view camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    // Each capital starts a new word, so a run of them is split letter by letter: "HP" becomes
    // "h_p". The index check keeps the name from starting with an underscore.
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Inventory and bank labels in reading order: the second place before the
// tenth (shorter labels first, equal lengths by bytes).
std::vector<std::string> placeOrder(const slotLabelMap& labels) {
  std::vector<std::string> out;
  for (const auto& [label, id] : labels) out.push_back(label);
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return out;
}

// The heading of a group of fields.
std::string groupHeading(std::string_view group) {
  if (group.starts_with("reclaim.")) {
    std::uint32_t n = 0;
    // Skips the eight characters of "reclaim.". Entries count from 0 in field names and from 1 on
    // the page, so "reclaim.0" is headed "Reclaim item 1".
    const std::string_view digits = group.substr(8);
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return fmt::format("Reclaim item {}", n + 1);
  }
  // Dots become separators before the label rules apply: "inventory.slots" ends as "Inventory /
  // slots (item IDs; blank = empty)".
  std::string spaced;
  for (const char c : group) {
    if (c == '.') {
      spaced += " / ";
    } else {
      spaced += c;
    }
  }
  std::string heading = playerFieldLabel(spaced);
  if (group == "inventory.slots" || group == "equipment" || group == "bank") heading += " (item IDs; blank = empty)";
  if (group == "return_door") heading += " (both 0 = none)";
  return heading;
}

// The group is all that precedes the last dot, so "inventory.slots.x" belongs to "inventory.slots"
// and "inventory.credits" to "inventory". Names without a dot share the group "Character". The
// result may view into name, which must outlive it.
std::string_view groupOf(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view("Character") : name.substr(0, dot);
}

}  // namespace

std::string formFloatText(float v) { return shortestNumberText(v); }

// The zero time is shown as blank, and parse turns a blank back into the zero time, so an unset
// time survives a save.
std::string formTimeText(wallTime t) { return t == wallTime{} ? std::string() : formatRFC3339(t); }

std::string playerFieldLabel(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', ' ');
  if (!out.empty() && out.front() >= 'a' && out.front() <= 'z')
    out.front() = static_cast<char>(out.front() - 'a' + 'A');
  return out;
}

// Opens the label and leaves closing it to the writer of the input, so a branch for a new type
// must end its output with the closing tag. The static_assert in the last branch stops compilation
// if the variant gains a type that has no branch.
void playerFormField::render(htmlWriter& w) const {
  w.print("<label>{}", fieldLabelOf(name));
  std::visit(
      [&](const auto& ref) {
        using T = std::decay_t<decltype(ref)>;
        if constexpr (std::is_same_v<T, std::string*>) {
          if (name.starts_with("reclaim.") && name.ends_with(".original_slot")) {
            renderReclaimSlot(w, name, *ref);
          } else {
            renderInput(w, name, "text", *ref, "");
          }
        } else if constexpr (std::is_same_v<T, std::uint16_t*>) {
          const auto& choices = formChoices();
          // Only 16-bit fields are looked up among the choices, by full name; those without an
          // entry get a plain number input.
          if (const auto it = choices.find(name); it != choices.end()) {
            renderChoice(w, name, it->second, *ref);
          } else {
            renderInput(w, name, "number", std::to_string(*ref), u16Limits);
          }
        } else if constexpr (std::is_same_v<T, std::uint32_t*>) {
          renderInput(w, name, "number", std::to_string(*ref), u32Limits);
        } else if constexpr (std::is_same_v<T, std::int32_t*>) {
          renderInput(w, name, "number", std::to_string(*ref), " step='1' min='-2147483648' max='2147483647' required");
        } else if constexpr (std::is_same_v<T, float*>) {
          renderInput(w, name, "number", formFloatText(*ref), " step='any' required");
        } else if constexpr (std::is_same_v<T, bool*>) {
          renderYesNo(w, name, *ref);
        } else if constexpr (std::is_same_v<T, wallTime*>) {
          renderInput(w, name, "text", formTimeText(*ref), " placeholder='RFC3339 timestamp or blank'");
        } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>*>) {
          renderInput(w, name, "text", joinNumbers(*ref), " placeholder='Catalog IDs, separated by commas'");
        } else {
          static_assert(std::is_same_v<T, playerFormSlot>);
          std::string current;
          // The map is searched by the slot's own label, not by the field's full name. A missing
          // map, a missing label and an empty place all show a blank input.
          if (ref.slots) {
            const auto it = ref.slots->find(ref.name);
            if (it != ref.slots->end() && it->second) current = std::to_string(*it->second);
          }
          // Has no "required", unlike the other number inputs, because a blank is how a place is
          // emptied.
          renderNumberInput(w, name, current, " step='1' min='0' max='4294967295' placeholder='Empty'");
        }
      },
      value);
}

// Writes the target only once the text has been accepted, so a refused text leaves the old value.
// It checks form and width, not meaning: a 16-bit field takes numbers that its select does not
// offer.
error playerFormField::parse(std::string_view text) const {
  return std::visit(
      [&](const auto& ref) -> error {
        using T = std::decay_t<decltype(ref)>;
        if constexpr (std::is_same_v<T, std::string*>) {
          *ref = std::string(text);
          return {};
        } else if constexpr (std::is_same_v<T, std::uint16_t*> || std::is_same_v<T, std::uint32_t*>) {
          auto v = readUnsignedNumber<std::remove_pointer_t<T>>(text);
          if (!v) return v.error();
          *ref = *v;
          return {};
        } else if constexpr (std::is_same_v<T, std::int32_t*>) {
          auto v = readSignedNumber(text);
          if (!v) return v.error();
          *ref = *v;
          return {};
        } else if constexpr (std::is_same_v<T, float*>) {
          auto v = readFloatNumber(text);
          if (!v) return v.error();
          // readFloatNumber accepts the words for infinity and not-a-number, so they have to be
          // stopped here.
          if (!std::isfinite(*v)) return error("must be a finite number");
          *ref = *v;
          return {};
        } else if constexpr (std::is_same_v<T, bool*>) {
          if (text != "true" && text != "false") return error("choose Yes or No");
          *ref = text == "true";
          return {};
        } else if constexpr (std::is_same_v<T, wallTime*>) {
          if (text.empty()) {
            *ref = wallTime{};
            return {};
          }
          auto t = parseRFC3339(text);
          if (!t) return t.error();
          *ref = *t;
          return {};
        } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>*>) {
          auto list = readNumberList(text);
          if (!list) return list.error();
          *ref = std::move(*list);
          return {};
        } else {
          static_assert(std::is_same_v<T, playerFormSlot>);
          if (!ref.slots) return error("no slot map");
          // A blank empties the place but keeps its label in the map. A "0" is not a blank: it is
          // stored as item ID 0, unlike in the reclaim entries, where 0 means empty.
          if (text.empty()) {
            (*ref.slots)[ref.name] = std::nullopt;
            return {};
          }
          auto id = readUnsignedNumber<std::uint32_t>(text);
          if (!id) return id.error();
          (*ref.slots)[ref.name] = *id;
          return {};
        }
      },
      value);
}

// Applies a submitted form to the fields. A field that was not submitted keeps its value, while an
// unknown name is an error. Values are applied in the order of their names and the first error
// stops the work, with earlier fields already written, so the target should be a copy that can be
// dropped on failure, as the local editor in checkUserEdit is.
error readAdminFields(std::span<const playerFormField> fields, const formValues& submitted) {
  std::map<std::string_view, const playerFormField*> byName;
  for (const playerFormField& f : fields) byName.emplace(f.name, &f);
  std::map<std::string_view, std::vector<std::string_view>> values;
  for (const auto& [key, value] : submitted.pairs()) values[key].push_back(value);
  for (const auto& [key, texts] : values) {
    const auto it = byName.find(key);
    if (it == byName.end()) return error("unknown field " + quote(key));
    // A name is in the map only if it was submitted, so this refuses repeats; otherwise the last
    // value would silently win.
    if (texts.size() != 1) return error("expected one value for " + std::string(key));
    if (error err = it->second->parse(texts.front())) return error(std::string(key) + ": " + err.message());
  }
  return {};
}

// Changes the editor as well as listing it: an absent return door becomes 0/0 and a blank reclaim
// entry is appended, so that the form has inputs for adding them. Call it once per editor, as each
// call appends another entry. The fields hold pointers into e, so neither move e nor resize its
// reclaim list while they are in use.
std::vector<playerFormField> formFields(characterEditor& e) {
  if (!e.Position.ReturnDoor) e.Position.ReturnDoor = doorOrigin{0, 0};
  // Must come before the addresses of reclaim entries are taken below, since growing the vector
  // can move them.
  e.Inventory.Reclaim.push_back(reclaimReference{});

  playerProfile& p = e.Profile;
  std::vector<playerFormField> f;
  f.reserve(128 + e.Inventory.Slots.size() + e.Equipment.size() + e.Bank.size() + 3 * e.Inventory.Reclaim.size());
  // The order of the calls is the order on the page. Fields of one group must be added together,
  // because renderPlayerForm starts a new section whenever the group changes.
  const auto add = [&f](std::string name, playerFormValue v) { f.push_back({std::move(name), v}); };
  add("name", &p.Name);
  add("title", &p.Title);
  add("level", &p.Level);
  add("profession", &p.Profession);
  add("experience", &p.Experience);
  add("insured_experience", &p.InsuredExperience);
  add("running", &p.Running);
  add("appearance.race", &p.Appearance.Race);
  add("appearance.fatness", &p.Appearance.Fatness);
  add("appearance.breed", &p.Appearance.Breed);
  add("appearance.sex", &p.Appearance.Sex);
  add("appearance.side", &p.Appearance.Side);
  add("appearance.head", &p.Appearance.Head);
  add("appearance.head_mesh", &p.HeadMesh);
  add("appearance.height", &p.Height);
  add("appearance.monster_data", &p.MonsterData);
  add("stats.improvement_points", &p.Stats.ImprovementPoints);
// Adds a field for each stat in QV_CHARACTER_STATS, named after the C++ identifiers: a member
// AssaultRifle ends in ".assault_rifle". Renaming a group or member therefore renames its form
// field too.
#define QV_EDITOR_STAT_FIELD(group, member, id) \
  add("stats." + snakeName(#group) + "." + snakeName(#member), &p.Stats.group.member);
  QV_CHARACTER_STATS(QV_EDITOR_STAT_FIELD)
#undef QV_EDITOR_STAT_FIELD
  playerPosition& pos = e.Position;
  add("location.playfield", &pos.Playfield);
  add("position.x", &pos.Position[0]);
  add("position.y", &pos.Position[1]);
  add("position.z", &pos.Position[2]);
  add("rotation.x", &pos.Rotation[0]);
  add("rotation.y", &pos.Rotation[1]);
  add("rotation.z", &pos.Rotation[2]);
  add("rotation.w", &pos.Rotation[3]);
  add("return_door.playfield", &pos.ReturnDoor->playfield);
  add("return_door.door", &pos.ReturnDoor->door);
  playerVitals& v = e.Vitals;
  add("vitals.health", &v.Health);
  add("vitals.nano", &v.Nano);
  add("vitals.sitting", &v.Sitting);
  add("vitals.agg_def", &v.AggDef);
  add("vitals.recharge_until", &v.RechargeUntil);
  add("vitals.nano_recharge_until", &v.NanoRechargeUntil);
  add("vitals.regeneration_at", &v.RegenerationAt);
  add("vitals.regeneration_seconds", &v.RegenerationSeconds);
  add("vitals.resurrection_shock", &v.ResurrectionShock);
  add("recovery.resurrection_terminal", &p.ResurrectionTerminal);
  add("recovery.implant_changes_until", &p.ImplantChangesUntil);
  inventoryReferences& inv = e.Inventory;
  add("inventory.credits", &inv.Credits);
  add("inventory.clan_tokens", &inv.ClanTokens);
  add("inventory.syndicate_tokens", &inv.SyndicateTokens);
  add("inventory.learned_nanos", &inv.LearnedNanos);
  add("inventory.map_flags.0", &inv.MapFlags[0]);
  add("inventory.map_flags.1", &inv.MapFlags[1]);
  add("inventory.map_flags.2", &inv.MapFlags[2]);

  // Only labels already in the maps become fields, so a post naming any other label is refused as
  // an unknown field.
  for (const std::string& label : placeOrder(inv.Slots)) {
    add("inventory.slots." + label, playerFormSlot{&inv.Slots, label});
  }
  for (const auto& [label, id] : e.Equipment) add("equipment." + label, playerFormSlot{&e.Equipment, label});
  for (const std::string& label : placeOrder(e.Bank)) add("bank." + label, playerFormSlot{&e.Bank, label});
  // The number in the name is the entry's position in the list. With two stored entries the names
  // run from reclaim.0 to reclaim.2, the last being the blank one, and a posted reclaim.3 is
  // unknown.
  for (std::size_t n = 0; n < inv.Reclaim.size(); ++n) {
    reclaimReference& r = inv.Reclaim[n];
    add(fmt::format("reclaim.{}.id", n), &r.ID);
    add(fmt::format("reclaim.{}.original_slot", n), &r.Slot);
    add(fmt::format("reclaim.{}.available_at", n), &r.AvailableAt);
  }
  return f;
}

// Takes the editor by value because formFields adds placeholders to it; the caller's editor stays
// as it was, and the copy lives as long as the fields that point into it.
void renderPlayerForm(htmlWriter& w, characterEditor e) {
  const std::vector<playerFormField> fields = formFields(e);
  w.raw(
      "<style>.player-editor .editor-fields{display:grid;grid-template-columns:repeat(auto-fill,minmax(210px,1fr));"
      "gap:12px}.player-editor label{display:flex;flex-direction:column;gap:4px}.player-editor label>*{width:100%;"
      "box-sizing:border-box}.player-editor h3{margin-top:0}</style>");
  w.print("<form class='player-editor' method='post' action='admin/players/{}'>", e.Profile.ID);
  std::string_view group;
  bool first = true;
  for (const playerFormField& field : fields) {
    const std::string_view g = groupOf(field.name);
    // The flag tells whether a section is open and has to be closed before the next one starts.
    if (first || g != group) {
      if (!first) w.raw("</div></section>");
      w.print("<section><h3>{}</h3><div class='editor-fields'>", groupHeading(g));
      group = g;
      first = false;
    }
    field.render(w);
  }
  // Closes the last section. One is open here because formFields returns fixed fields even for an
  // empty inventory.
  w.raw("</div></section><button>Save</button></form>");
}

// Reads a posted form into e, which should already hold the character's current values, since
// fields absent from the post keep them. On an error e is left partly changed and still has the
// placeholders, so the caller should discard it.
error readForm(characterEditor& e, const formValues& submitted) {
  const std::vector<playerFormField> fields = formFields(e);
  if (error err = readAdminFields(fields, submitted)) return err;
  // Removes the untouched blank entry and those the user set to 0; the rest move up in order. This
  // waits until parsing is done because erasing shifts the entries that the fields point to.
  std::erase_if(e.Inventory.Reclaim, [](const reclaimReference& r) { return r.ID == 0; });
  // Undoes the placeholder door: 0/0 means none, while a door with either number nonzero is kept.
  if (e.Position.ReturnDoor && e.Position.ReturnDoor->playfield == 0 && e.Position.ReturnDoor->door == 0) {
    e.Position.ReturnDoor.reset();
  }
  return {};
}

}  // namespace qv
