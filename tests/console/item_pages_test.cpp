// The item instance pages behind the real front, on a zone that holds the
// whole world: creation of unassigned items, the list and the item page,
// property edits with their checks, and assignment to a free place.
#include "player_edit_fixture.hpp"

#include "console/forms.hpp"
#include "console/item_edit.hpp"
#include "database/item_holder.hpp"
#include "protocol/message_types.hpp"
#include "../world/item_templates.hpp"

namespace qv {
namespace {

// Posts forms and reads pages through the console, then compares three things: the HTTP answer,
// the rows of items and item_locations, and the server's live memory. A test prepares players,
// stored items or content first, calls startConsole, and then sends requests with the session. An
// item's life runs from create, which leaves it without a location row, through an assignment or a
// container's slots form, which gives it one. Refusal tests therefore check the unchanged rows as
// well as the status and text.
constexpr std::uint32_t pagesSatchel = 300030;                          // a portable container
constexpr std::uint32_t pagesPikeLow = 300001, pagesPikeHigh = 300002;  // one family, qualities 1 to 200

// The two helpers cover both ends of a test: create makes an item the way an administrator would,
// while placeOf reads the database directly, so a page that shows a wrong place cannot hide it.
struct ItemPages : livePlayerTest {
  // Creates an item of `templateID` through the console; its id.
  std::uint32_t create(std::uint32_t templateID) {
    // The form carries nothing but the template; the server picks the id and answers with a
    // redirect to the new item's page.
    const httpResponse res = post("/admin/items", fmt::format("template={}", templateID), session);
    EXPECT_EQ(res.status, 303) << res.body;
    const std::string_view location = res.header("Location");
    EXPECT_TRUE(location.starts_with("/admin/items/")) << location;
    // The prefix "/admin/items/" is 13 characters long, so "/admin/items/7" leaves "7". The id is
    // known to the tests through this redirect alone.
    return static_cast<std::uint32_t>(std::stoul(std::string(location.substr(13))));
  }
  // Gives the item's place as player/container/slot, with 0 for an owner column that is null:
  // "5/0/65" is slot 65 of player 5, "0/8/3" slot 3 of container 8. An item without a location row
  // gives an empty string. A bank or resource owner is not selected, so such an item would read as
  // "0/0/slot".
  std::string placeOf(std::uint32_t item) {
    std::string out;
    EXPECT_FALSE(db->forEach(
        "SELECT COALESCE(player_id, 0), COALESCE(backpack_id, 0), slot FROM item_locations WHERE item_id = ?",
        [&](const statement& row) {
          std::uint32_t player = 0, bag = 0, slot = 0;
          if (error e = row.scan(player, bag, slot)) return e;
          out = fmt::format("{}/{}/{}", player, bag, slot);
          return error();
        },
        item));
    return out;
  }
};

TEST_F(ItemPages, CreatedItemsAreUnassignedAndListed) {
  addPlayer(5, {});
  startConsole();
  const std::uint32_t cap = create(capTemplate);
  const std::uint32_t satchel = create(pagesSatchel);
  // Ids are handed out one after another, whatever the template.
  EXPECT_EQ(satchel, cap + 1);
  // Neither count nor quality was posted: a new item starts with a count of 1, and the cap with
  // quality 20.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM items WHERE id = {} AND count = 1 AND quality = 20", cap)), 1);
  // Being unassigned is the absence of a location row, not a row with empty owners.
  EXPECT_EQ(locationCount(cap), 0);

  const httpResponse list = get("/admin/items", session);
  ASSERT_EQ(list.status, 200) << list.body;
  expectConsoleHeaders(list, list.body);
  EXPECT_TRUE(contains(list.body, "<h1>Item instances</h1>"));
  // The end of the cap's row: quality, count, holder, and a last cell that stays empty while
  // nobody holds the item.
  EXPECT_TRUE(contains(list.body, fmt::format("<td>20</td><td>1</td><td>Unassigned</td><td></td></tr>"))) << list.body;
  // Template and owner ids are searched though not shown.
  const httpResponse byTemplate = get(fmt::format("/admin/items?q={}", pagesSatchel), session);
  // The closing quote belongs to the search text: without it, item 1 would also be found in a link
  // to item 12.
  EXPECT_TRUE(contains(byTemplate.body, fmt::format("admin/items/{}'", satchel)));
  EXPECT_FALSE(contains(byTemplate.body, fmt::format("admin/items/{}'", cap)));

  const httpResponse page = get(fmt::format("/admin/items/{}", satchel), session);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<h2>Assign item</h2>"));
  EXPECT_TRUE(contains(page.body, "<option value='5'>Player 5 (5)</option>"));
  EXPECT_FALSE(contains(page.body, "name='destination'")) << "no player chosen yet";
  // Counts the empty places by searching again from one character past each hit. A new satchel has
  // nothing in it, so the number of placeholders is its number of places, 21, and the last field
  // is slot_21 because field names start at 1.
  int emptyPlaces = 0;
  for (auto at = page.body.find("placeholder='Empty'"); at != std::string::npos;
       at = page.body.find("placeholder='Empty'", at + 1))
    ++emptyPlaces;
  EXPECT_EQ(emptyPlaces, 21);
  EXPECT_TRUE(contains(page.body, "name='slots.slot_21'"));
  EXPECT_TRUE(contains(page.body, "<summary>Source catalog record</summary><pre>record_type: 1000020"));
}

TEST_F(ItemPages, CreationRefusals) {
  startConsole();
  // Not a number, empty, negative, a number without a template, and no template field at all: the
  // five share one answer, so the text does not tell which check failed.
  for (const std::string body : {"template=abc", "template=", "template=-1", "template=99999999", "nothing=1"}) {
    const httpResponse res = post("/admin/items", body, session);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "Invalid item template\n") << body;
  }
  // A refusal must come before anything is stored.
  EXPECT_EQ(count("SELECT count(*) FROM items"), 0);
}

TEST_F(ItemPages, AStackWithoutAFullCountIsRefusedAndItsIDStaysUsed) {
  gameContent content;
  addItemTemplate(content, plainTemplate, 51022, 0);
  // The record just added is the last one, so its quality has to be set before the next template
  // is added.
  content.ItemRecords.back().Quality = 1;
  addItemTemplate(content, stackTemplate, 51005, 0x200);
  content.ItemRecords.back().Quality = 1;
  srv->content = &content;
  startConsole();
  const std::uint32_t first = create(plainTemplate);
  const httpResponse res = post("/admin/items", fmt::format("template={}", stackTemplate), session);
  // The form itself is valid, so this is a server error and not a 400. The message names the id
  // that the failed item had already taken.
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_TRUE(contains(res.body, std::to_string(first + 1))) << res.body;
  // The failed id is not handed out again: if the first item is 1, the refused stack used 2 and
  // this one becomes 3, leaving two rows.
  EXPECT_EQ(create(plainTemplate), first + 2);
  EXPECT_EQ(count("SELECT count(*) FROM items"), 2);
}

TEST_F(ItemPages, AnItemOfAnUnknownTemplateShowsNoTemplateParts) {
  // Stored directly, because the creation form refuses a template that the catalog does not have.
  storeItem({.ID = 40, .Type = 51022, .Template = 4242, .Quality = 3, .Count = 1});
  startConsole();
  const httpResponse list = get("/admin/items", session);
  EXPECT_TRUE(contains(list.body, "Unknown template")) << list.body;
  const httpResponse page = get("/admin/items/40", session);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_FALSE(contains(page.body, "<h2><")) << "no heading with a name";
  EXPECT_FALSE(contains(page.body, "Description"));
  EXPECT_FALSE(contains(page.body, "Source catalog record"));
  // The edit form still works from the stored row, which needs no template.
  EXPECT_TRUE(contains(page.body, "name='quality' value='3'"));
  // A well-formed id without an item is 404; text that is no id is 400.
  EXPECT_EQ(get("/admin/items/41", session).status, 404);
  EXPECT_EQ(get("/admin/items/x1", session).status, 400);
}

TEST_F(ItemPages, AssignmentPlacesTheItemAndTellsAnIdleClient) {
  playerInventory inv;
  // The cap in slot 64 makes that slot taken, so the page has one place to leave out and 65 is the
  // next one it offers.
  inv.Items = {editCap(20, 64)};
  auto live = addPlayer(5, inv);
  online(5);
  startConsole();
  const std::uint32_t cap = create(capTemplate);

  const httpResponse page = get(fmt::format("/admin/items/{}?owner=5", cap), session);
  EXPECT_TRUE(contains(page.body, "<label>Free slot for Player 5 <select name='destination' required>"));
  EXPECT_FALSE(contains(page.body, "<option value='0:64'>")) << "slot 64 is taken";
  EXPECT_TRUE(contains(page.body, "<option value='0:65'>inventory_slot_2</option>")) << page.body;
  // A player id without a player leaves only the choice of a player.
  EXPECT_FALSE(contains(get(fmt::format("/admin/items/{}?owner=9", cap), session).body, "name='destination'"));

  // A destination is written container:slot, where container 0 means the player's own inventory.
  const httpResponse res = post(fmt::format("/admin/items/{}", cap), "action=assign&owner=5&destination=0:65", session);
  EXPECT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header("Location"), fmt::format("/admin/items/{}", cap));
  EXPECT_EQ(placeOf(cap), "5/0/65");
  // The running player's inventory is changed along with the database, giving the old cap and the
  // new one.
  EXPECT_EQ(live->inventory->Items.size(), 2u);
  // The client learns of the item from an inventory addition; no teleport may be sent for it.
  const auto types = typesSent(5);
  EXPECT_NE(std::ranges::find(types, inventoryAdditionMessage), types.end());
  EXPECT_EQ(std::ranges::find(types, teleportMessage), types.end());
  // The assigned item's page offers no assignment any more.
  EXPECT_FALSE(contains(get(fmt::format("/admin/items/{}", cap), session).body, "Assign item"));

  // Assigned meanwhile: refused, nothing changes.
  const httpResponse again =
      post(fmt::format("/admin/items/{}", cap), "action=assign&owner=5&destination=0:66", session);
  // Slot 66 is free, so the refusal can come only from the item already having a place.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "Item is already assigned or destination is not a free compatible slot\n");
  EXPECT_EQ(placeOf(cap), "5/0/65");
}

TEST_F(ItemPages, AssignmentRefusals) {
  playerInventory inv;
  inv.Items = {editCap(20, 64)};
  addPlayer(5, inv);
  startConsole();
  const std::uint32_t cap = create(capTemplate);
  struct row {
    std::string body;
    int status;
    std::string text;
  };
  const std::string malformed = "Invalid item, owner or slot\n";
  const std::string notFree = "Item is already assigned or destination is not a free compatible slot\n";
  // Form decoding turns "+" into a space and "%2B" into "+", so those rows send "66 " and "+0".
  // Numbers must be in their plain form: leading zeros, signs, missing or extra parts are
  // malformed. A well-formed destination that cannot take the item gets the second text, and an
  // owner who does not exist gets 404.
  const row rows[] = {
      {"action=assign&owner=5&destination=0:066", 400, malformed},
      {"action=assign&owner=5&destination=0:66+", 400, malformed},  // a trailing space
      {"action=assign&owner=5&destination=00:66", 400, malformed},
      {"action=assign&owner=5&destination=%2B0:66", 400, malformed},
      {"action=assign&owner=5&destination=0:", 400, malformed},
      {"action=assign&owner=5&destination=0:66:1", 400, malformed},
      {"action=assign&owner=5", 400, malformed},
      {"action=assign&owner=x&destination=0:66", 400, malformed},
      {"action=assign&owner=5&destination=0:64", 400, notFree},  // taken
      {"action=assign&owner=5&destination=0:94", 400, notFree},  // past the inventory
      {"action=assign&owner=5&destination=7:0", 400, notFree},   // no such container
      {"action=assign&owner=6&destination=0:66", 404, "404 page not found\n"},
  };
  // One cap serves all rows. That works because a refusal leaves it unassigned, which the location
  // count after the loop confirms.
  for (const row& r : rows) {
    const httpResponse res = post(fmt::format("/admin/items/{}", cap), r.body, session);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(res.body, r.text) << r.body;
  }
  EXPECT_EQ(post("/admin/items/999", "action=assign&owner=5&destination=0:66", session).status, 404);
  EXPECT_EQ(locationCount(cap), 0);
}

TEST_F(ItemPages, PropertyEditsAreCheckedAgainstTheCatalog) {
  playerInventory inv;
  inv.Items = {editCap(20, 64)};
  addPlayer(5, inv);
  startConsole();
  const std::uint32_t pike = create(pagesPikeLow);
  const std::string refused =
      "Invalid item properties; use the catalog type and authored quality or a reviewed family's quality range\n";
  struct row {
    std::string body;
    int status;
    std::string text;  // empty: the 303
  };
  // The rows run in order on the same pike, so the accepted edits build on each other: quality
  // 200, then 57, then the family's other template with quality 1. Fields that are not posted keep
  // their stored values. A slots field is unknown here because a pike is no container, and 65536
  // is one more than 16 bits can hold.
  const row rows[] = {
      {"quality=0", 400, refused},
      {"quality=201", 400, refused},
      {"type=51022", 400, refused},
      {fmt::format("template={}&quality=17", capTemplate), 400, refused},  // a cap has only its own quality
      {"action=sell", 400, "unknown field \"action\"\n"},
      {"quality=5&quality=6", 400, "expected one value for quality\n"},
      {"count=65536", 400, "count: parsing \"65536\": value out of range\n"},
      {"slots.slot_1=3", 400, "unknown field \"slots.slot_1\"\n"},
      {"quality=200", 303, ""},
      {"quality=57", 303, ""},
      {fmt::format("template={}&quality=1", pagesPikeHigh), 303, ""},
  };
  for (const row& r : rows) {
    const httpResponse res = post(fmt::format("/admin/items/{}", pike), r.body, session);
    EXPECT_EQ(res.status, r.status) << r.body;
    // For a redirect the body is not compared.
    if (!r.text.empty()) {
      EXPECT_EQ(res.body, r.text) << r.body;
    }
  }
  // The last accepted row is what remains, with the count still 1 as created.
  EXPECT_EQ(
      count(fmt::format("SELECT count(*) FROM items WHERE id = {} AND template = {} AND quality = 1 AND count = 1",
                        pike, pagesPikeHigh)),
      1);
}

TEST_F(ItemPages, AHeldItemsEditReachesItsPlayer) {
  playerInventory inv;
  inv.Items = {editCap(20, 64)};
  // Item 21 lies in the bank, not among the carried items, so the edit has to find it in a second
  // list of the same inventory.
  inv.Bank = {{.ID = 21, .Type = 51018, .Template = pagesPikeLow, .Quality = 1, .Slot = 0, .Count = 1, .Ammo = 0}};
  auto live = addPlayer(5, inv);
  online(5);
  startConsole();
  const httpResponse res = post("/admin/items/21", "quality=57", session);
  EXPECT_EQ(res.status, 303) << res.body;
  // Checked in memory and in the database, since a running player's inventory would otherwise keep
  // showing quality 1.
  EXPECT_EQ(live->inventory->Bank.at(0).Quality, 57u);
  EXPECT_EQ(count("SELECT quality FROM items WHERE id = 21"), 57);
  EXPECT_EQ(count("SELECT bank_player_id FROM item_locations WHERE item_id = 21"), 5) << "still in the bank";
  // A count other than 1 is for stacks only.
  const httpResponse stacked = post("/admin/items/20", "count=3", session);
  EXPECT_EQ(stacked.status, 400);
  EXPECT_EQ(count("SELECT count FROM items WHERE id = 20"), 1);
  EXPECT_EQ(live->inventory->Items.at(0).Count, 1);
}

TEST_F(ItemPages, AContainersPlacesTakeAndGiveBackUnassignedItems) {
  startConsole();
  const std::uint32_t satchel = create(pagesSatchel);
  const std::uint32_t a = create(capTemplate);
  const std::uint32_t b = create(capTemplate);
  // Field names count from 1 and stored slots from 0: slot_1 becomes slot 0 and slot_4 becomes
  // slot 3.
  EXPECT_EQ(post(fmt::format("/admin/items/{}", satchel), fmt::format("slots.slot_1={}&slots.slot_4={}", a, b), session)
                .status,
            303);
  EXPECT_EQ(placeOf(a), fmt::format("0/{}/0", satchel));
  EXPECT_EQ(placeOf(b), fmt::format("0/{}/3", satchel));
  EXPECT_EQ(locationCount(satchel), 0) << "the container stays unassigned";
  const httpResponse page = get(fmt::format("/admin/items/{}", a), session);
  EXPECT_TRUE(contains(page.body, fmt::format("<a href='admin/items/{}'>Container {}, slot_1</a>", satchel, satchel)))
      << page.body;
  EXPECT_TRUE(contains(get(fmt::format("/admin/items/{}", satchel), session).body, "<h2>Contents</h2>"));

  // Emptied places give their items back to nobody; they keep their records.
  EXPECT_EQ(post(fmt::format("/admin/items/{}", satchel), "slots.slot_1=", session).status, 303);
  EXPECT_EQ(locationCount(a), 0);
  EXPECT_EQ(placeOf(b), fmt::format("0/{}/3", satchel));
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM items WHERE id = {}", a)), 1);
  // An item inside a container is no container place of another.
  const std::uint32_t other = create(pagesSatchel);
  // The target place is free and the cap is a valid item; it is refused because it already lies in
  // the first satchel.
  const httpResponse twice = post(fmt::format("/admin/items/{}", other), fmt::format("slots.slot_1={}", b), session);
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(placeOf(b), fmt::format("0/{}/3", satchel));
}

// An item lying in a container is never edited into a container: the stored
// items would no longer load. Refused whether the container lies unassigned
// or in a player's inventory; nothing changes.
TEST_F(ItemPages, AnItemInAContainerIsNotMadeAContainer) {
  playerInventory inv;
  inv.Items = {editCap(20, 64)};
  auto live = addPlayer(5, inv);
  startConsole();
  const std::uint32_t satchel = create(pagesSatchel);
  const std::uint32_t cap = create(capTemplate);
  ASSERT_EQ(post(fmt::format("/admin/items/{}", satchel), fmt::format("slots.slot_2={}", cap), session).status, 303);
  const std::string nested = fmt::format("item {} is nested or assigned more than once\n", cap);
  // Type, template and quality agree with each other, so the catalog check has nothing to object
  // to and the nesting rule is what refuses. The same form is accepted at the end of the test.
  const std::string intoSatchel = fmt::format("type=51017&template={}&quality=1", pagesSatchel);
  // Posts the same edit in both situations and checks that the stored row, the server's memory and
  // the place all still show a cap in the satchel's second place.
  const auto expectRefused = [&](const char* where, const std::string& text) {
    SCOPED_TRACE(where);
    const httpResponse res = post(fmt::format("/admin/items/{}", cap), intoSatchel, session);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, text);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM items WHERE id = {} AND type = 51022 AND template = {}", cap,
                                capTemplate)),
              1);
    EXPECT_EQ(srv->items.at(cap).Type, 51022u);
    EXPECT_EQ(placeOf(cap), fmt::format("0/{}/1", satchel));
  };
  expectRefused("an unassigned container", nested);
  // The satchel moves with its contents: the cap keeps its location row under the satchel and
  // appears in the player's Containers under the satchel's id.
  ASSERT_EQ(post(fmt::format("/admin/items/{}", satchel), "action=assign&owner=5&destination=0:65", session).status,
            303);
  ASSERT_EQ(live->inventory->Containers.at(satchel).size(), 1u);
  // The player's inventory check finds it first there.
  expectRefused("a carried container", "player 5: invalid backpack item identity or slot\n");
  EXPECT_EQ(live->inventory->Containers.at(satchel).at(0).Type, 51022u);
  // Out of the container the same edit is allowed.
  ASSERT_EQ(post(fmt::format("/admin/items/{}", satchel), "slots.slot_2=", session).status, 303);
  EXPECT_EQ(post(fmt::format("/admin/items/{}", cap), intoSatchel, session).status, 303);
}

// The holder of an item, directly or through its container, as one query finds it.
TEST_F(ItemPages, TheOwnerLookUpFollowsContainers) {
  playerInventory inv;
  inv.Items = {editCap(20, 64)};
  addPlayer(5, inv);
  // These calls store the items alone; their places are inserted by hand below, so that each kind
  // of holder appears once.
  for (std::uint32_t id : {30u, 31u, 32u, 33u, 34u, 35u}) storeItem(editCap(id, 0));
  storeItem({.ID = 40, .Type = 51017, .Template = pagesSatchel, .Quality = 1, .Count = 1});
  storeItem({.ID = 41, .Type = 51017, .Template = pagesSatchel, .Quality = 1, .Count = 1});
  ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, bank_player_id, slot) VALUES (40, 5, 3)"));
  ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, backpack_id, slot) VALUES (30, 40, 0), (31, 41, 2)"));
  ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, resource_id, slot) VALUES (32, 77, 0)"));
  struct row {
    std::uint32_t item;
    itemHolderIDs owner;
  };
  // The first number of an expected holder is the outermost item, the second the player and the
  // last the resource. Item 30 lies in container 40, which is in player 5's bank, so it gives 40
  // and 5; item 31 gives its container 41 and no player.
  const row rows[] = {
      {20, {20, 5, 0, 0}},   // carried
      {40, {40, 5, 0, 0}},   // banked
      {30, {40, 5, 0, 0}},   // in a banked container
      {31, {41, 0, 0, 0}},   // in an unassigned container
      {41, {41, 0, 0, 0}},   // unassigned
      {32, {32, 0, 0, 77}},  // a world resource's
  };
  for (const row& r : rows) {
    auto owner = itemHolder(*db, r.item);
    ASSERT_TRUE(owner) << r.item << ": " << owner.error().message();
    EXPECT_EQ(*owner, r.owner) << r.item;
  }
  // An id without an item is an error, unlike the unassigned item 41, which is found with all its
  // owners 0.
  EXPECT_TRUE(is(itemHolder(*db, 99).error(), noRows()));
}

}  // namespace
}  // namespace qv
