// The console's character editor: a character to the editor and back keeps
// its profile, position and vitals; a return door shows only when its
// playfield is set, and one without is stored as 0 and 0.
#include "console/character_editor.hpp"

#include "world/character_record.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Takes a live character through the editor's form and back: editor() builds the form,
// characterOf() turns it into a character again, and record() gives the stored form in which the
// results are compared. sample() supplies the same filled-in character to both tests, which then
// add the return door they need. Items stay out of the way back, so only the credits are checked
// in the editor's inventory.
character sample() {
  character c;
  c.id = 42;
  c.name = "Ossel";
  c.title = "Scout";
  c.playfield = 4001;
  c.position = {10.5f, 2, -7};
  c.rotation = {0, 0.5f, 0, 0.5f};
  c.level = 12;
  c.experience = 3400;
  c.profession = 5;
  c.health = 180;
  c.nano = 60;
  c.nanoReserved = 10;
  c.sitting = true;
  c.inventory = box<playerInventory>::of();
  c.inventory->Credits = 250;
  return c;
}

TEST(CharacterEditor, ReturnDoorsToTheEditorAndBack) {
  const statContent t;
  struct row {
    const char* name;
    std::optional<doorOrigin> live;
    std::optional<doorOrigin> shown;
    std::uint32_t storedPlayfield, storedDoor;
  };
  for (const row& r :
       {row{"no return door", std::nullopt, std::nullopt, 0, 0},
        row{"a door of playfield 0 is none, and its number is lost", doorOrigin{0, 5}, std::nullopt, 0, 0},
        row{"a return door", doorOrigin{4002, 3}, doorOrigin{4002, 3}, 4002, 3}}) {
    SCOPED_TRACE(r.name);
    character c = sample();
    c.returnDoor = r.live;
    const characterEditor e = editor(t, c);
    EXPECT_EQ(e.Position.ReturnDoor, r.shown);
    const character back = characterOf(t, e);
    // The returned character is turned into a record, because only there does a missing door
    // become the pair 0 and 0.
    const characterRecord stored = record(t, back);
    EXPECT_EQ(stored.Position.ReturnPlayfield, r.storedPlayfield);
    EXPECT_EQ(stored.Position.ReturnDoor, r.storedDoor);
  }
}

TEST(CharacterEditor, ARoundTripKeepsProfilePositionAndVitals) {
  const statContent t;
  character c = sample();
  // A playfield other than 0 lets the door survive the trip, so the Position comparison below
  // covers a real door.
  c.returnDoor = doorOrigin{4002, 3};
  const characterEditor e = editor(t, c);
  EXPECT_EQ(e.Inventory.Credits, 250u);
  EXPECT_EQ(e.Profile.Name, "Ossel");
  EXPECT_EQ(e.Vitals.NanoReserved, 10u);
  const character back = characterOf(t, e);
  // Both sides go through record(), so one comparison covers a whole section at once.
  const characterRecord before = record(t, c), after = record(t, back);
  EXPECT_EQ(after.Profile, before.Profile);
  EXPECT_EQ(after.Position, before.Position);
  EXPECT_EQ(after.Vitals, before.Vitals);
  EXPECT_FALSE(back.inventory) << "the editor's items are applied separately";
}

}  // namespace
}  // namespace qv
