/*
 * Turns what a visitor typed and picked in a creation form into a stored-form name and a level 1
 * character. browserCreation reads the numbers out of the request body and hands them to
 * creationCharacter, which checks them against the head table and the allowed ranges before it
 * looks for a starting place. Both report a bad choice with the same two fixed errors, the head's
 * before the others. The name is checked separately by browserPlayerName and is not put into the
 * character here.
 */
#include "browser/browser_character.hpp"

#include "database/users.hpp"
#include "gamedata/load.hpp"
#include "items/starting_items.hpp"
#include "session/appearance.hpp"
#include "web/router.hpp"
#include "world/character_record.hpp"

#include <charconv>
#include <limits>

namespace qv {

namespace {

const error& browserCharacterHeadRefused() {
  static const error e("choose an original player head");
  return e;
}

const error& browserCharacterChoiceRefused() {
  static const error e("choose a profession, side, build and height");
  return e;
}

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// The first value of `key` in a URL-encoded form ("+" is a blank).
std::optional<std::string> browserFormValue(std::string_view form, std::string_view key) {
  while (!form.empty()) {
    const std::size_t amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view{} : form.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const auto decode = [](std::string_view raw) {
      std::string plain(raw);
      for (char& c : plain) {
        // Plus signs are replaced before unescaping, so an escaped plus, "%2B", survives as a real
        // one.
        if (c == '+') c = ' ';
      }
      return unescapePath(plain);
    };
    const auto name = decode(pair.substr(0, eq));
    // A field whose name cannot be decoded is passed over, but a malformed value of the wanted
    // field ends the search with nullopt, even if the field appears again later.
    if (!name || *name != key) continue;
    return decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return std::nullopt;
}

// A decimal number that fits T, nothing else around it.
template <typename T>
std::optional<T> browserFormNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Text left after the number is refused, as is a value too large for the type: for 16 bits both
  // "12a" and "70000" give nullopt.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> browserPlayerName(std::string_view requested) {
  if (requested.find('\0') != std::string_view::npos) return std::nullopt;
  std::string name;
  for (const char c : requested) {
    // Other characters are dropped, not refused: "Bob-Smith 7" becomes "bobsmith7" and is returned
    // as "Bobsmith7".
    if (asciiLetter(c) || asciiDigit(c)) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // The length is counted after dropping, so punctuation and blanks do not help to reach four.
  if (name.size() < 4 || name.size() > 12) return std::nullopt;
  bool digits = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (asciiDigit(name[i])) {
      // "bob12" fails here because its fourth character is a digit, while "bobby12" passes.
      if (i < 4) return std::nullopt;
      digits = true;
    } else if (digits) {
      // A letter after a digit would put digits in the middle of the name.
      return std::nullopt;
    }
  }
  // The loop has made sure that the first character is a lower-case letter, which this arithmetic
  // needs.
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

result<character> creationCharacter(const worldServices& services, std::uint32_t headMesh, std::uint16_t profession,
                                    std::uint16_t side, std::uint16_t build, std::uint16_t height) {
  const PlayerHead* head = nullptr;
  // Mesh 0 is refused without a search, so a table row holding 0 could not be chosen.
  if (headMesh != 0) {
    for (const PlayerHead& h : gameTables(services).PlayerAppearances.Heads) {
      if (h.Mesh == headMesh) {
        head = &h;
        break;
      }
    }
  }
  if (!head) return fail(browserCharacterHeadRefused());
  if (profession < firstProfession || profession > lastProfession || side > lastSide || build > 2 ||
      (height != 90 && height != 100 && height != 110))
    return fail(browserCharacterChoiceRefused());
  userData form;
  form.Level = 1;
  form.Running = true;
  // Race, breed and sex come from the head's table row, not from the form, so they always agree
  // with the chosen head.
  form.Appearance = packed(appearanceFields{
      .Race = head->Race, .Fatness = build, .Breed = head->Breed, .Sex = head->Sex, .Side = side, .Head = 0});
  form.HeadMesh = headMesh;
  form.Height = height;
  form.Profession = profession;
  // Both pointers are dereferenced in the next step, so their absence has to become an error
  // first.
  if (!services.zoneLinks || !services.terrain) return fail(error("the world has no training grounds loaded"));
  auto spot = startingPosition(*services.zoneLinks, *services.terrain, side);
  if (!spot) return fail(spot.error());
  form.Playfield = spot->playfield;
  form.Position = spot->position;
  form.Rotation = spot->rotation;
  form.ReturnDoor = spot->returnDoor;
  return characterOf(*services.statTables, form);
}

result<character> browserCreation(const worldServices& services, const httpRequest& req) {
  const std::string_view form = req.body;
  const auto head = browserFormNumber<std::uint32_t>(browserFormValue(form, "head_mesh"));
  if (!head) return fail(browserCharacterHeadRefused());
  const auto profession = browserFormNumber<std::uint16_t>(browserFormValue(form, "profession"));
  const auto side = browserFormNumber<std::uint16_t>(browserFormValue(form, "side"));
  const auto build = browserFormNumber<std::uint16_t>(browserFormValue(form, "build"));
  const auto height = browserFormNumber<std::uint16_t>(browserFormValue(form, "height"));
  // A missing field and an unreadable number get the same answer as a value out of range.
  if (!profession || !side || !build || !height) return fail(browserCharacterChoiceRefused());
  return creationCharacter(services, *head, *profession, *side, *build, *height);
}

}  // namespace qv
