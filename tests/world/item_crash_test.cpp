// Durability of item writes: a process that moves, swaps, splits, merges and
// creates items through writeItemStore is killed with SIGKILL at random
// moments, again and again on the same database. After each kill the
// database must hold every write the process reported as committed, load
// and validate as at start, place every item exactly once and keep the
// stacked total. The writes run in a child process (this test program,
// started again with only the child test selected), which reports each
// committed write down a pipe.
//
// CI runs 20 kills; QV_ITEM_CRASH_ROUNDS=<n> runs more by hand.
#include "world/item_commit.hpp"
#include "world/item_load.hpp"

#include "../database/test_child.hpp"
#include "item_fixture.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <thread>

namespace qv {
namespace {

constexpr const char* dirVariable = "QV_ITEM_CRASH_DIR";
constexpr const char* fdVariable = "QV_ITEM_CRASH_FD";
constexpr const char* roundsVariable = "QV_ITEM_CRASH_ROUNDS";
constexpr std::uint32_t playerID = 7;
constexpr std::uint32_t stackedTotal = 100;  // the stack units, conserved by every write

// One process's view of the world: the database, a zone over it and player 7
// with the stored inventory (loaded as at start).
struct crashWorld {
  worldDatabase world;
  gameContent content;
  std::unique_ptr<server> zone;
  std::shared_ptr<character> player;

  error open(const std::string& dir) {
    openDatabaseOptions o;
    auto tree = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
    if (!tree) return tree.error();
    o.migrations = *tree;
    o.dataDir = dir + "/data";
    auto db = openDatabase(world, o);
    if (!db) return db.error();
    addItemTemplate(content, backpackTemplate, 51017, 0x9);
    addItemTemplate(content, stackTemplate, 51005, 0x200);
    addPlainTemplate(content);
    auto tables = std::make_shared<statContent>();
    tables->breedBase[1] = {6, 6, 6, 6, 6, 6};
    worldServices services;
    services.db = *db;
    services.databaseWriter = world.writer;
    services.statTables = tables;
    services.content = &content;
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
    player = std::make_shared<character>();
    player->id = playerID;
    player->name = "Hoarder";
    player->playfield = 950;
    player->rotation = {0, 0, 0, 1};
    player->appearance = 1 << 4;
    player->level = 1;
    player->profession = 1;
    player->savedProfile.ID = playerID;
    zone->characters[playerID] = player;
    return loadItems(*zone);
  }
  ~crashWorld() {
    zone.reset();
    (void)closeDatabase(world);
  }
};

// Where every item lies, as "id:P64:1;" (player slot) or "id:B3:5;" (backpack slot).
std::string digest(const std::map<std::uint32_t, itemPlacement>& placements,
                   const std::map<std::uint32_t, itemRecord>& items) {
  std::string out;
  for (const auto& [id, p] : placements) {
    auto r = items.find(id);
    fmt::format_to(std::back_inserter(out), "{}:{}{}:{};", id, p.Backpack ? 'B' : 'P', p.Slot,
                   r == items.end() ? 0 : r->second.Count);
  }
  return out;
}

// The next inventory: one move, swap, split, merge, new item or move into or
// out of the backpack (item 1, always in the first general slot).
playerInventory mutate(playerInventory inv, std::mt19937& rng) {
  auto& general = inv.Items;
  auto& inside = inv.Containers[1];
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto freeSlot = [&](const std::vector<ownedItem>& items, std::uint32_t first,
                            std::uint32_t last) -> std::optional<std::uint32_t> {
    std::vector<std::uint32_t> free;
    for (std::uint32_t s = first; s <= last; ++s)
      if (std::ranges::none_of(items, [s](const ownedItem& i) { return i.Slot == s; })) free.push_back(s);
    if (free.empty()) return std::nullopt;
    return free[pick(free.size())];
  };
  // Items other than the backpack.
  std::vector<std::size_t> loose;
  for (std::size_t i = 0; i < general.size(); ++i)
    if (general[i].ID != 1) loose.push_back(i);
  switch (rng() % 6) {
    case 0:  // move
      if (auto slot = freeSlot(general, 65, 93); slot && !loose.empty())
        general[loose[pick(loose.size())]].Slot = *slot;
      break;
    case 1:  // swap
      if (loose.size() >= 2) {
        const std::size_t a = loose[pick(loose.size())], b = loose[pick(loose.size())];
        std::swap(general[a].Slot, general[b].Slot);
      }
      break;
    case 2: {  // split a stack
      std::vector<ownedItem*> stacks;
      for (auto& i : general)
        if (i.Template == stackTemplate && i.Count >= 2) stacks.push_back(&i);
      auto slot = freeSlot(general, 65, 93);
      if (stacks.empty() || !slot) break;
      ownedItem& from = *stacks[pick(stacks.size())];
      const auto part = static_cast<std::uint16_t>(1 + rng() % (from.Count - 1));
      from.Count = static_cast<std::uint16_t>(from.Count - part);
      general.push_back(stack(++inv.LastID, *slot, part));
      break;
    }
    case 3: {  // merge two stacks
      std::vector<std::size_t> stacks;
      for (std::size_t i = 0; i < general.size(); ++i)
        if (general[i].Template == stackTemplate) stacks.push_back(i);
      if (stacks.size() < 2) break;
      const std::size_t into = stacks[0], from = stacks[1 + pick(stacks.size() - 1)];
      if (general[into].Count + general[from].Count > 65535) break;
      general[into].Count = static_cast<std::uint16_t>(general[into].Count + general[from].Count);
      general.erase(general.begin() + static_cast<std::ptrdiff_t>(from));
      break;
    }
    case 4:  // a new item
      if (general.size() + inside.size() < 24)
        if (auto slot = freeSlot(general, 65, 93)) general.push_back(plain(++inv.LastID, *slot));
      break;
    default:  // into or out of the backpack
      if (!inside.empty() && rng() % 2) {
        if (auto slot = freeSlot(general, 65, 93)) {
          const std::size_t i = pick(inside.size());
          ownedItem item = inside[i];
          item.Slot = *slot;
          inside.erase(inside.begin() + static_cast<std::ptrdiff_t>(i));
          general.push_back(item);
        }
      } else if (!loose.empty()) {
        if (auto slot = freeSlot(inside, 0, 20)) {
          const std::size_t i = loose[pick(loose.size())];
          ownedItem item = general[i];
          item.Slot = *slot;
          general.erase(general.begin() + static_cast<std::ptrdiff_t>(i));
          inside.push_back(item);
        }
      }
      break;
  }
  if (inside.empty()) inv.Containers.erase(1);
  return inv;
}

// The child: commits one changed inventory after another (its version in the
// credits) and reports "version digest" after each commit, until killed.
TEST(ItemWriteCrashChild, Run) {
  const char* dir = std::getenv(dirVariable);
  const char* fd = std::getenv(fdVariable);
  if (!dir || !fd) GTEST_SKIP() << "run by ItemWriteCrash.KillsAtRandomMomentsLoseNoCommittedWrite";
  const int out = std::atoi(fd);
  crashWorld w;
  if (error err = w.open(dir)) {
    fmt::print(stderr, "child start: {}\n", err.message());
    std::_Exit(3);
  }
  playerInventory inv;
  if (w.player->inventory) {
    inv = *w.player->inventory;
  } else {
    inv.LastID = 2;
    inv.Items = {backpack(1, 64), stack(2, 65, stackedTotal)};
  }
  std::mt19937 rng(static_cast<std::uint32_t>(::getpid()));
  for (;;) {
    playerInventory next = inv.Credits == 0 ? inv : mutate(inv, rng);
    next.Credits = inv.Credits + 1;
    auto store = itemStoreOf(*w.zone, *w.player, next);
    error err = store ? writeItemStore(*w.zone, *store) : store.error();
    if (err) {
      fmt::print(stderr, "child write {}: {}\n", next.Credits, err.message());
      std::_Exit(4);
    }
    w.player->inventory = box<playerInventory>::of(next);
    inv = next;
    // One write of at most PIPE_BUF bytes reaches the reader whole.
    const std::string line = fmt::format("{} {}\n", inv.Credits, digest(w.zone->itemPlacements, w.zone->items));
    if (line.size() > PIPE_BUF || ::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::_Exit(5);
  }
}

struct ItemWriteCrash : tempDirTest {};

TEST_F(ItemWriteCrash, KillsAtRandomMomentsLoseNoCommittedWrite) {
  int rounds = 20;
  if (const char* n = std::getenv(roundsVariable)) rounds = std::max(1, std::atoi(n));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  std::uint32_t reportedSoFar = 0;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Killed at a random moment after the first committed write.
    const killedTestChild child =
        runAndKillTestChild("ItemWriteCrashChild.Run", {std::string(dirVariable) + "=" + dir.string()}, fdVariable,
                            std::chrono::milliseconds(rng() % 250));
    EXPECT_TRUE(child.failure.empty()) << child.failure;
    ASSERT_FALSE(child.lines.empty()) << "no write was reported";
    const std::string& lastLine = child.lines.back();
    const std::size_t space = lastLine.find(' ');
    const auto reported = static_cast<std::uint32_t>(std::stoul(lastLine.substr(0, space)));
    const std::string reportedDigest = lastLine.substr(space + 1);
    EXPECT_GT(reported, reportedSoFar);
    reportedSoFar = reported;

    // Reopened as at start: loaded and validated, every reported write there.
    crashWorld w;
    ASSERT_FALSE(w.open(dir.string()));
    ASSERT_TRUE(w.player->inventory);
    const std::uint32_t stored = w.player->inventory->Credits;
    EXPECT_GE(stored, reported) << "a reported write is missing";
    EXPECT_LE(stored, reported + 1);
    if (stored == reported) {
      EXPECT_EQ(digest(w.zone->itemPlacements, w.zone->items), reportedDigest);
    }
    EXPECT_EQ(w.zone->itemPlacements.size(), w.zone->items.size()) << "every item placed once";
    std::uint32_t units = 0;
    for (const auto& [id, r] : w.zone->items)
      if (r.Template == stackTemplate) units += r.Count;
    EXPECT_EQ(units, stackedTotal);
  }
  RecordProperty("writes", static_cast<int>(reportedSoFar));
}

}  // namespace
}  // namespace qv
