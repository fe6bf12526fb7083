/*
 * Holds the loaded content as plain value records and tells a generic visitor how to walk them. A
 * visitor is passed to a record's describe() overload, which hands it pairs of key and member
 * reference; nested records are described by overloads of their own, so a whole file unfolds from
 * its outermost record. Apart from sharedText, the records are data with defaults and almost no
 * behaviour. Members that have no key, such as the Source pointers of NPC districts and groups,
 * are untouched by describe() and have to be filled in afterwards. A record held by value is
 * declared before its holder, and new records must keep that order.
 */
#pragma once
// The record types of the game-content tables and their YAML keys. Field names
// follow the content's own vocabulary; each describe() lists the keys of one
// record in file order for the strict decoder (yaml_decode.hpp).
#include "gamedata/item_stats.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using vec3 = std::array<float, 3>;
using quaternion = std::array<float, 4>;  // x, y, z, w
using statPair = std::array<std::uint32_t, 2>;

// A text shared by every record that holds an equal one (item names and
// descriptions repeat across qualities).
class sharedText {
 public:
  // Leaves the pointer null, so a record without a text costs no allocation; str() covers the null
  // case.
  sharedText() = default;
  // Allocates a new string on each call, even for an empty one, so two objects built from equal
  // strings do not share. Sharing comes from copying a sharedText, which copies the pointer and
  // raises the reference count: code that wants one string per text has to find an existing object
  // and copy it. The constructor is explicit so that a plain string does not silently become an
  // unshared text.
  explicit sharedText(std::string s) : p_(std::make_shared<const std::string>(std::move(s))) {}
  // Works on a null pointer too, by returning the common empty string. The reference stays good
  // only while some sharedText still holds the same string, so don't keep it past the last holder.
  const std::string& str() const { return p_ ? *p_ : emptyText(); }
  // The view borrows the shared string without raising the reference count. A view taken from a
  // temporary sharedText that was the last holder dangles at the end of the statement.
  operator std::string_view() const { return str(); }
  bool empty() const { return str().empty(); }
  // Gives the address of the shared string, not its characters as std::string::data() would. It
  // serves to tell whether two objects share storage: equal addresses mean they do, while
  // different ones say nothing about the texts. A default object gives null and one built from ""
  // does not, although the two compare equal.
  const std::string* data() const { return p_.get(); }
  // Compares the characters, not the pointers, so texts that were allocated separately still match
  // and a null pointer equals an empty string.
  friend bool operator==(const sharedText& a, const sharedText& b) { return a.str() == b.str(); }

 private:
  // A function-local static is built once, on first use and thread-safely, so str() can return a
  // reference to it instead of to a temporary.
  static const std::string& emptyText() {
    static const std::string e;
    return e;
  }
  // The string is const because several records may hold it: a change of text has to replace this
  // pointer, which leaves the other holders as they were.
  std::shared_ptr<const std::string> p_;
};

// ---- playfields.yaml
struct Playfield {
  std::string Name;
  bool Outdoor = false;
  std::array<std::uint32_t, 2> Origin{};
  vec3 Spawn{};
  bool Unavailable = false;
};
// The pattern for the overloads below. Each call hands the visitor a key and a writable reference,
// and its result must be callable again for the chain to go on. The record is taken by non-const
// reference so that a decoder can fill it, which also means that a const record cannot be passed.
// A new member needs an entry here or it keeps its default.
template <typename V>
void describe(V& v, Playfield& r) {
  v("name", r.Name)("outdoor", r.Outdoor)("origin", r.Origin)("spawn", r.Spawn)("unavailable", r.Unavailable);
}

// ---- player_appearances.yaml
struct PlayerHead {
  std::uint32_t Mesh = 0;
  std::uint16_t Breed = 0;
  std::uint16_t Sex = 0;
  std::uint16_t Race = 0;
};
template <typename V>
void describe(V& v, PlayerHead& r) {
  v("mesh", r.Mesh)("breed", r.Breed)("sex", r.Sex)("race", r.Race);
}

struct PlayerBody {
  std::uint16_t Breed = 0;
  std::uint16_t Sex = 0;
  std::array<std::uint32_t, 3> Meshes{};
  // Five texture numbers for each map key. Look keys up with find() or at(): operator[] would
  // insert five zeros for a missing key, and it does not compile on a const record.
  std::map<std::uint16_t, std::array<std::uint32_t, 5>> Textures;
};
template <typename V>
void describe(V& v, PlayerBody& r) {
  v("breed", r.Breed)("sex", r.Sex)("meshes", r.Meshes)("textures", r.Textures);
}

struct PlayerAppearanceData {
  std::vector<PlayerHead> Heads;
  std::vector<PlayerBody> Bodies;
};
template <typename V>
void describe(V& v, PlayerAppearanceData& r) {
  v("heads", r.Heads)("bodies", r.Bodies);
}

// ---- banks.yaml, clinics.yaml, insurance reclaim terminals
struct TerminalLocation {
  std::uint32_t Playfield = 0;
  vec3 Position{};
};
template <typename V>
void describe(V& v, TerminalLocation& r) {
  v("playfield", r.Playfield)("position", r.Position);
}

// ---- information.yaml
struct InformationTerminal {
  std::uint32_t Template = 0;
  std::uint32_t Playfield = 0;
  vec3 Position{};
};
template <typename V>
void describe(V& v, InformationTerminal& r) {
  v("template", r.Template)("playfield", r.Playfield)("position", r.Position);
}

// ---- insurance.yaml
struct ArrivalPoint {
  vec3 Position{};
  // Starts as four zeros, which differs from the rotation that turns nothing: in x, y, z, w order
  // that one is 0, 0, 0, 1.
  quaternion Rotation{};
};
template <typename V>
void describe(V& v, ArrivalPoint& r) {
  v("position", r.Position)("rotation", r.Rotation);
}

struct InsuranceScanner {
  std::uint32_t Template = 0;
  std::uint32_t Playfield = 0;
  vec3 Position{};
  ArrivalPoint Arrival;
};
template <typename V>
void describe(V& v, InsuranceScanner& r) {
  v("template", r.Template)("playfield", r.Playfield)("position", r.Position)("arrival", r.Arrival);
}

struct InsuranceData {
  // Both maps are keyed by number and the values do not repeat their key, so code that passes a
  // single scanner or terminal on must pass the key along with it if it is needed later.
  std::map<std::uint32_t, InsuranceScanner> Scanners;
  std::map<std::uint32_t, TerminalLocation> Reclaim;
};
template <typename V>
void describe(V& v, InsuranceData& r) {
  v("scanners", r.Scanners)("reclaim", r.Reclaim);
}

// ---- shops.yaml
struct ShopMachine {
  std::uint32_t Template = 0;
  std::uint32_t Playfield = 0;
  vec3 Position{};
  quaternion Rotation{};
  // A vector of pairs keeps the file's order and can hold the same first number twice, unlike the
  // map in Monster::Stats, which has one value per key. The numbers are unsigned, so a negative
  // value would have to be carried as its 32-bit wraparound: -1 as 4294967295.
  std::vector<statPair> Stats;
};
template <typename V>
void describe(V& v, ShopMachine& r) {
  v("template", r.Template)("playfield", r.Playfield)("position", r.Position)("rotation", r.Rotation)("stats", r.Stats);
}

// ---- mission_booths.yaml
struct MissionBooth {
  std::uint32_t Template = 0;
  std::uint32_t Playfield = 0;
  vec3 Position{};
  std::vector<statPair> Stats;
};
template <typename V>
void describe(V& v, MissionBooth& r) {
  v("template", r.Template)("playfield", r.Playfield)("position", r.Position)("stats", r.Stats);
}

// ---- missions.yaml
struct MissionEncounter {
  // Refers to the group by its text id, not by pointer, so it has to be looked up, and nothing in
  // this record shows whether the group exists.
  std::string Definition;  // an NPC group id
  std::uint16_t Level = 0;
  std::vector<vec3> Positions;
};
template <typename V>
void describe(V& v, MissionEncounter& r) {
  v("definition", r.Definition)("level", r.Level)("positions", r.Positions);
}

struct MissionTemplate {
  std::string Description;
  std::uint32_t Playfield = 0;
  std::uint32_t Entrance = 0;
  vec3 Position{};
  std::uint32_t ObjectiveItem = 0;
  std::uint32_t Credits = 0;
  std::uint32_t RewardItem = 0;  // never read from the file: set on an offer's copy
  std::vector<std::uint32_t> RewardItems;
  std::uint32_t RewardQuality = 0;
  std::vector<MissionEncounter> Encounters;
  std::uint32_t PassageDoor = 0;
};
// RewardItem is left out on purpose, so decoding a template leaves it at 0. The file supplies the
// list RewardItems instead, and the single item is filled in on a copy, which keeps the loaded
// template the same for the next offer.
template <typename V>
void describe(V& v, MissionTemplate& r) {
  v("description", r.Description)("playfield", r.Playfield)("entrance", r.Entrance)("position", r.Position)(
      "objective_item", r.ObjectiveItem)("credits", r.Credits)("reward_items", r.RewardItems)(
      "reward_quality", r.RewardQuality)("encounters", r.Encounters)("passage_door", r.PassageDoor);
}

// ---- shop_stock.yaml
struct ShopItem {
  std::uint32_t Template = 0;
  std::uint32_t Quality = 0;
};
template <typename V>
void describe(V& v, ShopItem& r) {
  v("template", r.Template)("quality", r.Quality);
}

// ---- profession_resources.yaml
struct ProfessionResource {
  // The three arrays have the same fixed length, so an index from 0 to 5 is valid in all of them;
  // an index of 6 is out of bounds.
  std::array<std::uint32_t, 6> Health{};
  std::array<std::uint32_t, 6> Nano{};
  std::array<std::uint32_t, 6> IP{};
};
template <typename V>
void describe(V& v, ProfessionResource& r) {
  v("health", r.Health)("nano", r.Nano)("ip", r.IP);
}

// ---- ip_training.yaml
struct BreedTraining {
  std::array<std::uint32_t, 6> Base{};
  std::array<std::uint32_t, 6> Maximum{};
  std::array<std::uint32_t, 6> Cost{};
};
template <typename V>
void describe(V& v, BreedTraining& r) {
  v("base", r.Base)("maximum", r.Maximum)("cost", r.Cost);
}

struct SkillLimit {
  std::array<std::uint32_t, 6> Titles{};
  std::uint32_t PerLevel = 0;
};
template <typename V>
void describe(V& v, SkillLimit& r) {
  v("titles", r.Titles)("per_level", r.PerLevel);
}

struct IPTrainingData {
  std::array<std::uint32_t, 6> TitleLevels{};
  std::map<std::uint16_t, BreedTraining> Breeds;
  // A two-step lookup: the 16-bit outer key selects an inner map, whose 32-bit key gives the
  // number. Either step can miss, so check both before reading the value.
  std::map<std::uint16_t, std::map<std::uint32_t, std::uint32_t>> Professions;
  std::map<std::uint32_t, SkillLimit> Limits;
  std::map<std::uint32_t, std::array<std::uint32_t, 6>> Weights;
};
template <typename V>
void describe(V& v, IPTrainingData& r) {
  v("title_levels", r.TitleLevels)("breeds", r.Breeds)("professions", r.Professions)("limits", r.Limits)("weights",
                                                                                                         r.Weights);
}

// ---- monsters.yaml
struct Monster {
  std::uint32_t MonsterData = 0;
  std::string Name;
  std::uint32_t Mesh = 0;
  // Optional, so that a monster with no file name stays distinct from one whose name is an empty
  // text.
  std::optional<std::string> MeshFilename;
  std::vector<std::uint32_t> DeathAnimations;
  // Sorted by key with one value per key, so a lookup is a find() and not a scan through pairs.
  std::map<std::uint32_t, std::uint32_t> Stats;
  std::uint64_t RecordFileOffset = 0;
  std::string Comment;
};
template <typename V>
void describe(V& v, Monster& r) {
  v("monster_data", r.MonsterData)("name", r.Name)("mesh", r.Mesh)("mesh_filename", r.MeshFilename)(
      "death_animations", r.DeathAnimations)("stats", r.Stats)("record_file_offset", r.RecordFileOffset)("comment",
                                                                                                         r.Comment);
}

// ---- corpse_poses.yaml
struct CorpsePose {
  std::uint32_t Mesh = 0;
  std::uint32_t Animation = 0;
  std::vector<vec3> Vertices;
};
template <typename V>
void describe(V& v, CorpsePose& r) {
  v("mesh", r.Mesh)("animation", r.Animation)("vertices", r.Vertices);
}

// ---- npc_names.yaml
struct NPCTemplateEvidence {
  std::string Name;
  std::uint32_t MonsterData = 0;
  std::uint32_t StaticMesh = 0;
  std::uint32_t ItemTemplate = 0;
  std::string Confidence;
  std::string Source;
  std::string Comment;
};
template <typename V>
void describe(V& v, NPCTemplateEvidence& r) {
  v("name", r.Name)("monster_data", r.MonsterData)("static_mesh", r.StaticMesh)("item_template", r.ItemTemplate)(
      "confidence", r.Confidence)("source", r.Source)("comment", r.Comment);
}

struct NPCNameMapping {
  std::string Confidence;
  std::string Source;
  std::string Comment;
  // Text to text, so numeric-looking keys sort as characters: "10" comes before "9".
  std::map<std::string, std::string> Names;
};
template <typename V>
void describe(V& v, NPCNameMapping& r) {
  v("confidence", r.Confidence)("source", r.Source)("comment", r.Comment)("names", r.Names);
}

struct NPCNameData {
  std::string Comment;
  std::map<std::string, std::string> Sources;
  std::map<std::string, NPCTemplateEvidence> Templates;
  std::map<std::uint32_t, NPCNameMapping> Playfields;
};
template <typename V>
void describe(V& v, NPCNameData& r) {
  v("comment", r.Comment)("sources", r.Sources)("templates", r.Templates)("playfields", r.Playfields);
}

// ---- zones/*.yaml (NPC population files)
struct NPCSpawnGroupSource {
  std::string TemplateHash;
  std::uint16_t Count = 0;
};
template <typename V>
void describe(V& v, NPCSpawnGroupSource& r) {
  v("template_hash", r.TemplateHash)("count", r.Count);
}

struct NPCFixedSpawnSource {
  std::uint32_t PayloadOffset = 0;
  // Kept in double, while vec3 is made of floats. Copying a position into a vec3 rounds it, since
  // a float holds only 24 significant bits: 16777217 becomes 16777216.
  std::array<double, 3> Position{};
  double Radius = 0;
  // The only signed field of this record; a cast to an unsigned type would turn -1 into 65535.
  std::array<std::int16_t, 2> Angles{};
  std::string TemplateHash;
  std::uint16_t MinLevel = 0;
  std::uint16_t MaxLevel = 0;
  // std::uint8_t is a character type to the standard streams, so a visitor that read this field
  // with >> would store the character's code: the text 7 would give 55. It has to be parsed as a
  // wider integer, range-checked up to 255 and then narrowed.
  std::uint8_t RespawnChance = 0;
  std::uint8_t Flags = 0;
  std::uint16_t RespawnTime = 0;
  // Empty when the spawn has no such bytes, which is not the same as four zero bytes.
  std::optional<std::array<std::uint8_t, 4>> OptionalFlags;
};
template <typename V>
void describe(V& v, NPCFixedSpawnSource& r) {
  v("payload_offset", r.PayloadOffset)("position", r.Position)("radius", r.Radius)("angles", r.Angles)(
      "template_hash", r.TemplateHash)("min_level", r.MinLevel)("max_level", r.MaxLevel)(
      "respawn_chance", r.RespawnChance)("flags", r.Flags)("respawn_time", r.RespawnTime)("optional_flags",
                                                                                          r.OptionalFlags);
}

struct NPCDistrictSource {
  std::uint32_t PayloadOffset = 0;
  std::array<double, 3> Center{};
  std::string Name;
  std::array<std::uint16_t, 9> Stats{};
  std::string Extras;
  std::uint16_t NPCMinLevel = 0;
  std::uint16_t NPCMaxLevel = 0;
  std::optional<std::array<std::uint16_t, 2>> LandControlLevels;
  std::uint8_t RespawnChance = 0;
  // Wider than the 16-bit RespawnTime of a fixed spawn, and signed. Moving a district's time into
  // that field cuts it modulo 65536, so 65537 would become 1.
  std::int32_t RespawnTime = 0;
  std::uint8_t FightMode = 0;
  // The records are stored by value in the vector. Adding to it can reallocate and would
  // invalidate pointers to its elements, such as an NPCGroup::Source that refers to one of them,
  // so let the list reach its final size before taking addresses. The same holds for FixedSpawns.
  std::vector<NPCSpawnGroupSource> SpawnGroups;
  std::vector<std::string> ExtraInfos;
  std::vector<std::array<std::uint16_t, 2>> MusicPairs;
  std::vector<std::array<double, 4>> SpawnPoints;
  std::vector<NPCFixedSpawnSource> FixedSpawns;
};
template <typename V>
void describe(V& v, NPCDistrictSource& r) {
  v("payload_offset", r.PayloadOffset)("center", r.Center)("name", r.Name)("stats", r.Stats)("extras", r.Extras)(
      "npc_min_level", r.NPCMinLevel)("npc_max_level", r.NPCMaxLevel)("land_control_levels", r.LandControlLevels)(
      "respawn_chance", r.RespawnChance)("respawn_time", r.RespawnTime)("fight_mode", r.FightMode)(
      "spawn_groups", r.SpawnGroups)("extra_infos", r.ExtraInfos)("music_pairs", r.MusicPairs)(
      "spawn_points", r.SpawnPoints)("fixed_spawns", r.FixedSpawns);
}

struct NPCPopulationSource {
  std::uint16_t Version = 0;
  std::vector<NPCDistrictSource> Districts;
  std::vector<std::uint16_t> ZoneToDistrictMap;
  std::uint32_t Playfield = 0;
  std::string Name;
  std::uint64_t RecordFileOffset = 0;
  std::string Comment;
  std::string PayloadSHA256;
};
template <typename V>
void describe(V& v, NPCPopulationSource& r) {
  v("version", r.Version)("districts", r.Districts)("zone_to_district_map", r.ZoneToDistrictMap)(
      "playfield", r.Playfield)("name", r.Name)("record_file_offset", r.RecordFileOffset)("comment", r.Comment)(
      "payload_sha256", r.PayloadSHA256);
}

struct NPCVisual {
  std::uint32_t Head = 0;
  std::vector<statPair> Textures;                    // [slot, texture]
  // In each row of four the mesh is at index 1, not 0: the row 3, 500, 0, 0 names mesh 500.
  std::vector<std::array<std::uint32_t, 4>> Meshes;  // the second number is the mesh
};
template <typename V>
void describe(V& v, NPCVisual& r) {
  v("head", r.Head)("textures", r.Textures)("meshes", r.Meshes);
}

struct NPCGroup {
  std::string ID;
  // Empty means that no index was given. It has to be tested before use, because 0 is a valid
  // first index and cannot stand for a missing one.
  std::optional<std::int64_t> SourceIndex;
  // Source and FixedSource are borrowed: the group neither owns nor frees them, and copying a
  // group copies the address. The records pointed to must outlive the group and stay at their
  // place in memory. Test for null before use, since at most one of the two is set for a given
  // group.
  const NPCSpawnGroupSource* Source = nullptr;       // set at load for groups that are not fixed points
  const NPCFixedSpawnSource* FixedSource = nullptr;  // set at load for fixed points
  std::string TemplateCode;
  std::string Name;
  std::uint32_t MonsterData = 0;
  std::uint32_t StaticMesh = 0;
  std::uint16_t Appearance = 0;
  NPCVisual Visual;
  std::uint32_t ShopTemplate = 0;
  std::array<std::uint16_t, 2> Levels{};
  std::string AppearanceStatus;
  std::string PlacementStatus;
  std::string Comment;
  std::vector<vec3> Positions;
};
// Source and FixedSource have no key, as they are addresses worked out at load and not content. A
// group that has just been decoded therefore still has both null.
template <typename V>
void describe(V& v, NPCGroup& r) {
  v("id", r.ID)("source_index", r.SourceIndex)("template_code", r.TemplateCode)("name", r.Name)(
      "monster_data", r.MonsterData)("static_mesh", r.StaticMesh)("appearance", r.Appearance)("visual", r.Visual)(
      "shop_template", r.ShopTemplate)("levels", r.Levels)("appearance_status", r.AppearanceStatus)(
      "placement_status", r.PlacementStatus)("comment", r.Comment)("positions", r.Positions);
}

struct NPCDistrict {
  std::optional<std::int64_t> SourceIndex;
  // Null until the load step has run, and borrowed like the pointers in NPCGroup. SourceIndex is
  // the part that comes from the file; changing it later does not move this pointer.
  const NPCDistrictSource* Source = nullptr;  // set at load from SourceIndex
  std::string Name;
  std::vector<NPCGroup> Groups;
};
template <typename V>
void describe(V& v, NPCDistrict& r) {
  v("source_index", r.SourceIndex)("name", r.Name)("groups", r.Groups);
}

struct NPCPlayfield {
  // Held by value, so the source districts live inside the playfield itself. Pointers into them
  // survive a move, which hands over the vector's buffer, but a copied playfield gets new source
  // records while the copied pointers still refer to the old ones.
  std::optional<NPCPopulationSource> Source;
  std::uint32_t ID = 0;
  std::string Name;
  std::vector<NPCDistrict> Districts;
};
template <typename V>
void describe(V& v, NPCPlayfield& r) {
  v("source", r.Source)("id", r.ID)("name", r.Name)("districts", r.Districts);
}

// ---- population_evidence.yaml
struct Evidence {
  std::string Confidence;
  std::string Comment;
};
template <typename V>
void describe(V& v, Evidence& r) {
  v("confidence", r.Confidence)("comment", r.Comment);
}

struct NPCData {
  std::string Comment;
  std::map<std::string, Evidence> AppearanceStatuses;
  std::map<std::string, Evidence> PlacementStatuses;
  Evidence LevelPolicy;
  std::vector<NPCPlayfield> Playfields;
};
template <typename V>
void describe(V& v, NPCData& r) {
  v("comment", r.Comment)("appearance_statuses", r.AppearanceStatuses)("placement_statuses", r.PlacementStatuses)(
      "level_policy", r.LevelPolicy)("playfields", r.Playfields);
}

struct NPCExtractionEvidence {
  std::string Version;
  std::string Client;
  std::string IndexSHA256;
  std::map<std::uint32_t, std::string> PayloadSHA256;
  std::map<std::uint16_t, std::uint32_t> FormatVersions;
  std::uint32_t Districts = 0;
  std::uint32_t SpawnGroups = 0;
  std::uint32_t FixedSpawns = 0;
  std::vector<std::string> Checks;
  std::string Reference;
};
template <typename V>
void describe(V& v, NPCExtractionEvidence& r) {
  v("version", r.Version)("client", r.Client)("index_sha256", r.IndexSHA256)("payload_sha256", r.PayloadSHA256)(
      "format_versions", r.FormatVersions)("districts", r.Districts)("spawn_groups", r.SpawnGroups)(
      "fixed_spawns", r.FixedSpawns)("checks", r.Checks)("reference", r.Reference);
}

// The file's one mapping holds both parts.
struct PopulationEvidenceFile {
  NPCData Data;
  NPCExtractionEvidence Extraction;
};
// inlined() passes the keys of both parts at the level of the file's own mapping, with no key of
// their own. The two key sets must therefore stay disjoint: a "comment" added to
// NPCExtractionEvidence would clash with the one in NPCData. A visitor for this record needs
// inlined() as well as the call operator.
template <typename V>
void describe(V& v, PopulationEvidenceFile& r) {
  v.inlined(r.Data).inlined(r.Extraction);
}

// ---- map_coordinates.yaml
struct MapCoordinateSource {
  std::string Module;
  std::string SHA256;
  std::string OriginsConstructor;
  std::string MarkerTransform;
  std::vector<std::string> Evidence;
};
template <typename V>
void describe(V& v, MapCoordinateSource& r) {
  v("module", r.Module)("sha256", r.SHA256)("origins_constructor", r.OriginsConstructor)(
      "marker_transform", r.MarkerTransform)("evidence", r.Evidence);
}

struct MapCoordinateData {
  std::array<std::int32_t, 4> PlanetBounds{};
  // Signed pairs, unlike the unsigned Playfield::Origin, so a negative coordinate can be held here
  // but not there.
  std::map<std::uint32_t, std::array<std::int32_t, 2>> Playfields;
  MapCoordinateSource Source;
};
template <typename V>
void describe(V& v, MapCoordinateData& r) {
  v("planet_bounds", r.PlanetBounds)("playfields", r.Playfields)("source", r.Source);
}

// ---- terrain_evidence.yaml (kept for provenance; nothing reads it)
struct TerrainGridEvidence {
  std::uint32_t Playfield = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint32_t DisplayWidth = 0;
  std::uint32_t DisplayHeight = 0;
  double Spacing = 0;
  double HeightScale = 0;
  std::uint32_t Chunks = 0;
  std::uint32_t BlockCells = 0;
  std::string GridSHA256;
  std::vector<std::uint32_t> CoarseCornerMismatches;
};
template <typename V>
void describe(V& v, TerrainGridEvidence& r) {
  v("playfield", r.Playfield)("width", r.Width)("height", r.Height)("display_width", r.DisplayWidth)(
      "display_height", r.DisplayHeight)("spacing", r.Spacing)("height_scale", r.HeightScale)("chunks", r.Chunks)(
      "block_cells", r.BlockCells)("grid_sha256", r.GridSHA256)("coarse_corner_mismatches", r.CoarseCornerMismatches);
}

struct TerrainExtractionEvidence {
  std::string ClientVersion;
  std::string SourceIndexSHA256;
  std::string TerrainFileSHA256;
  std::vector<TerrainGridEvidence> Decoded;
  std::vector<std::uint32_t> RecordsWithoutHeightTable;
  std::vector<std::string> Checks;
};
template <typename V>
void describe(V& v, TerrainExtractionEvidence& r) {
  v("client_version", r.ClientVersion)("source_index_sha256", r.SourceIndexSHA256)(
      "terrain_file_sha256", r.TerrainFileSHA256)("decoded", r.Decoded)(
      "records_without_height_table", r.RecordsWithoutHeightTable)("checks", r.Checks);
}

// ---- items.yaml and items/*.yaml
struct ItemRequirement {
  // Signed, whereas statPair is unsigned. When a requirement is compared with a pair, convert
  // first: in a mixed comparison -1 turns into 4294967295 and counts as the larger side.
  std::int32_t Stat = 0;
  std::int32_t Value = 0;
  std::int32_t Operator = 0;
};
template <typename V>
void describe(V& v, ItemRequirement& r) {
  v("stat", r.Stat)("value", r.Value)("operator", r.Operator);
}

// Each form has its own optional member, and the one that is set shows how the argument was
// written. The type does not enforce that exactly one is set, so readers should test the member
// they need. Integer holding 0 and String holding "" are both present values.
struct ItemArgument {
  std::optional<std::int32_t> Integer;
  std::optional<std::string> BytesHex;
  std::optional<std::string> String;
  std::optional<std::string> Code;
};
template <typename V>
void describe(V& v, ItemArgument& r) {
  v("integer", r.Integer)("bytes_hex", r.BytesHex)("string", r.String)("code", r.Code);
}

struct ItemFunction {
  std::uint32_t ID = 0;
  std::array<std::uint32_t, 2> HeaderWords{};
  // Requirements of this one function; those of an ItemAction are a separate list in that record.
  std::vector<ItemRequirement> Requirements;
  std::uint32_t TickCount = 0;
  std::uint32_t TickInterval = 0;
  std::uint32_t Target = 0;
  std::uint32_t ArgumentHeader = 0;
  std::vector<ItemArgument> Arguments;
};
template <typename V>
void describe(V& v, ItemFunction& r) {
  v("id", r.ID)("header_words", r.HeaderWords)("requirements", r.Requirements)("tick_count", r.TickCount)(
      "tick_interval", r.TickInterval)("target", r.Target)("argument_header", r.ArgumentHeader)("arguments",
                                                                                                r.Arguments);
}

struct ItemAction {
  std::uint32_t Type = 0;
  std::vector<ItemRequirement> Requirements;
};
template <typename V>
void describe(V& v, ItemAction& r) {
  v("type", r.Type)("requirements", r.Requirements);
}

struct ItemEntry {
  std::optional<std::uint32_t> Type;
  // An optional around a vector tells a missing key from an empty list. Check has_value() before
  // looping, since dereferencing an empty optional is undefined behaviour, even where an empty
  // list would do no harm.
  std::optional<std::vector<statPair>> Stats;
  std::optional<std::vector<std::uint32_t>> Values;
  std::optional<std::string> Code;
  std::optional<std::array<std::uint8_t, 2>> BytePair;
  std::optional<std::string> BytesHex;
};
template <typename V>
void describe(V& v, ItemEntry& r) {
  v("type", r.Type)("stats", r.Stats)("values", r.Values)("code", r.Code)("byte_pair", r.BytePair)("bytes_hex",
                                                                                                   r.BytesHex);
}

struct ItemSection {
  std::uint32_t Type = 0;
  std::uint32_t Subtype = 0;
  // Like ItemEntry, a section uses optionals to show which kind of content it carries, so code
  // should go by the member that is present. Stats here is a flat list of pairs, while an entry in
  // Entries may hold pairs of its own.
  std::optional<std::vector<ItemEntry>> Entries;
  std::optional<std::vector<statPair>> Stats;  // always numeric pairs
  std::optional<std::vector<ItemFunction>> Functions;
  std::optional<std::vector<ItemAction>> Actions;
  std::uint32_t Offset = 0;
  std::uint32_t Size = 0;
};
template <typename V>
void describe(V& v, ItemSection& r) {
  v("type", r.Type)("subtype", r.Subtype)("entries", r.Entries)("stats", r.Stats)("functions", r.Functions)(
      "actions", r.Actions)("offset", r.Offset)("size", r.Size);
}

struct UndecodedItemData {
  std::uint32_t Offset = 0;
  std::string Reason;
  std::string BytesHex;
};
template <typename V>
void describe(V& v, UndecodedItemData& r) {
  v("offset", r.Offset)("reason", r.Reason)("bytes_hex", r.BytesHex);
}

// Same type as Item::RecordType, so comparing them needs no conversion. inline gives the constants
// a single definition across all the source files that include this header.
inline constexpr std::uint32_t itemRecordType = 1000020;
inline constexpr std::uint32_t nanoRecordType = 1040005;

struct Item {
  std::uint32_t RecordType = 0;
  std::uint32_t ID = 0;
  std::string PayloadSHA256;
  std::array<std::uint32_t, 4> HeaderWords{};
  ItemStats Stats;
  // Empty is distinct from a quality of 0, so a caller that needs a number has to choose its own
  // fallback, for instance with value_or().
  std::optional<std::uint32_t> Quality;
  std::array<std::uint32_t, 2> TextHeader{};
  // Name and Description are not std::string, so a visitor needs a case for sharedText: it reads
  // the text and assigns a whole new object. That is also the point where it can reuse an object
  // that already holds an equal text.
  sharedText Name;
  sharedText Description;
  std::vector<ItemSection> Sections;
  std::uint64_t RecordFileOffset = 0;
  // Its presence marks an item with bytes that were not decoded. Testing the offset would not do,
  // as 0 is a possible offset.
  std::optional<UndecodedItemData> Undecoded;
  std::string Comment;

  // The item's kind: the first header word.
  std::uint32_t Kind() const { return HeaderWords[0]; }
};
template <typename V>
void describe(V& v, Item& r) {
  v("record_type", r.RecordType)("id", r.ID)("payload_sha256", r.PayloadSHA256)("header_words", r.HeaderWords)(
      "stats", r.Stats)("quality", r.Quality)("text_header", r.TextHeader)("name", r.Name)(
      "description", r.Description)("sections", r.Sections)("record_file_offset", r.RecordFileOffset)(
      "undecoded", r.Undecoded)("comment", r.Comment);
}

struct ExtractionCoverage {
  std::map<std::uint32_t, std::uint32_t> RecordCounts;
  std::map<std::string, std::uint32_t> UndecodedReasons;
};
template <typename V>
void describe(V& v, ExtractionCoverage& r) {
  v("record_counts", r.RecordCounts)("undecoded_reasons", r.UndecodedReasons);
}

struct ItemExtractionEvidence {
  std::string Client;
  std::string Version;
  std::string IndexSHA256;
  std::string TextEncoding;
  ExtractionCoverage Coverage;
  std::string CatalogSHA256;
  std::uint64_t CatalogBytes = 0;
  std::uint32_t FullyFramedRecords = 0;
  std::uint32_t EmptyNames = 0;
  std::map<std::uint32_t, std::uint32_t> SectionCounts;
};
template <typename V>
void describe(V& v, ItemExtractionEvidence& r) {
  v("client", r.Client)("version", r.Version)("index_sha256", r.IndexSHA256)("text_encoding", r.TextEncoding)(
      "coverage", r.Coverage)("catalog_sha256", r.CatalogSHA256)("catalog_bytes", r.CatalogBytes)(
      "fully_framed_records", r.FullyFramedRecords)("empty_names", r.EmptyNames)("section_counts", r.SectionCounts);
}

struct ItemCatalog {
  ItemExtractionEvidence Evidence;
  // Client, Version, IndexSHA256, TextEncoding and Coverage also exist inside Evidence, under the
  // same key names but one level deeper. The two sets are decoded separately and nothing here
  // copies one to the other, so a reader has to know which level its file fills.
  std::string Client;
  std::string Version;
  std::string IndexSHA256;
  std::string TextEncoding;
  std::vector<Item> Items;
  ExtractionCoverage Coverage;
};
template <typename V>
void describe(V& v, ItemCatalog& r) {
  v("evidence", r.Evidence)("client", r.Client)("version", r.Version)("index_sha256", r.IndexSHA256)(
      "text_encoding", r.TextEncoding)("items", r.Items)("coverage", r.Coverage);
}

// ---- item_combinations.yaml
struct ItemCombination {
  std::uint32_t Result = 0;
  // The list keeps file order and may be empty, in which case a check that loops over it asks for
  // no skill. With the pair 160, 300, index 0 is the skill id and index 1 the minimum, so a value
  // of 300 is enough and 299 is not.
  std::vector<statPair> Skills;  // [skill id, minimum value]
  // Both flags start as false, so a combination that does not set them consumes nothing.
  std::array<bool, 2> Consume{};
};
template <typename V>
void describe(V& v, ItemCombination& r) {
  v("result", r.Result)("skills", r.Skills)("consume", r.Consume);
}

}  // namespace qv
