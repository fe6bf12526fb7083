/*
 * Keeps a character's collision sphere in step with its model, its size and what it wears. The
 * state is a playerCollisionBody held by the character and made on demand: mesh 0 means not built
 * yet, scale is the factor already applied to the sphere, and base and bonus add up to the wanted
 * percentage. collisionBody builds the body when needed and refreshes base and bonus on every
 * call. Equipment changes arrive through wearEffects, which hands the function pairs found by
 * wearFunctions to wearCollisionFunction.
 */
#include "movement/collision.hpp"
#include "stats/stat_ids.hpp"

#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "geometry/scene_geometry.hpp"
#include "movement/surface.hpp"
#include "world/character_stats.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <optional>
#include <cmath>

namespace qv {

namespace {

playerCollisionBody& bodyOf(character& c) {
  if (!c.body) c.body = box<playerCollisionBody>::of();
  return *c.body;
}

// A height of 0 counts as 100 percent and others are held to at least 20, so 12 gives 20 and 150
// stays 150.
std::int32_t heightSize(const character& c) { return c.height == 0 ? 100 : std::max<std::int32_t>(20, c.height); }

// Brings the sphere to the wanted size; `floor` is the smallest size in percent.
void rescale(playerCollisionBody& b, std::int32_t floor) {
  const float s = static_cast<float>(std::max(floor, b.base + b.bonus)) * 0.01f;
  if (s == b.scale) return;
  // The sphere already carries b.scale, so only the ratio is applied: going from 1.0 to base 100
  // plus bonus 20 multiplies by 1.2, and from there to 60 percent by 0.5. A floor above zero keeps
  // the scale fit to divide by next time.
  const float k = s / b.scale;
  b.sphere.radius *= k;
  b.sphere.offset[1] *= k;
  b.scale = s;
}

// The model of a monster record (its stat 12); nullopt without a record.
std::optional<std::uint32_t> monsterModel(const gameContent& content, std::uint32_t monster) {
  const Monster* m = content.monster(monster);
  if (!m) return std::nullopt;
  const auto it = m->Stats.find(meshStat);
  return it == m->Stats.end() ? 0 : it->second;
}

std::optional<std::int32_t> integerArgument(const ItemFunction& f, std::size_t i) {
  if (i >= f.Arguments.size()) return std::nullopt;
  return f.Arguments[i].Integer;
}

// Whether the item lies in an equipment slot it fits; only there do its
// wear functions apply.
bool wornInFittingSlot(const gameContent& content, const carriedItem& item) {
  const ownedItem owned{.ID = 0,
                        .Type = item.Type,
                        .Template = item.Template,
                        .Quality = item.Quality,
                        .Slot = item.Slot,
                        .Count = item.Count,
                        .Ammo = 0};
  return fitsEquipmentSlot(content, owned, item.Slot);
}

}  // namespace

vec3 collisionDirection(const vec3& v) {
  auto normalise = [](const vec3& a) -> std::pair<vec3, float> {
    double len = std::sqrt(double(a[0]) * a[0] + double(a[1]) * a[1] + double(a[2]) * a[2]);
    // Up to 1e-8 a vector counts as having no direction and gives zero. One of length 5e-5 passes
    // this test but falls under the 1e-4 below, so its result is normalised a second time.
    if (len <= double(1e-8f)) return {vec3{}, 0.0f};
    return {vec3{static_cast<float>(a[0] / len), static_cast<float>(a[1] / len), static_cast<float>(a[2] / len)},
            static_cast<float>(len)};
  };
  auto [u, len] = normalise(v);
  if (len != 0 && double(len) <= double(1e-4f)) u = normalise(u).first;
  return u;
}

std::uint32_t humanCollisionMesh(const movementTables& t, const character& c, std::uint16_t index) {
  const appearanceFields a = resolvedAppearance(unpackAppearance(c.appearance));
  for (const PlayerBody& body : t.content.PlayerAppearances.Bodies) {
    if (body.Breed == a.Breed && body.Sex == a.Sex) return body.Meshes[std::min<std::size_t>(index, 2)];
  }
  // Unreachable with loaded content: the loader refuses a body table that
  // lacks a body for any breed and sex an appearance resolves to.
  stopOnLoadFailure(error("missing player collision body"));
}

void replaceCollisionMesh(character& c, std::uint32_t model) {
  playerCollisionBody& b = bodyOf(c);
  // The model's sphere comes in unscaled, so the current scale is applied to it below. Without
  // geometry the sphere is a default one, yet the mesh is still recorded.
  b.sphere = c.geometry ? loaded(c.geometry->model(model)) : collisionSphere{};
  b.mesh = model;
  b.sphere.radius *= b.scale;
  b.sphere.offset[1] *= b.scale;
}

collisionSphere collisionBody(const movementTables& t, character& c) { return collisionBody(t, c, carriedItems(c)); }

collisionSphere collisionBody(const movementTables& t, character& c, std::span<const carriedItem> items) {
  playerCollisionBody& b = bodyOf(c);
  if (b.mesh == 0) {
    b.base = heightSize(c);
    // The scale must be 1 before the mesh is placed, so that the first rescale goes from the plain
    // model to the wanted size.
    b.scale = 1;
    // A creature's body is its monster model; the player body table has
    // no entry for its appearance.
    std::optional<std::uint32_t> monster;
    if (c.monsterData != 0) monster = monsterModel(t.content, c.monsterData);
    // A monster without a record falls back to the player mesh at index 1.
    const std::uint32_t model = monster ? *monster : humanCollisionMesh(t, c, 1);
    replaceCollisionMesh(c, model);
    rescale(b, 1);
    auto wearSlot = [&](std::uint32_t slot) {
      if (slot == 6 || slot == 8) return;
      for (const carriedItem& item : items) {
        if (item.Slot == slot) wearCollisionBody(t, c, item, false);
      }
    };
    // Slots 32 to 47 go before 0 to 31. The order shows with shapes: the first one put on stays,
    // and others are ignored while form is set.
    for (std::uint32_t slot = 32; slot < 48; ++slot) wearSlot(slot);
    for (std::uint32_t slot = 0; slot < 32; ++slot) wearSlot(slot);
    rescale(b, 1);
  }
  // Base and bonus are worked out afresh on each call and overwrite the stored pair; the sphere is
  // touched only when one differs. Height 100 with bonuses of 10 and 20 gives 130 percent, or 50
  // with a vehicle worn.
  const std::int32_t base = wearsVehicle(items) ? 20 : heightSize(c);
  const std::int32_t bonus = equipmentBonus(t.stats, c, sizeStat) + nanoBonus(t.stats, c, sizeStat);
  if (base != b.base || bonus != b.bonus) {
    b.base = base;
    b.bonus = bonus;
    rescale(b, 1);
  }
  return b.sphere;
}

// The (low, high) template pair of a carried item at its quality.
static std::array<std::uint32_t, 2> templatePair(const gameContent& content, const carriedItem& item) {
  const ownedItem owned{.ID = 0,
                        .Type = item.Type,
                        .Template = item.Template,
                        .Quality = item.Quality,
                        .Slot = item.Slot,
                        .Count = item.Count,
                        .Ammo = 0};
  return templateIDs(content, owned);
}

void wearFunctions(const gameContent& content, const carriedItem& item, const wearVisitor& visit) {
  if (!wornInFittingSlot(content, item)) return;
  const auto [lowID, highID] = templatePair(content, item);
  const Item* low = content.item(lowID);
  const Item* high = content.item(highID);
  if (!low || !high) return;
  // Low and high functions are paired by position, as far as the shorter list goes. A visitor
  // answering false ends the whole walk, not just the current section.
  for (std::size_t i = 0; i < low->Sections.size() && i < high->Sections.size(); ++i) {
    const ItemSection& a = low->Sections[i];
    const ItemSection& b = high->Sections[i];
    if (a.Type != 2 || a.Subtype != 14 || !a.Functions || !b.Functions) continue;
    for (std::size_t j = 0; j < a.Functions->size() && j < b.Functions->size(); ++j) {
      if (!visit((*a.Functions)[j], (*b.Functions)[j])) return;
    }
  }
}

void wearCollisionBody(const movementTables& t, character& c, const carriedItem& item, bool takingOff) {
  wearFunctions(t.content, item, [&](const ItemFunction& low, const ItemFunction& high) {
    wearCollisionFunction(t, c, item, takingOff, low, high);
    return true;
  });
}

void wearEffects(const movementTables& t, character& c, const carriedItem& item, bool takingOff) {
  wearFunctions(t.content, item, [&](const ItemFunction& low, const ItemFunction& high) {
    // A body not built yet is left alone, since collisionBody puts on the worn items itself when
    // it builds one. Flight changes either way.
    if (c.body && c.body->mesh != 0) wearCollisionFunction(t, c, item, takingOff, low, high);
    if (low.ID == flightFunction) changeFlight(t, c, takingOff);
    return true;
  });
}

void wearCollisionFunction(const movementTables& t, character& c, const carriedItem& item, bool takingOff,
                           const ItemFunction& low, const ItemFunction& high) {
  playerCollisionBody& b = bodyOf(c);
  const auto first = integerArgument(low, 0);
  switch (low.ID) {
    case setStatFunction:
    case modifyStatFunction: {
      const auto a = integerArgument(low, 1);
      const auto h = integerArgument(high, 1);
      if (first != std::int32_t(sizeStat) || !a || !h) return;
      const auto [lowID, highID] = templatePair(t.content, item);
      // The amount is derived from the item's two templates and its quality, so taking it off
      // subtracts the same number that putting it on added.
      const std::int32_t v = interpolateLinear(*a, *h, recordQuality(t.content.item(lowID)),
                                               recordQuality(t.content.item(highID)), item.Quality);
      b.bonus += takingOff ? -v : v;
      rescale(b, 1);
      return;
    }
    case shapeFunction: {
      if (!first) return;
      const auto monster = static_cast<std::uint32_t>(*first);
      if (takingOff) {
        // Only a shape that matches the one in force undoes it; a different shape that was refused
        // earlier changes nothing when it comes off.
        if (b.form != monster) return;
        b.form = 0;
        const std::uint16_t fatness = unpackAppearance(c.appearance).Fatness;
        // Fatness 0 to 2 picks the mesh directly; a larger value gives mesh 1.
        replaceCollisionMesh(c, humanCollisionMesh(t, c, fatness <= 2 ? fatness : 1));
        rescale(b, 1);
        return;
      }
      // A shape of a monster the content does not know is not put on.
      const auto model = monsterModel(t.content, monster);
      if (b.form != 0 || !model) return;
      b.form = monster;
      if (*model != b.mesh) replaceCollisionMesh(c, *model);
      // A shape's size is held to at least 20 percent here, against 1 percent for the other
      // changes.
      rescale(b, 20);
      return;
    }
    case baseSizeFunction: {
      const auto size = integerArgument(low, 1);
      if (first != std::int32_t(sizeStat) || !size) return;
      b.base = takingOff ? heightSize(c) : std::max<std::int32_t>(20, *size);
      rescale(b, 1);
      return;
    }
    default:
      return;
  }
}

}  // namespace qv
