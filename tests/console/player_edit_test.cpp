// Saving the character editor behind the real front: the form read back
// unchanged, refusals that change nothing, a live push of rearranged
// inventory items to an idle client, a reload for anything else, and items
// taken from and given back to the unassigned items.
#include "player_edit_fixture.hpp"

#include "console/forms.hpp"
#include "protocol/message_types.hpp"

namespace qv {
namespace {

// The editor form's values as the page shows them: every input's value and
// every select's chosen option, in page order.
std::string editorFormBody(const std::string& page) {
  // Entities become plain characters one kind at a time, with &amp;amp; last. That order matters:
  // the text &amp;amp;lt; stands for &amp;lt; and has to end there, while decoding the ampersand
  // first would turn it into a bare less-than sign.
  const auto unescape = [](std::string s) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&#39;", "'"}, {"&#34;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
      // The search resumes behind the inserted character, so text that was just decoded is not
      // matched again.
      for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    }
    return s;
  };
  // The cut ends at the first closing form tag after the editor's opening tag, which keeps the
  // inputs of other forms out of the body. The page has to contain the editor: with no match,
  // substr gets npos and throws.
  const auto start = page.find("<form class='player-editor'");
  const std::string form = page.substr(start, page.find("</form>", start) - start);
  // Reads from the first match at or after the given position up to the next single quote. The
  // attribute has to be there, and a quote inside a value has to arrive as an entity or the value
  // would be cut short.
  const auto attribute = [&](std::size_t from, std::string_view name) {
    const std::string mark = std::string(name) + "='";
    const auto at = form.find(mark, from) + mark.size();
    return form.substr(at, form.find('\'', at) - at);
  };
  std::string body;
  // Each field is found by its name attribute, whatever its tag; stepping on by one character is
  // enough to leave the current match.
  for (std::size_t at = form.find("name='"); at != std::string::npos; at = form.find("name='", at + 1)) {
    const std::string name = attribute(at - 1, "name");
    std::string value;
    // Searching backwards for the opening bracket gives the tag that owns this name, which tells a
    // select from an input.
    const std::size_t tag = form.rfind('<', at);
    if (form.compare(tag, 7, "<select") == 0) {
      // The selected mark follows its option's value, so the value is the last one before the
      // mark; 7 is the length of the text from value to the opening quote. This needs a selected
      // option in every select, otherwise the search would run on into a later one.
      const auto chosen = form.find(" selected>", at);
      value = form.substr(form.rfind("value='", chosen) + 7);
      value = value.substr(0, value.find('\''));
    } else {
      value = attribute(at, "value");
    }
    if (!body.empty()) body += '&';
    // The value loses its HTML escaping before it gets its query escaping; without the first step
    // the server would receive the entities as text.
    body += escapeQuery(name) + "=" + escapeQuery(unescape(value));
  }
  return body;
}

// Words count from 0 and are four bytes each, starting at byte 36: word 0 is at 36, word 2 at 44,
// word 4 at 52.
std::uint32_t actionWord(const std::vector<std::uint8_t>& p, std::size_t n) { return getU32(p, 36 + 4 * n); }

struct PlayerEdit : livePlayerTest {};

// Slot 64 is the form's inventory_slot_1, so 65 is slot 2 and 66 is slot 3. The numbers in the
// tests below follow from this.
TEST_F(PlayerEdit, TheUnchangedFormIsStoredAndRedirects) {
  playerInventory inv;
  inv.Items = {editCap(20, 64), editCap(21, 66)};
  inv.Bank = {editCap(22, 0)};
  inv.Credits = 500;
  auto live = addPlayer(5, inv);
  online(5);
  startConsole();
  const httpResponse page = get("/admin/players/5", session);
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string body = editorFormBody(page.body);
  // Proves that the parser found the slots before the body is posted; a body lacking them would
  // make the checks below say little.
  ASSERT_NE(body.find("inventory.slots.inventory_slot_1=20"), std::string::npos) << body;

  const httpResponse res = post("/admin/players/5", body, session);
  EXPECT_EQ(res.status, 303) << res.body;
  // Stored with the client left in the world: the page says saved.
  EXPECT_EQ(res.header("Location"), "/admin/players/5?saved=1");
  // Compares pointers, so a fresh character with equal contents would fail.
  EXPECT_EQ(srv->characters.at(5), live) << "the same live character";
  EXPECT_EQ(live->inventory->Items, inv.Items);
  EXPECT_EQ(live->inventory->Credits, 500u);
  // Two inventory items and one bank item make three rows, so nothing was dropped or stored twice.
  EXPECT_EQ(count("SELECT count(*) FROM item_locations WHERE player_id = 5 OR bank_player_id = 5"), 3);
  for (std::uint32_t t : typesSent(5)) EXPECT_NE(t, teleportMessage) << "an unchanged form reloads nothing";
}

TEST_F(PlayerEdit, RefusedEditsChangeNothing) {
  playerInventory inv;
  inv.Items = {editCap(20, 64)};
  auto live = addPlayer(5, inv);
  playerInventory other;
  other.Items = {editCap(30, 64)};
  addPlayer(6, other);
  // Item 40 gets a row in the database but no record in the zone.
  storeItem(editCap(40, 0));  // held by a player of another zone
  addPlayer(7);
  EXPECT_FALSE(db->exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (40, 7, 64)"));
  // Player 7 leaves the zone's memory while the rows stay, so only the database can tell that item
  // 40 is taken.
  srv->characters.erase(7);
  online(5);
  startConsole();
  struct refusal {
    std::string body;
    std::string text;
  };
  // Each body holds a single field and is refused for that field alone, so leaving out the others
  // is allowed. Items 30, 40 and 41 fail for different reasons: the first is held by live player
  // 6, the second only by a stored location, and the third has no row at all.
  for (const refusal& r : std::vector<refusal>{
           {"save=1", "unknown field \"save\""},
           {"level=201", "level must be between 1 and 200"},
           {"recovery.resurrection_terminal=5", "unknown resurrection terminal"},
           {"location.playfield=4242", "playfield has no active mission assignment"},
           {"appearance.breed=9", "appearance fields exceed their client bit ranges"},
           {"inventory.slots.inventory_slot_2=30", "item 30 is assigned more than once"},
           {"inventory.slots.inventory_slot_2=40", "item 40: item is already assigned"},
           {"inventory.slots.inventory_slot_2=41", "unknown item 41: no rows in result set"},
           {"inventory.credits=1000000001", "credit balance exceeds the native limit"},
       }) {
    const httpResponse res = post("/admin/players/5", r.body, session);
    EXPECT_EQ(res.status, 400) << r.body;
    EXPECT_EQ(res.body, r.text + "\n") << r.body;
  }
  // All the refused posts went to the same player, so these checks after the loop cover their
  // combined effect.
  EXPECT_EQ(srv->characters.at(5), live);
  EXPECT_EQ(live->level, 12);
  EXPECT_EQ(live->inventory->Items, inv.Items);
  EXPECT_TRUE(received(5).empty());
  EXPECT_EQ(locationCount(40), 1);

  // An ID that is no number is a bad request, while a well-formed ID without a player is not
  // found.
  EXPECT_EQ(post("/admin/players/abc", "", session).status, 400);
  EXPECT_EQ(post("/admin/players/1000001", "", session).status, 404);
}

TEST_F(PlayerEdit, SwappingPlainItemsOfAnIdleClientIsPushedLive) {
  playerInventory inv;
  inv.Items = {editCap(20, 64), editCap(21, 66)};
  auto live = addPlayer(5, inv);
  online(5);
  startConsole();
  // Both halves of the swap go in one post, so neither item is assigned twice in the result.
  const httpResponse res =
      post("/admin/players/5", "inventory.slots.inventory_slot_1=21&inventory.slots.inventory_slot_3=20", session);
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header("Location"), "/admin/players/5?saved=1") << "pushed live: no reload to tell";
  const auto packets = received(5);
  std::vector<std::uint32_t> types;
  for (const auto& p : packets) types.push_back(editedTypeOf(p));
  // Both leave; the lower slot comes back first and is filed in the first
  // free slot (64, its own); the other lands in 65 and is moved to 66.
  ASSERT_EQ(types, (std::vector<std::uint32_t>{characterActionMessage, characterActionMessage, inventoryAdditionMessage,
                                               inventoryAdditionMessage, itemMoveMessage}));
  // Word 2 of the two removals is the slot being emptied, 64 and then 66. In the final move, word
  // 1 is the slot left and word 4 the slot reached.
  EXPECT_EQ(actionWord(packets[0], 0), 112u);
  EXPECT_EQ(actionWord(packets[0], 1), 104u);
  EXPECT_EQ(actionWord(packets[0], 2), 64u);
  EXPECT_EQ(actionWord(packets[1], 2), 66u);
  EXPECT_EQ(actionWord(packets[4], 1), 65u);
  EXPECT_EQ(actionWord(packets[4], 4), 66u);
  // The comparison includes the order of the list: item 20 stays first although it now has the
  // higher slot.
  EXPECT_EQ(live->inventory->Items, (std::vector<ownedItem>{editCap(20, 66), editCap(21, 64)}));
  EXPECT_EQ(count("SELECT slot FROM item_locations WHERE item_id = 21"), 64);
  EXPECT_EQ(count("SELECT slot FROM item_locations WHERE item_id = 20"), 66);
}

TEST_F(PlayerEdit, OtherChangesReloadTheClient) {
  // The last case is the same kind of swap that is pushed live above; only the loading flag of its
  // client makes it a reload.
  struct change {
    std::uint32_t player;
    std::string body;
    bool loading = false;
  };
  // Each player holds items 10 × id and 10 × id + 1 in slots 64 and 66.
  const std::vector<change> changes{
      {5, "inventory.credits=700"},
      {6, "level=13"},
      {7, "bank.slot_1=70&inventory.slots.inventory_slot_1="},
      {8, "inventory.slots.inventory_slot_1=81&inventory.slots.inventory_slot_3=80", true},
  };
  // Every change gets its own player, so one reload cannot add packets to another's list. Player 7
  // holds items 70 and 71, for example.
  for (const change& c : changes) {
    playerInventory inv;
    inv.Items = {editCap(10 * c.player, 64), editCap(10 * c.player + 1, 66)};
    addPlayer(c.player, inv);
    online(c.player).loading = c.loading;
  }
  startConsole();
  for (const change& c : changes) {
    const httpResponse res = post(fmt::format("/admin/players/{}", c.player), c.body, session);
    EXPECT_EQ(res.status, 303) << c.body << ": " << res.body;
    // The reload is told on the page, which comes before the client is back.
    EXPECT_EQ(res.header("Location"), fmt::format("/admin/players/{}?saved=reload", c.player)) << c.body;
    // The 0 is what editedTypeOf returns for a packet that is no game message.
    EXPECT_EQ(typesSent(c.player), (std::vector<std::uint32_t>{teleportMessage, 0}))
        << c.body << ": the teleport and the reconnect frame";
  }
  EXPECT_EQ(srv->characters.at(5)->inventory->Credits, 700u);
  EXPECT_EQ(srv->characters.at(6)->level, 13);
  // Item 70 left inventory_slot_1, blanked in the same post, for the bank. Bank labels count from
  // 1 and stored slots from 0, so slot_1 is stored as 0.
  EXPECT_EQ(count("SELECT slot FROM item_locations WHERE item_id = 70 AND bank_player_id = 7"), 0);
}

TEST_F(PlayerEdit, ItemsComeFromAndGoBackToTheUnassigned) {
  playerInventory inv;
  inv.Items = {editCap(20, 64)};
  auto live = addPlayer(5, inv);
  // Only the database knows item 50 at this point; the zone has to pick up a record of it when it
  // is assigned.
  storeItem(editCap(50, 0));  // unassigned
  startConsole();
  httpResponse res =
      post("/admin/players/5", "inventory.slots.inventory_slot_1=&inventory.slots.inventory_slot_2=50", session);
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(count("SELECT slot FROM item_locations WHERE item_id = 50 AND player_id = 5"), 65);
  EXPECT_EQ(locationCount(20), 0) << "taken off, not deleted";
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE id IN (20, 50)"), 2);
  EXPECT_TRUE(srv->items.contains(50));
  EXPECT_TRUE(srv->items.contains(20)) << "the zone keeps its record as an unassigned item";
  EXPECT_EQ(live->inventory->Items, (std::vector<ownedItem>{editCap(50, 65)}));

  // The unassigned item can come back.
  res = post("/admin/players/5", "inventory.slots.inventory_slot_1=20", session);
  // Slot 1 was blanked by the first post and item 20 lost its location row, so both are free again
  // and the item returns to slot 64.
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(count("SELECT slot FROM item_locations WHERE item_id = 20 AND player_id = 5"), 64);
}

// A character made during the run has no inventory in memory until its
// first save; its editor still has every place (inventory, equipment, bank),
// the same fields as after the save, and a place can be filled at once.
TEST_F(PlayerEdit, ACharacterWithoutAnInventoryInMemoryHasEveryPlace) {
  auto live = addPlayer(5);
  // addPlayer gives every player an inventory, so the state under test has to be made by clearing
  // it.
  live->inventory.reset();
  ASSERT_FALSE(live->inventory);
  storeItem(editCap(50, 0));  // unassigned
  startConsole();
  const auto fieldNames = [&] {
    const httpResponse page = get("/admin/players/5", session);
    EXPECT_EQ(page.status, 200) << page.body;
    std::vector<std::string> names;
    const std::string body = editorFormBody(page.body);
    // The last pair has no ampersand after it, so its end is capped at the body's size; the next
    // start then lies past the end and stops the loop.
    for (std::size_t at = 0; at < body.size();) {
      const auto amp = std::min(body.find('&', at), body.size());
      const std::string pair = body.substr(at, amp - at);
      names.push_back(pair.substr(0, pair.find('=')));
      at = amp + 1;
    }
    return names;
  };
  const std::vector<std::string> before = fieldNames();
  EXPECT_EQ(before.size(), 298u);
  EXPECT_NE(std::ranges::find(before, "equipment.clothes_back"), before.end());
  EXPECT_NE(std::ranges::find(before, "bank.slot_102"), before.end());

  const httpResponse res = post("/admin/players/5", "inventory.slots.inventory_slot_2=50", session);
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(count("SELECT slot FROM item_locations WHERE item_id = 50 AND player_id = 5"), 65);
  // The save itself has to create the inventory that was missing in memory.
  ASSERT_TRUE(live->inventory);
  EXPECT_EQ(live->inventory->Items, (std::vector<ownedItem>{editCap(50, 65)}));
  EXPECT_EQ(fieldNames(), before) << "the same fields as after the save";
}

}  // namespace
}  // namespace qv
