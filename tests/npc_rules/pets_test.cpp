// Pets on one zone, with the shipped summoning programs: the programs are
// known only by their exact records, a summon stands 2 m beside its owner
// and is stored with one write, a second one is refused, stored ownership is
// read back, expiry retires a summoned pet and never the automaton, and the
// owner's commands make its pet follow, stay or leave alone.
#include "combat/nano_casts.hpp"
#include "database/identities.hpp"
#include "gamedata/npc_combat.hpp"
#include "movement/movement.hpp"
#include "npc_rules/handlers.hpp"
#include "npc_rules/npc_ticks.hpp"
#include "npc_rules/pets.hpp"
#include "support/shipped_content.hpp"

#include "npc_fixture.hpp"

#include <fmt/core.h>

#include <cmath>
#include <deque>
#include <functional>

namespace qv {
namespace {

using namespace npctest;
using namespace std::chrono_literals;

constexpr std::uint32_t owner = 1, other = 2;
constexpr std::uint32_t angerWisp = 43324, lesserWisp = 43725, wisp = 43719, greaterWisp = 43745;
constexpr std::uint32_t membershipMessage = 0x194E4F76, removedMessage = 0x58742A0F, statMessage = 0x2B333D6E;
constexpr std::uint32_t petCommandMessage = 0x6B333303, despawnMessage = 0x36510078;

// Reads four-byte word i of a message body, which starts at byte 36: word 1 is at byte 40.
std::uint32_t bodyWord(const std::vector<std::uint8_t>& p, std::size_t i) { return getU32(p, 36 + 4 * i); }

struct PetsTest : npcZoneTest {
  // Content keeps the addresses of the changed programs, and a deque leaves its elements in place
  // when it grows at the end. A vector could move them and leave those addresses dangling.
  std::deque<Item> records;
  std::shared_ptr<character> keeper;

  void SetUp() override {
    npcZoneTest::SetUp();
    // These entries point straight at the shared shipped records, so a test that needs a different
    // program must go through replaceProgram and never edit one in place.
    for (std::uint32_t id : {angerWisp, lesserWisp, wisp, greaterWisp, automatonProgram})
      content.NanosByID[id] = shippedContent().nano(id);
    zone->identities = newWorldIdentities(100, 1'000'000);
    keeper = addPlayer(owner, {100, 0, 100});
    keeper->inventory = box<playerInventory>::of();
    for (std::uint32_t id : {owner, other}) {
      // An error converts to true, so ASSERT_FALSE here and on the other calls means that they
      // succeeded.
      ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, "P" + std::to_string(id)));
      ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
    }
  }
  // A copy of a shipped program with one change, filed under its id.
  void replaceProgram(std::uint32_t id, const std::function<void(Item&)>& change) {
    // The copy is taken from the shipped record and not from the one now filed, so successive
    // changes to one program do not add up.
    Item& copy = records.emplace_back(*shippedContent().nano(id));
    change(copy);
    content.NanosByID[id] = &copy;
  }
  std::shared_ptr<character> summon(character& who, std::uint32_t program) {
    // createPet reports only an error, so the new pet is found as the id that was not in the
    // owner's set before. On failure the answer is null, and callers assert on the pet before
    // using it.
    const std::set<std::uint32_t> before = who.pets;
    EXPECT_FALSE(createPet(*zone, who, program, now()));
    for (std::uint32_t id : who.pets)
      if (!before.contains(id)) return zone->characters.at(id);
    ADD_FAILURE() << "no pet";
    return nullptr;
  }
  error command(std::uint32_t c, std::vector<std::uint32_t> words, std::size_t length = 36) {
    // The buffer starts zeroed and the five words fill bytes 16 to 35, which makes 36 the exact
    // length. Words that would pass the end are left out: with length 35 the fifth would need byte
    // 35, so it stays unwritten and the call remains within bounds.
    std::vector<std::uint8_t> m(length);
    putU32(m, 0, petCommandMessage);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, c);
    for (std::size_t i = 0; i < words.size() && 16 + 4 * i + 4 <= length; ++i) putU32(m, 16 + 4 * i, words[i]);
    return handlePetCommand(*zone, zone->clients.at(c), m);
  }
  // This is the form the handler obeys: the command, then 0, 1009, 0 and 0.
  error command(std::uint32_t c, std::uint32_t what) { return command(c, {what, 0, 1009, 0, 0}); }
  void tick(std::chrono::milliseconds dt) {
    clk.advance(dt);
    combatOutbox outbox;
    advancePetFollowing(*zone, now(), outbox);
    // Following puts its updates into the outbox, and they have to be sent before a test can find
    // them in a client's queue.
    sendCombatUpdates(*zone, outbox);
  }
};

TEST_F(PetsTest, SummoningProgramsAreKnownOnlyByTheirExactRecords) {
  const gameContent& c = content;
  ASSERT_TRUE(petSummonOf(c, angerWisp));
  EXPECT_EQ(petSummonOf(c, angerWisp)->name, "Anger Manifestation") << "whatever its program is called";
  EXPECT_EQ(petSummonOf(c, lesserWisp)->name, shippedContent().nano(lesserWisp)->Name.str());
  EXPECT_EQ(petSummonOf(c, wisp)->level, 6);
  EXPECT_EQ(petSummonOf(c, greaterWisp)->seconds, 700u);
  // createPet still accepts the automaton's program, as the expiry test shows; it is told apart by
  // engineerShellNano and not by the summon table.
  EXPECT_FALSE(petSummonOf(c, automatonProgram)) << "the automaton's program makes a shell";
  EXPECT_TRUE(engineerShellNano(*zone, automatonProgram));
  EXPECT_FALSE(engineerShellNano(*zone, angerWisp));

  // The spelled-out reference type matters: a lambda with a deduced return type would hand back a
  // copy, and the edits below would not reach the program.
  const auto summonFunction = [](Item& p) -> ItemFunction& { return p.Sections[2].Functions->front(); };
  // Each entry spoils one detail and leaves the rest of the record as shipped, so a program that
  // is still recognised points to the one detail that went unchecked.
  const std::vector<std::pair<const char*, std::function<void(Item&)>>> changes{
      {"a fifth section", [](Item& p) { p.Sections.push_back(p.Sections[1]); }},
      {"another function id", [&](Item& p) { summonFunction(p).ID = 53168; }},
      {"target 2", [&](Item& p) { summonFunction(p).Target = 2; }},
      {"a changed text", [&](Item& p) { summonFunction(p).Arguments[3].BytesHex->back() = '1'; }},
      {"another level", [&](Item& p) { summonFunction(p).Arguments[1].Integer = 3; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    replaceProgram(wisp, change);
    EXPECT_FALSE(petSummonNano(*zone, wisp));
  }

  const auto level6 = petCombatProfile(wisp, 6);
  // Health grows with level at 17 each: 6 × 17 = 102 here, and 2 × 17 = 34 for the level 2 pet in
  // the next test.
  EXPECT_EQ(level6->Health, 102u);
  EXPECT_EQ(level6->Skills.at(100), 30);
  EXPECT_EQ(level6->Skills.at(168), 30);
  EXPECT_EQ(level6->AggDef, 75);
  EXPECT_EQ(petCombatProfile(automatonProgram, 1)->Health, 40u);
}

TEST_F(PetsTest, ASummonStandsBesideItsOwnerIsStoredOnceAndItsOwnershipIsReadBack) {
  auto pet = summon(*keeper, lesserWisp);
  ASSERT_TRUE(pet);
  EXPECT_EQ(pet->position, (vec3{102, 0, 100})) << "2 m along +X of an unturned owner, at its height";
  EXPECT_EQ(pet->name, shippedContent().nano(lesserWisp)->Name.str());
  EXPECT_EQ(pet->level, 2);
  EXPECT_EQ(pet->pet->expiresAt, now() + 600s);
  EXPECT_EQ(pet->health, 34u) << "the profile's 17 per level";
  EXPECT_EQ(zone->petExpiry, (std::vector<std::shared_ptr<character>>{pet}));
  EXPECT_EQ(count("SELECT count(*) FROM pets WHERE owner_id=1 AND program_id=43725"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM npcs JOIN characters USING (id) WHERE definition='pet/PT50'"), 1);

  // Another program is used on purpose: the limit of one pet holds for the owner, not for each
  // program.
  EXPECT_EQ(createPet(*zone, *keeper, angerWisp, now()).message(), "pet summon cannot allocate another owned NPC");
  EXPECT_EQ(count("SELECT count(*) FROM pets"), 1) << "the refused summon stored nothing";

  // What a restart reads back: the ownership on the pet and in the owner.
  pet->pet.reset();
  // The character itself stays in the zone, as if it had been loaded with the other NPCs. What
  // loadPets has to restore is the pet record, the combat profile, the owner's set and the expiry
  // list.
  pet->combatProfile.reset();
  keeper->pets.clear();
  zone->petExpiry.clear();
  ASSERT_FALSE(loadPets(*zone));
  ASSERT_TRUE(pet->pet);
  EXPECT_EQ(pet->pet->owner, owner);
  EXPECT_EQ(pet->pet->program, lesserWisp);
  ASSERT_TRUE(pet->combatProfile);
  EXPECT_EQ(pet->combatProfile->Health, 34u);
  EXPECT_EQ(keeper->pets, (std::set<std::uint32_t>{pet->id}));
  // Without its place in this list a pet read back from the database would never be looked at by
  // expirePets.
  EXPECT_EQ(zone->petExpiry.size(), 1u);
}

TEST_F(PetsTest, ExpiryRetiresASummonedPetAndTellsItsViewersButKeepsTheAutomaton) {
  // An owner may hold just one pet, so the automaton needs an owner of its own.
  auto builder = addPlayer(other, {110, 0, 100});
  builder->inventory = box<playerInventory>::of();
  auto wispPet = summon(*keeper, angerWisp);
  auto automaton = summon(*builder, automatonProgram);
  ASSERT_TRUE(wispPet && automaton);
  // A zero time stands for no expiry, so expirePets must not take it for a moment long past.
  EXPECT_EQ(automaton->pet->expiresAt, wallTime{});
  EXPECT_EQ(automaton->name, "Feeble Automaton");
  // Who is told depends on what each client knows. The owner's client gets the pet so that a
  // despawn is due to it, and each player gets the other so that news about one owner reaches the
  // other's client.
  zone->clients.at(owner)->npcs.insert(wispPet->id);
  zone->clients.at(owner)->players.insert(other);
  zone->clients.at(other)->players.insert(owner);
  received(owner);
  // Both queues are emptied so that the exact message list below holds nothing from the summoning.
  received(other);

  clk.advance(599s);
  expirePets(*zone, now());
  EXPECT_EQ(zone->petExpiry.size(), 2u) << "not before its time";
  // The two steps pin the edge: at 599 s the pet is kept, and at exactly 600 s it is already
  // retired.
  clk.advance(1s);
  expirePets(*zone, now());
  EXPECT_EQ(zone->petExpiry, (std::vector<std::shared_ptr<character>>{automaton}));
  EXPECT_FALSE(zone->characters.contains(wispPet->id));
  EXPECT_TRUE(keeper->pets.empty());
  // The row that remains is the automaton's.
  EXPECT_EQ(count("SELECT count(*) FROM pets"), 1);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM characters WHERE id={}", wispPet->id)), 0);

  // The owner: removed, count 0, despawn; a player who knows the owner: removed and count.
  const auto got = received(owner);
  std::vector<std::uint32_t> types;
  for (const auto& p : got) types.push_back(npctest::typeOf(p));
  EXPECT_EQ(types, (std::vector<std::uint32_t>{removedMessage, statMessage, despawnMessage}));
  EXPECT_EQ(bodyWord(got.at(0), 1), wispPet->id);
  EXPECT_EQ(bodyWord(got.at(1), 0), 251u);
  EXPECT_EQ(bodyWord(got.at(1), 1), 0u);
  EXPECT_EQ(receivedOf(other, removedMessage, owner).size(), 1u);
  EXPECT_FALSE(zone->clients.at(owner)->npcs.contains(wispPet->id));

  clk.advance(24h);
  expirePets(*zone, now());
  EXPECT_EQ(zone->petExpiry.size(), 1u) << "the automaton is permanent";
}

TEST_F(PetsTest, CommandsAreTakenOnlyInTheirExactFormFromTheLaterLayout) {
  auto pet = summon(*keeper, angerWisp);
  ASSERT_TRUE(pet);
  auto client = zone->clients.at(owner);
  // A message that is too short is an error. The other wrong forms below return no error and
  // simply have no effect, so the follow target has to be checked after each of them.
  EXPECT_EQ(command(owner, {1, 0, 1009, 0, 0}, 35).message(), "invalid pet command length");
  EXPECT_FALSE(command(owner, 1)) << "an older-layout client";
  EXPECT_EQ(pet->followTarget, 0u);
  // This flag marks a client of the later layout. The same command was ignored a moment ago
  // without it, so the refusals that follow are due to their content and not to the client.
  client->target = true;
  const std::vector<std::pair<const char*, std::vector<std::uint32_t>>> ignored{
      {"command 3", {3, 0, 1009, 0, 0}},
      {"no empty list", {1, 0, 1008, 0, 0}},
      {"a non-zero word", {1, 1, 1009, 0, 0}},
  };
  for (const auto& [name, words] : ignored) {
    EXPECT_FALSE(command(owner, words)) << name;
    EXPECT_EQ(pet->followTarget, 0u) << name;
  }
  EXPECT_FALSE(command(owner, {1, 0, 1009, 0, 0}, 37)) << "a longer one is ignored";
  EXPECT_EQ(pet->followTarget, 0u);

  // Attack: a vehicle in slot 1 blocks it; the same template at another quality does not.
  auto toad = addRoamer(1'000'500, {105, 0, 100});
  client->npcs.insert(toad->id);
  // The attack command carries no target of its own; it takes the one the client has selected,
  // which is also entered among the NPCs the client knows.
  client->selectedTarget = {characterIdentity, toad->id};
  keeper->inventory->Items = {
      ownedItem{.ID = 1, .Type = 51022, .Template = 117294, .Quality = 15, .Slot = 1, .Count = 1, .Ammo = 0}};
  EXPECT_FALSE(command(owner, 7));
  EXPECT_EQ(pet->fighting, 0u) << "the owner sits in a vehicle";
  // Nothing but the quality changes, from 15 to 16, so the vehicle is recognised by template and
  // quality together.
  keeper->inventory->Items[0].Quality = 16;
  EXPECT_FALSE(command(owner, 7));
  EXPECT_EQ(pet->fighting, toad->id);

  // Attacks on a pet or a dead NPC do nothing.
  client->selectedTarget = {characterIdentity, pet->id};
  client->npcs.insert(pet->id);
  // The pet is still fighting the toad at this point. Staying comes first so that a zero after the
  // next attack does not depend on that earlier fight.
  EXPECT_FALSE(command(owner, 4));
  EXPECT_FALSE(command(owner, 7));
  EXPECT_EQ(pet->fighting, 0u) << "a pet is no target";
  toad->health = 0;
  client->selectedTarget = {characterIdentity, toad->id};
  EXPECT_FALSE(command(owner, 7));
  EXPECT_EQ(pet->fighting, 0u) << "nor a dead NPC";
}

TEST_F(PetsTest, AFollowingPetRunsAfterItsOwnerWaitsWhileItIsAwayAndAStayingOneStands) {
  auto pet = summon(*keeper, angerWisp);
  ASSERT_TRUE(pet);
  auto client = zone->clients.at(owner);
  client->target = true;
  client->npcs.insert(pet->id);
  received(owner);

  ASSERT_FALSE(command(owner, 1));
  EXPECT_EQ(pet->followTarget, owner);
  ASSERT_TRUE(pet->motion);
  // Following creates the pet's motion, with home set to the place where the pet stood when it was
  // told to follow.
  EXPECT_EQ(pet->motion->home, pet->position);
  // The later layout: the follow message's body from byte 29.
  auto follows = received(owner);
  ASSERT_EQ(follows.size(), 1u);
  EXPECT_EQ(getU32(follows[0], 16), 0x260F3671u);
  // For this client the body begins at byte 29 instead of 36, so the offsets are counted from
  // there: the followed owner at 4 and the running gait 23 at 12.
  EXPECT_EQ(getU32(follows[0], 29 + 4), owner);
  EXPECT_EQ(follows[0].at(29 + 12), 23);

  // Within 2 m: it stands and says nothing.
  keeper->position = {101, 0, 100};
  // The owner is 1 m away, inside the 2 m at which the pet is content to stand.
  for (int i = 0; i < 5; ++i) tick(16ms);
  EXPECT_TRUE(received(owner).empty());
  EXPECT_EQ(pet->position, (vec3{102, 0, 100}));

  // The owner walks away: each tick in which the pet moved refreshes its position.
  keeper->position = {110, 0, 100};
  std::size_t refreshes = 0;
  // Ten ticks are just 160 ms and the owner is 8 m away, so the pet is still running in the last
  // of them and each tick owes one refresh.
  for (int i = 0; i < 10; ++i) {
    tick(16ms);
    for (const auto& p : received(owner)) {
      EXPECT_EQ(getU32(p, 16), 0x54111123u);
      ++refreshes;
    }
  }
  EXPECT_EQ(refreshes, 10u);
  EXPECT_GT(pet->position[0], 102.0f);

  // The owner's client gone: the pet waits, once told; back, it follows again.
  client->ready = false;
  tick(16ms);
  // The second tick finds the pet already paused. The queue is not read until the owner is back,
  // and the first message found then must be the new follow message, so these two ticks may leave
  // nothing in front of it.
  tick(16ms);
  EXPECT_TRUE(pet->pet->paused);
  client->ready = true;
  const vec3 waited = pet->position;
  tick(16ms);
  EXPECT_FALSE(pet->pet->paused);
  auto resumed = received(owner);
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(getU32(resumed[0], 16), 0x260F3671u) << "the follow message again";
  // The pet moves in the same tick that ends the pause; no tick is spent on resuming alone.
  EXPECT_NE(pet->position, waited);

  // Stay: no motion, not moved; a later follow starts from where it stood.
  ASSERT_FALSE(command(owner, 4));
  // Staying removes the motion altogether and does not merely stop it, so a later follow builds a
  // new one whose home is the current place and not the old one.
  EXPECT_FALSE(pet->motion);
  EXPECT_EQ(pet->followTarget, 0u);
  const vec3 stood = pet->position;
  keeper->position = {130, 0, 100};
  tick(250ms);
  EXPECT_EQ(pet->position, stood);
  ASSERT_FALSE(command(owner, 2));
  ASSERT_TRUE(pet->motion);
  EXPECT_EQ(pet->motion->home, stood);

  // Dismiss: gone from the zone and the database.
  ASSERT_FALSE(command(owner, 10));
  // The test's own pointer keeps the dismissed pet alive, so its id can still be read after the
  // zone has let go of it.
  EXPECT_FALSE(zone->characters.contains(pet->id));
  EXPECT_TRUE(keeper->pets.empty());
  EXPECT_EQ(count("SELECT count(*) FROM pets"), 0);
}

}  // namespace
}  // namespace qv
