#pragma once
// The live game state of a zone: `character` (a player or NPC present in a
// zone), `worldClient` (one connected game client) and `server` (the state of
// one zone, owned by exactly one task). `server` holds data only; what is
// done to it lives as free functions in the headers of the subsystems.
//
// Many fields hold state whose type belongs to a subsystem above this one
// (inventory, missions, movement, NPC motion, open sessions). They are held
// through `box<T>`, a copyable optional value over a type that may be
// incomplete here, so that `character` keeps value semantics (features build
// a changed copy and install it after the write committed) without this
// header depending on those subsystems.
#include "stats/active_nano.hpp"
#include "stats/stats.hpp"
#include "database/item_records.hpp"
#include "database/npc_write.hpp"
#include "database/persistence.hpp"
#include "net/client_output.hpp"
#include "world/viewers.hpp"
#include "world/world_services.hpp"
#include "world/zone_table.hpp"
#include "task/clock.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// A copyable, optionally empty value of `T`. `T` needs to be complete only
// where a box is made (`box<T>::of`); copies clone through the functions
// captured there, so a holder never needs `T`'s definition.
template <typename T>
class box {
 public:
  box() = default;
  template <typename... Args>
  static box of(Args&&... args) {
    box b;
    b.value_ = new T(std::forward<Args>(args)...);
    b.clone_ = &cloneValue;
    b.destroy_ = &destroyValue;
    return b;
  }
  box(const box& o) : value_(o.value_ ? o.clone_(o.value_) : nullptr), clone_(o.clone_), destroy_(o.destroy_) {}
  box(box&& o) noexcept : value_(std::exchange(o.value_, nullptr)), clone_(o.clone_), destroy_(o.destroy_) {}
  box& operator=(box o) noexcept {
    std::swap(value_, o.value_);
    std::swap(clone_, o.clone_);
    std::swap(destroy_, o.destroy_);
    return *this;
  }
  ~box() {
    if (value_) destroy_(value_);
  }
  explicit operator bool() const { return value_ != nullptr; }
  T* get() const { return value_; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  void reset() { *this = box(); }

 private:
  static T* cloneValue(const T* v) { return new T(*v); }
  static void destroyValue(T* v) { delete v; }
  T* value_ = nullptr;
  T* (*clone_)(const T*) = nullptr;
  void (*destroy_)(T*) = nullptr;
};

// State owned by the subsystems above the zone state.
struct playerInventory;        // items (6)
struct npcCorpse;              // NPCs (8)
struct NPCCombatProfile;       // game content (1)
struct playerTeam;             // teams (10)
struct acceptedMission;        // missions (9)
struct playerMovement;         // movement (5)
class sceneGeometry;           // geometry (5)
struct playerCollisionBody;    // movement (5)
struct playerRoomState;        // movement (5): dungeon scene, room, position
struct npcMotion;              // NPCs (8)
struct ownedPet;               // NPCs (8)
struct npcDialogue;            // NPCs (8)
struct equipmentMove;          // items (6)
struct pendingNanoCast;        // nanos (7)
struct openContainer;          // items (6)
struct shopTrade;              // items (6)
struct playerTrade;            // items (6)
struct bankSession;            // items (6)
struct pendingTeamInvitation;  // teams (10)
struct pendingMissionOffer;    // missions (9)
struct zoneNavigator;          // navigation (5)
struct navigationWorkerGroup;  // navigation (5)
struct browserCredentials;     // browser gateway (11)
struct itemCatalogIndex;       // catalog (13)
class browserStreamRegistry;   // browser gateway (11)
class serviceTasks;            // runtime
class worldRuntime;            // runtime
class zoneRuntime;             // runtime
class netConn;                 // runtime: a network connection
class browserStream;           // browser gateway (11)

// A player or NPC present in a zone. Positions and rotations are 32-bit
// floats; a zero time means unset.
struct character {
  // identity
  std::uint32_t id = 0;  // players below 1,000,000; NPCs and pets from there
  std::string name;
  std::string title;
  std::uint32_t playfield = 0;
  vec3 position{};
  quaternion rotation{};
  // appearance
  std::uint16_t appearance = 0;  // race 0-1, fatness 2-3, breed 4-6, sex 7-8, side 9-10, head 11-15
  std::uint32_t headMesh = 0;
  std::uint16_t height = 0;
  std::uint32_t monsterData = 0;
  // progress
  std::uint16_t level = 0;
  std::uint32_t experience = 0;
  std::uint32_t insuredExperience = 0;
  std::uint16_t profession = 0;
  characterStats stats;
  box<playerInventory> inventory;
  // NPC state
  box<npcCorpse> corpse;
  std::shared_ptr<const NPCCombatProfile> combatProfile;  // read-only game content
  // team and missions: the one shared, read-only value of the team
  std::shared_ptr<const playerTeam> team;
  std::uint64_t teamRevision = 0;
  std::vector<std::shared_ptr<acceptedMission>> missions;
  // vitals
  std::uint32_t health = 0;
  std::uint32_t nano = 0;
  std::uint32_t nanoReserved = 0;
  bool sitting = false;
  std::int32_t aggDef = 0;
  // combat
  std::uint32_t fighting = 0;
  wallTime nextAttack{};
  wallTime rechargeUntil{};
  bool running = false;
  std::uint32_t followTarget = 0;
  // movement
  box<playerMovement> movement;
  std::shared_ptr<sceneGeometry> geometry;
  box<playerCollisionBody> body;
  box<playerRoomState> roomState;
  std::optional<doorOrigin> returnDoor;
  // NPC
  bool npc = false;
  std::string npcDefinitionID;
  wallTime npcActiveUntil{};
  box<npcMotion> motion;
  box<ownedPet> pet;
  std::set<std::uint32_t> pets;
  std::map<damageContributor, std::uint32_t> damageContributors;
  damageContributor leadingContributor;
  std::map<std::uint32_t, std::int64_t> threat;
  // player
  std::string browserTokenHash;
  std::uint32_t resurrectionTerminal = 0;
  std::uint32_t resurrectionShock = 0;
  wallTime implantChangesUntil{};
  wallTime nanoRechargeUntil{};
  std::map<std::uint32_t, wallTime> skillLocks;
  std::vector<activeNano> activeNanos;
  wallTime regenerationAt{};
  std::uint32_t regenerationSeconds = 0;
  // persistence: what the database is known to hold; a zero savedProfile.ID
  // means the character was never stored
  playerProfile savedProfile;
  playerPosition savedPosition;
  playerVitals savedVitals;
  wallTime nextPositionSave{};
  wallTime connectedAt{};
  std::int64_t connectedSeconds = 0;
  std::int64_t savedConnectedSeconds = 0;
  // The player's last presence in the world on the world's running time
  // (worldRunningSeconds) and the value last stored; -1: none since the start.
  std::int64_t presentAt = -1;
  std::int64_t savedPresentAt = -1;
};

// The health and nano bonuses of one team mate already shown to a client.
struct resourceBonuses {
  std::int32_t health = 0;
  std::int32_t nano = 0;
};

inline constexpr std::size_t wornSlotCount = 46;

// One connected game client, over TCP or a browser stream; not copyable (its shown sets feed the viewer index).
// Each open interaction names its owner folder, the only one that writes it, and the owner's end function.
struct worldClient {
  worldClient() = default;
  worldClient(const worldClient&) = delete;
  worldClient& operator=(const worldClient&) = delete;
  ~worldClient();  // leaves the viewer index it is attached to

  // The output queue with its writer task; shared with that task, which may
  // outlive the record while it finishes.
  std::shared_ptr<clientOutput> output = std::make_shared<clientOutput>();
  std::shared_ptr<netConn> conn;
  std::shared_ptr<browserStream> stream;  // set for browser clients
  std::string remoteAddress;              // the peer as "host:port", set by the connection's front
  std::string localAddress;               // this end as "host:port" (empty when not TCP), set likewise
  std::string browserTokenHash;
  // Whether the peer has closed the connection, as its front tells (empty:
  // it cannot tell). A join whose peer has gone is dropped before the zone
  // builds its picture.
  std::function<bool()> peerGone;
  bool ready = false;    // entered the playfield; cleared when a send fails
  bool loading = true;   // loading a playfield
  std::uint32_t id = 0;  // the character id; 0 until the join
  bool target = false;   // speaks the later client layout
  wallTime regenerationAt{};
  std::uint32_t regenerationSeconds = 0;
  viewSet npcs{this, 1};
  viewSet players{this, 0};
  viewerIndex* viewIndex = nullptr;  // the zone's, while attached (world/viewers.hpp)
  std::uint32_t viewerSlot = 0;      // its slot in that index, while attached
  std::size_t viewSlot = 0;          // the interest refresh's own scratch
  box<npcDialogue> dialogue;         // npc_rules: endDialogue
  box<equipmentMove> equipment;      // item_rules (timed equipment)
  std::array<std::vector<std::uint8_t>, wornSlotCount> wornRemoval{};
  box<pendingNanoCast> nanoCast;  // combat: abortNano
  wallTime reloadUntil{};
  std::uint32_t lootCorpse = 0;                            // the loot window's corpse; item_rules: closeLootWindow
  std::optional<std::vector<std::uint32_t>> reclaimItems;  // the reclaim window's list; item_rules: closeReclaimWindow
  std::map<std::uint32_t, std::shared_ptr<openContainer>> backpacks;  // item_rules: closeBackpacks
  box<shopTrade> shop;                                                // item_rules: endShopSession
  std::shared_ptr<playerTrade> trade;                                 // joins two clients; item_rules: endPlayerTrade
  box<bankSession> bank;                                              // item_rules: endBankSession
  std::uint32_t useSequence = 0;
  std::array<std::uint32_t, 2> selectedTarget{};  // type, instance
  doorOrigin enteredDoor;
  std::vector<std::string> doorMessages;
  box<pendingTeamInvitation> teamInvitation;  // chat_rules: endTeamInvitation
  box<pendingMissionOffer> missionOffer;      // mission_rules
  std::map<std::uint32_t, resourceBonuses> absorbedBonuses;
};

// The grid cell of an NPC: 200 m squares of one playfield.
struct npcCell {
  std::uint32_t playfield = 0;
  std::int64_t x = 0;
  std::int64_t z = 0;
  auto operator<=>(const npcCell&) const = default;
};

// The zone's memory of who stood near which NPC at the last refresh of the
// simulation set (world/npc_state.cpp) and of what each client's NPC view
// was judged against (session/interest.cpp); both made on first use.
struct npcNearness;
struct npcInterestMemory;
// The NPCs' character messages as last built, with what each was built from
// (session/character_packets.cpp); made on first use.
struct characterLooks;

// Where the zone's tables hold the entries of one id, as found while both
// tables kept the revisions and sizes noted: a table that has since added or
// removed entries may have dropped them. A null entry: the table has none for
// the id.
struct viewerDelivery {
  std::uint32_t id = 0;
  std::uint64_t clientsRevision = 0, charactersRevision = 0;
  std::size_t clientsSize = 0, charactersSize = 0;
  const std::shared_ptr<worldClient>* held = nullptr;  // zone.clients' value for `id`
  const std::shared_ptr<character>* self = nullptr;    // zone.characters' value for `id`
};

// The parts of the 250 ms action step that run now, handed to each step of
// it. A crowded zone's loop spreads the step over the 60 Hz ticks of its
// period: each character, fight and client acts in the tick its id falls in,
// so each keeps its own 250 ms period and no tick carries the whole step. The
// steps that serve the zone as a whole run with part 0, the period's first.
// A default slice is the whole step.
struct actionSlice {
  static constexpr std::uint32_t parts = 15;
  static constexpr std::uint32_t whole = (1u << parts) - 1;
  std::uint32_t mask = whole;

  static std::uint32_t partOf(std::uint32_t id) { return id % parts; }
  bool has(std::uint32_t id) const { return ((mask >> partOf(id)) & 1u) != 0; }
  bool isWhole() const { return mask == whole; }
  // Whether the steps that serve the whole zone run now.
  bool zoneWide() const { return (mask & 1u) != 0; }
};

struct npcRespawn {
  std::shared_ptr<character> npc;
  wallTime at{};
};

struct movementFrame {
  std::shared_ptr<worldClient> client;
  std::shared_ptr<character> player;
  vec3 position{};
  vec3 targetPosition{};
};

// The state of one zone (or, before the split, of the whole world). Owned by
// exactly one task; not copyable. Its shared part is the embedded services.
struct server : worldServices {
  server() = default;
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // population
  bool populationLoaded = false;
  std::map<std::uint32_t, std::uint32_t> npcOwners;  // NPC id -> playfield
  // console caches
  std::once_flag catalogOnce;
  std::shared_ptr<itemCatalogIndex> catalog;
  std::once_flag browserStreamsOnce;
  std::shared_ptr<browserStreamRegistry> browserStreamService;
  // handles
  std::shared_ptr<serviceTasks> tasks;
  std::shared_ptr<worldRuntime> world;
  zoneRuntime* zone = nullptr;  // the zone task owns this state, so the handle never outlives it
  std::uint32_t playfield = 0;
  std::shared_ptr<acceptedMission> retiredMission;
  std::atomic<std::uint64_t> databaseQueries{0};
  // stored NPC state
  // the last committed copy of each saved NPC; absent until the zone has
  // saved or restored one
  std::optional<std::map<std::uint32_t, savedNPC>> savedNPCs;
  std::set<std::uint32_t> activeNPCs;
  // items
  std::map<std::uint32_t, itemPlacement> itemPlacements;
  // id counters
  std::uint32_t nextCharacter = 0;
  std::uint32_t nextNPC = 0;
  std::uint32_t nextItem = 0;
  std::map<std::uint32_t, itemRecord> items;
  std::map<std::uint32_t, worldItem> worldItems;
  std::set<std::uint32_t> depletedResources;
  // characters
  zoneTable<std::uint32_t, std::shared_ptr<character>> characters;
  std::map<std::uint32_t, std::vector<std::shared_ptr<character>>> mobileNPCs;
  std::map<npcCell, std::map<std::uint32_t, std::shared_ptr<character>>> npcCells;
  std::map<std::uint32_t, npcCell> npcLocations;
  std::map<std::uint32_t, std::shared_ptr<character>> simulatedNPCs;
  std::shared_ptr<npcNearness> nearness;
  std::shared_ptr<npcInterestMemory> npcInterest;
  std::shared_ptr<characterLooks> looks;
  // While the action step runs in parts: each part's own memory of its
  // clients' NPC views, and when its NPCs last moved.
  std::array<std::shared_ptr<npcInterestMemory>, actionSlice::parts> npcPartInterest;
  std::array<wallTime, actionSlice::parts> npcPartUpdates{};
  std::map<std::uint32_t, std::shared_ptr<zoneNavigator>> navigation;
  std::shared_ptr<navigationWorkerGroup> navigationWorkers;
  bool navigationStopped = false;
  // timers
  std::vector<npcRespawn> npcRespawns;
  std::vector<std::shared_ptr<character>> petExpiry;
  std::vector<std::shared_ptr<character>> corpseExpiry;
  std::vector<std::shared_ptr<acceptedMission>> missionExpiry;
  // connections
  zoneTable<std::uint32_t, std::shared_ptr<worldClient>> clients;
  // Who sees each character; the join attaches a client, the leave detaches it.
  viewerIndex viewers;
  // By viewer slot: where the zone's tables hold that viewer's client and
  // character, so that a message fanned out to a character's viewers looks
  // neither up per viewer (world/combat_outbox.cpp keeps them).
  std::vector<viewerDelivery> deliveries;
  // Set by the zone's loop while its 60 Hz tick runs: the references to
  // movement relays in the zone's batch are queued once a tick
  // (world/output.hpp).
  bool holdRelays = false;
  std::vector<movementFrame> movementFrames;
  std::map<std::uint32_t, std::shared_ptr<character>> fighting;
  // The characters (by id) whose threat tables may hold entries: whatever
  // enters one notes its character (noteThreat), and ending a character's
  // combat drops those it finds empty, looking at these instead of at every
  // character of the zone.
  std::set<std::uint32_t> threatHolders;
  // Who may hold a trace of each character (the key): the characters here
  // carrying a nano it cast, a damage share or loot right of its own, or
  // following it. noteTraces adds a character's traces wherever one can
  // appear (a cast, a hit, a follow, every arrival in `characters`); entries
  // that no longer hold are dropped when looked at, and all of them once the
  // index has doubled since it was last swept. A deletion looks here instead
  // of at every character of the zone.
  std::map<std::uint32_t, std::set<std::uint32_t>> traceHolders;
  std::size_t traceEntries = 0;  // the pairs in traceHolders
  std::size_t traceSwept = 0;    // the pairs left by the last sweep
  std::map<std::string, box<browserCredentials>> browserCreations;
  // environment
  std::int64_t weather = 0;
  wallTime weatherUntil{};
  wallTime nextWeather{};
  double gameSeconds = 0;
  wallTime clockStarted{};
  wallTime lastNPCUpdate{};
};

// Whether `c` holds a trace of `other`: a nano `other` cast, a damage share
// or loot right of `other`'s own (not its team's), or a follow of `other`.
bool holdsTraceOf(const character& c, std::uint32_t other);
// Notes in zone.traceHolders every trace `c` holds of another character.
void noteTraces(server& zone, const character& c);
// The characters of the zone that hold a trace of any of `ids`, through the
// index (whose entries found stale for them are dropped).
std::set<std::uint32_t> traceHoldersOf(server& zone, const std::set<std::uint32_t>& ids);
// The ids no longer held by anyone: their entries leave the index.
void forgetTraces(server& zone, const std::set<std::uint32_t>& ids);
// Whether every trace a character of the zone holds is in the index: a walk
// of every character, for checks.
bool tracesNoted(const server& zone);

// A new, empty zone state: the services copied (with a zone-owned copy of the
// city doors), the given game clock and weather, everything else empty.
std::unique_ptr<server> newZone(const worldServices& services, double gameSeconds, wallTime clockStarted,
                                std::int64_t weather, wallTime weatherUntil);

// `emptyZone` of `server`: a new, empty zone state sharing the source's
// services, game clock, weather and id counters. The source gets its world
// identity counters first when it has none, so both hand out from the same ones.
std::unique_ptr<server> emptyZone(server& source);

}  // namespace qv
