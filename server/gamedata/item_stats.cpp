/*
 * Converts item stats between YAML [name, value] pairs and numeric ids with values. One table of
 * ids and names feeds two maps, built on first use: ItemStatIDs serves reading and ItemStatNames
 * serves writing. A stat without a name is written as its number and read back the same way, so it
 * survives a round trip. The order of the pairs and any repeated stats are kept.
 */
#include "gamedata/item_stats.hpp"

#include "gamedata/yaml_decode.hpp"
#include "task/text.hpp"

namespace qv {

namespace {

// Ids and names must both be unique in the table, because the maps built from it drop a repeated
// key without any error.
struct statName {
  std::uint32_t id;
  const char* name;
};

constexpr statName statNameRows[] = {
    {0, "flags"},
    {1, "life"},
    {2, "volume_mass"},
    {8, "time_exist"},
    {12, "mesh"},
    {15, "info"},
    {24, "max_mass"},
    {26, "energy"},
    {27, "health"},
    {30, "can"},
    {36, "attack_count"},
    {41, "fabric_type"},
    {45, "belt_slots"},
    {51, "agg_def"},
    {54, "level"},
    {59, "sex"},
    {61, "cash"},
    {72, "item_type"},
    {73, "repair_difficulty"},
    {74, "price"},
    {75, "meta_type"},
    {76, "item_class"},
    {79, "icon"},
    {88, "default_pos"},
    {96, "poison_ac"},
    {100, "martial_arts"},
    {101, "melee_multiple"},
    {134, "lr_multiple_weapon"},
    {148, "burst"},
    {165, "breaking_entry"},
    {183, "effect_icon"},
    {195, "access_key"},
    {209, "weapon_mesh"},
    {210, "recharge_delay"},
    {211, "equip_delay"},
    {212, "max_energy"},
    {250, "sound_volume"},
    {259, "door_flags"},
    {260, "clan_hierarchy"},
    {269, "gather_sound"},
    {270, "cast_sound"},
    {272, "hit_sound"},
    {284, "damage_bonus"},
    {285, "max_damage"},
    {286, "min_damage"},
    {287, "attack_range"},
    {289, "trap_difficulty"},
    {294, "item_delay"},
    {298, "placement"},
    {301, "min_members"},
    {302, "clan_price"},
    {303, "mission_bits3"},
    {341, "xp_bonus"},
    {352, "sis_cap"},
    {353, "anim_set"},
    {356, "npc_hash"},
    {357, "collision_radius"},
    {358, "outer_radius"},
    {361, "hit_effect_type"},
    {362, "resurrect_dest"},
    {366, "gather_effect_type"},
    {368, "visual_profession"},
    {371, "skill_time_on_selected_target"},
    {373, "extended_time"},
    {374, "burst_recharge"},
    {375, "full_auto_recharge"},
    {385, "chance_of_break_on_spell_attack"},
    {386, "chance_of_break_on_debuff"},
    {388, "tower_type"},
    {399, "ammo_name"},
    {405, "school"},
    {407, "nano_points"},
    {413, "effect_type"},
    {419, "tracer_effect_type"},
    {420, "ammo_type"},
    {422, "chance_of_use"},
    {426, "buy_modifier"},
    {427, "sell_modifier"},
    {428, "cast_effect_type"},
    {436, "damage_type"},
    {440, "initiative_type"},
    {450, "state_machine"},
    {490, "originator_type"},
    {501, "anim_play"},
    {534, "dud_chance"},
    {538, "ams_cap"},
    {551, "stacking_order"},
    {702, "acg_item_template_id"},
    {800, "quest_booth_difficulty"},
    {801, "quest_as_minimum_range"},
    {802, "quest_as_maximum_range"},
};

// Stops the build when a row is added or lost without changing this count. It does not notice a
// repeated or altered row.
static_assert(std::size(statNameRows) == 91);

// The full form of the YAML tag !!int, compared with a node's explicit tag.
const std::string integerTag = "tag:yaml.org,2002:int";

}  // namespace

const std::map<std::uint32_t, std::string>& ItemStatNames() {
  static const std::map<std::uint32_t, std::string> names = [] {
    std::map<std::uint32_t, std::string> m;
    for (const auto& row : statNameRows) m.emplace(row.id, row.name);
    return m;
  }();
  return names;
}

// Inverts ItemStatNames, so the two cannot disagree. That map runs in id order, so a name shared
// by two ids would keep the lower one.
const std::map<std::string, std::uint32_t, std::less<>>& ItemStatIDs() {
  static const std::map<std::string, std::uint32_t, std::less<>> ids = [] {
    std::map<std::string, std::uint32_t, std::less<>> m;
    for (const auto& [id, name] : ItemStatNames()) m.emplace(name, id);
    return m;
  }();
  return ids;
}

namespace {

// The resolved tag of a scalar as the YAML core schema sees it: a quoted
// scalar is a string whatever it looks like.
enum class scalarKind { string, integer, other };

// The order of the tests decides the result. Quoting comes first, so a quoted "54" is a name to
// look up, while a bare 54 is an id. Integers come before floats, because integer text can also be
// read as a double.
scalarKind kindOf(const YAML::Node& n) {
  if (!n.IsScalar()) return scalarKind::other;
  if (yamlQuoted(n)) return scalarKind::string;
  if (n.Tag() == integerTag) return scalarKind::integer;
  if (yamlNull(n)) return scalarKind::other;
  std::int64_t s = 0;
  // The decoders return an error on failure, so the negation means success. Both signs are tried
  // because -1 fits only the signed form and 18446744073709551615 only the unsigned one.
  std::uint64_t u = 0;
  // Anything that reads as an integer of any width is an integer; the width is
  // checked when the value is decoded.
  if (!decodeInteger(n, true, 64, s, u) || !decodeInteger(n, false, 64, s, u)) return scalarKind::integer;
  const std::string& text = n.Scalar();
  double d = 0;
  if (!decodeValue(n, d)) return scalarKind::other;  // a float
  // Only these six spellings count as booleans; a bare yes remains a string.
  if (text == "true" || text == "false" || text == "True" || text == "False" || text == "TRUE" || text == "FALSE") {
    return scalarKind::other;  // a bool
  }
  return scalarKind::string;
}

}  // namespace

// Earlier contents are cleared first, and a failure part way leaves the pairs read before the bad
// one in Pairs, so callers should not use them after an error. For example, [[level, 10], [54,
// 20]] gives two entries, both with id 54.
error ItemStats::UnmarshalYAML(const YAML::Node& n) {
  Pairs.clear();
  if (!n.IsSequence()) {
    return errorf("item stats must be a sequence of [name, value] pairs (line {})", yamlLine(n));
  }
  Pairs.reserve(n.size());
  for (const auto& element : n) {
    if (!element.IsSequence() || element.size() != 2) {
      return errorf("item stat must be a [name, value] pair (line {})", yamlLine(element));
    }
    const YAML::Node first = element[0];
    const YAML::Node second = element[1];
    scalarKind k1 = kindOf(first);
    // Checks kinds only, so a number too large for its field gets past this point and is left to
    // decodeValue.
    if ((k1 != scalarKind::string && k1 != scalarKind::integer) || kindOf(second) != scalarKind::integer) {
      return errorf("item stat requires a name or numeric ID and an unsigned integer value (line {})",
                    yamlLine(element));
    }
    ItemStat stat;
    // Names must match the table exactly, including case. A numeric id is not looked up, so ids
    // the table lacks are accepted.
    if (k1 == scalarKind::string) {
      const auto& ids = ItemStatIDs();
      auto it = ids.find(first.Scalar());
      if (it == ids.end()) {
        return errorf("unknown item stat {} (line {})", quote(first.Scalar()), yamlLine(element));
      }
      stat.ID = it->second;
    } else if (error e = decodeValue(first, stat.ID)) {
      return e;
    }
    if (error e = decodeValue(second, stat.Value)) return e;
    Pairs.push_back(stat);
  }
  return {};
}

// Building nodes can throw, so yaml-cpp exceptions are caught here and returned as an error like
// other failures.
result<YAML::Node> ItemStats::MarshalYAML() const {
  try {
    YAML::Node seq(YAML::NodeType::Sequence);
    const auto& names = ItemStatNames();
    for (const auto& pair : Pairs) {
      YAML::Node element(YAML::NodeType::Sequence);
      auto it = names.find(pair.ID);
      if (it != names.end()) {
        element.push_back(it->second);
      } else {
        element.push_back(pair.ID);
      }
      element.push_back(pair.Value);
      // Flow style puts each pair on one line, as in [level, 10], within the outer sequence.
      element.SetStyle(YAML::EmitterStyle::Flow);
      seq.push_back(element);
    }
    return seq;
  } catch (const YAML::Exception& ex) {
    return fail(errorf("{}", ex.msg));
  }
}

}  // namespace qv
