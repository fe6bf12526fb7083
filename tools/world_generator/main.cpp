// qv_generate_world DIR [PLAYERS ITEMS NPCS]: makes DIR/data/world.sqlite as
// the server makes it and fills it with a large stored world (by default
// 10,000 players, 100,000 items and 20,000 stored NPCs), so that the server
// started in DIR loads it.
#include "world_generator.hpp"

#include "assets/embedded_fs.hpp"
#include "database/database.hpp"
#include "gamedata/load.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

bool number(const char* text, std::uint32_t& out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!*text || *end || v > 0xFFFFFFFFul) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  generatedWorldSize size;
  if ((argc != 2 && argc != 5) ||
      (argc == 5 && !(number(argv[2], size.players) && number(argv[3], size.items) && number(argv[4], size.npcs)))) {
    fmt::print(stderr, "usage: {} DIR [PLAYERS ITEMS NPCS]\n", argv[0]);
    return 2;
  }
  if (error err = loadGameData(embeddedFiles().sub("gamedata"))) {
    fmt::print(stderr, "{}\n", err.message());
    return 1;
  }
  const std::filesystem::path dir = argv[1];
  if (std::filesystem::exists(dir / "data" / "world.sqlite")) {
    fmt::print(stderr, "{} already holds a world database\n", dir.string());
    return 1;
  }
  worldDatabase world;
  openDatabaseOptions o;
  o.migrations = embeddedFiles().sub("migrations");
  o.dataDir = (dir / "data").string();
  auto db = openDatabase(world, o);
  if (!db) {
    fmt::print(stderr, "{}\n", db.error().message());
    return 1;
  }
  error err = generateWorld(**db, gameData(), size);
  err = join({err, closeDatabase(world)});
  if (err) {
    fmt::print(stderr, "{}\n", err.message());
    return 1;
  }
  fmt::print("{}: {} players, {} items, {} stored NPCs\n", (dir / "data" / "world.sqlite").string(), size.players,
             size.items, size.npcs);
  return 0;
}
