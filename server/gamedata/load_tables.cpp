// Shops and the small single tables: player appearances, terminals, shop
// machines and stock, profession resources, experience and IP training.
#include "gamedata/loaders.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>

namespace qv {

namespace {

// Character levels advance from 1 to 200; levelling code indexes the table
// by level without a guard.
error checkExperience(const gameContent& c) {
  if (c.ExperienceTable.size() < 199) {
    return errorf("experience table must cover character levels 1..199 (has {} entries)", c.ExperienceTable.size());
  }
  return {};
}

// Every stored appearance resolves to breeds 1 to 3 with sex 2 or 3, or
// breed 4 with sex 1; the collision body of a character is looked up by that
// pair, and a character without one could not move at all.
error checkPlayerBodies(const gameContent& c) {
  const std::pair<std::uint16_t, std::uint16_t> pairs[] = {{1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 2}, {3, 3}, {4, 1}};
  for (const auto& [breed, sex] : pairs) {
    const bool found = std::ranges::any_of(c.PlayerAppearances.Bodies,
                                           [&](const PlayerBody& b) { return b.Breed == breed && b.Sex == sex; });
    if (!found) return errorf("player appearances have no body for breed {} sex {}", breed, sex);
  }
  return {};
}

}  // namespace

error loadTerminalTables(const embeddedFS& files, gameContent& c) {
  if (error e = loadYAML(files, "player_appearances.yaml", c.PlayerAppearances)) return e;
  if (error e = checkPlayerBodies(c)) return e;
  if (error e = loadYAML(files, "banks.yaml", c.Banks)) return e;
  if (error e = loadYAML(files, "clinics.yaml", c.Clinics)) return e;
  if (error e = loadYAML(files, "information.yaml", c.InformationTerminals)) return e;
  if (error e = loadYAML(files, "insurance.yaml", c.Insurance)) return e;
  if (error e = loadYAML(files, "shops.yaml", c.ShopMachines)) return e;
  return {};
}

error loadCharacterTables(const embeddedFS& files, gameContent& c) {
  if (error e = loadYAML(files, "shop_stock.yaml", c.ShopStock)) return e;
  if (error e = loadYAML(files, "profession_resources.yaml", c.ProfessionResources)) return e;
  if (error e = loadYAML(files, "experience.yaml", c.ExperienceTable)) return e;
  if (error e = checkExperience(c)) return e;
  if (error e = loadYAML(files, "ip_training.yaml", c.IPTraining)) return e;
  return {};
}

error checkShopStock(const gameContent& c) {
  for (const auto& [owner, items] : c.ShopStock) {
    const Item* o = c.item(owner);
    if (o == nullptr || o->Kind() != shopIdentity) return errorf("invalid shop stock owner {}", owner);
    for (const auto& s : items) {
      if (!c.ItemQualitySupported(s.Template, s.Quality)) {
        return errorf("invalid shop stock {}: template {} quality {}", owner, s.Template, s.Quality);
      }
    }
  }
  return {};
}

}  // namespace qv
