// The console's player page of a character with a full inventory, a full
// bank and sixteen containers full of items (the page's account read, the
// editor form of about 300 fields and every item table), beside writing the
// same item rows bare through the table engine, in the same run. Then icon
// conversions beside a bare PNG decode and encode of the same image.
#include "assets/game_database.hpp"
#include "console/admin_table.hpp"
#include "console/item_display.hpp"
#include "console/pages.hpp"
#include "database/database.hpp"
#include "gamedata/load.hpp"
#include "item_catalog/item_icons.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "simulation/simulation.hpp"
#include "world/item_store.hpp"
#include "world/state.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <spng.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qv;

// This one id ties the fixture together: it keys both database rows, the live character in the
// zone and the page request, so the account read and the zone side describe the same player.
constexpr std::uint32_t benchPlayer = 5;
constexpr std::uint32_t benchPike = 300001, benchSatchel = 300030;

// A world database with the player's rows, and a zone holding the player
// with 30 carried items (5 of them containers), 102 banked items (11 of them
// containers), every container full.
struct pageWorld {
  fs::path dir;
  worldDatabase world;
  std::unique_ptr<server> zone = newServer();

  pageWorld() {
    // Loaded before anything else because the item records further down are built against
    // gameData().
    if (error err = loadGameData(embeddedFiles().sub("gamedata"))) throw std::runtime_error(err.message());
    // The process id keeps simultaneous runs apart. The directory is still wiped first, since a
    // run that ended before its destructor may have left one under the same id.
    dir = fs::temp_directory_path() / fmt::format("qv-bench-player-page-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    openDatabaseOptions o;
    o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
    o.dataDir = (dir / "data").string();
    auto db = openDatabase(world, o);
    if (!db) throw std::runtime_error(db.error().message());
    zone->db = *db;
    zone->baseURL = "/";
    if (error err = (*db)->exec("INSERT INTO characters (id, name, password_salt, password_hash) VALUES (?, ?, ?, ?)",
                                benchPlayer, std::string("Bench <Player>"), std::string("s"), std::string("h"))) {
      throw std::runtime_error(err.message());
    }
    if (error err = (*db)->exec("INSERT INTO players (id, last_ip) VALUES (?, '192.0.2.1')", benchPlayer)) {
      throw std::runtime_error(err.message());
    }

    playerInventory inv;
    std::uint32_t next = 100;
    // Takes the next id for the item itself and, for a container, the ids right after it for its
    // contents, filed under the container's id. The first carried item is container 100, so its
    // contents start at 101. One counter serves the inventory, the bank and the contents, so no id
    // repeats.
    const auto carry = [&](std::vector<ownedItem>& list, std::uint32_t slot, bool container) {
      const std::uint32_t id = next++;
      list.push_back(container ? ownedItem{id, 51017, benchSatchel, 1, slot, 1, 0}
                               : ownedItem{id, 51018, benchPike, 1, slot, 1, 0});
      if (!container) return;
      auto& contents = inv.Containers[id];
      for (std::uint32_t place = 0; place < containerSlotCount; ++place) {
        contents.push_back(ownedItem{next++, 51018, benchPike, 1, place, 1, 0});
      }
    };
    // With 30 slots, n % 6 == 0 picks 0, 6, 12, 18 and 24, which gives the 5 containers; over 102
    // bank slots, n % 10 == 0 picks 0 to 100 in tens, which gives 11.
    for (std::uint32_t n = 0; n < inventorySlotCount; ++n) carry(inv.Items, firstInventorySlot + n, n % 6 == 0);
    for (std::uint32_t n = 0; n < bankSlotCount; ++n) carry(inv.Bank, n, n % 10 == 0);
    // Must run before inv is moved into the character below. A container's record takes its
    // contents along, any other item an empty list. BM_BareItemRows looks up each id with at(),
    // which throws for an item that has no record here.
    for (const ownedItem& i : allItems(inv)) {
      const auto contents = inv.Containers.find(i.ID);
      zone->items[i.ID] =
          recordItem(gameData(), i, contents == inv.Containers.end() ? std::vector<ownedItem>{} : contents->second);
    }
    auto c = std::make_shared<character>();
    c->id = benchPlayer;
    c->name = "Bench <Player>";
    c->level = 100;
    c->inventory = box<playerInventory>::of(std::move(inv));
    zone->characters[benchPlayer] = c;
  }
  // The zone holds the database handle, so it goes before the database is closed, and the files
  // are deleted only after that. Left to member destruction, the zone would outlive the close.
  ~pageWorld() {
    zone.reset();
    (void)closeDatabase(world);
    fs::remove_all(dir);
  }
};

// Built on the first call and kept until the process exits, so repeated calls of a benchmark
// function reuse it. Both callers fetch it before their timed loop, which keeps the setup out of
// the figures; a run filtered to the icon benchmarks never builds it.
pageWorld& sharedWorld() {
  static pageWorld w;
  return w;
}

void BM_PlayerPage(benchmark::State& state) {
  pageWorld& w = sharedWorld();
  pageRequest req;
  req.method = "GET";
  req.target = fmt::format("/admin/players/{}", benchPlayer);
  // The page function is called directly here, so the path value is filled in by hand to match the
  // target.
  req.pathValues.emplace_back("character", std::to_string(benchPlayer));
  std::size_t bytes = 0;
  for (auto _ : state) {
    pageResponse res;
    // The account read on the request side, then the page on the zone.
    writeUserPage(*w.zone, res, req, readUserPage(*w.zone, benchPlayer));
    // A status of 0 means the page set none, which counts as success like 200.
    if (res.status != 0 && res.status != 200) state.SkipWithError(res.body.c_str());
    bytes = res.body.size();
    benchmark::DoNotOptimize(res.body.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlayerPage)->Unit(benchmark::kMillisecond);

// The same item rows (label, icon, linked name) as table rows, through the
// table engine without filter or sort.
void BM_BareItemRows(benchmark::State& state) {
  pageWorld& w = sharedWorld();
  const playerInventory& inv = *w.zone->characters.at(benchPlayer)->inventory;
  std::vector<adminTableRow> rows;
  const auto row = [&](std::string label, std::uint32_t id) {
    const itemRecord& r = w.zone->items.at(id);
    // The template is found by type, template and quality; the slot, count and ammo given here are
    // only filler.
    const Item* t = templateDefinition(gameData(), ownedItem{id, r.Type, r.Template, r.Quality, 0, 1, 0});
    adminTableRow out;
    out.values = {label, "", t->Name.str()};
    htmlWriter h(out.markup);
    h.print("<tr><td>{}</td><td>{}</td><td><a href='admin/items/{}'>{} (ID {})</a></td></tr>", label,
            trustedHTML{itemIcon(t)}, id, t->Name.str(), id);
    rows.push_back(std::move(out));
  };
  // Labels count from 1: carried slot 64 becomes inventory_slot_1, while bank and container slots
  // start at 0, so slot 0 becomes slot_1.
  for (const ownedItem& i : inv.Items) row(fmt::format("inventory_slot_{}", i.Slot - 63), i.ID);
  for (const ownedItem& i : inv.Bank) row(fmt::format("slot_{}", i.Slot + 1), i.ID);
  for (const auto& [container, contents] : inv.Containers) {
    for (const ownedItem& i : contents) row(fmt::format("slot_{}", i.Slot + 1), i.ID);
  }
  static constexpr std::array<std::string_view, 3> headers = {"Slot", "Icon", "Item"};
  pageRequest req;
  req.method = "GET";
  req.target = "/admin/players/5";
  std::size_t bytes = 0;
  for (auto _ : state) {
    // adminTable consumes the rows it is given, so each round needs its own copy, made while the
    // clock is stopped.
    state.PauseTiming();
    std::vector<adminTableRow> mine = rows;
    state.ResumeTiming();
    std::string out;
    htmlWriter h(out);
    adminTable(h, req, headers, std::move(mine));
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareItemRows)->Unit(benchmark::kMillisecond);

// Reads the icon once and hands each caller a copy. The payload is copied into a string because
// the database it came from is gone when the lambda returns. If the read throws, the static stays
// unset and the next call tries again.
std::string iconRecord() {
  static const std::string bytes = [] {
    auto db = readGameDatabase(embeddedFiles().sub("assets"));
    if (!db) throw std::runtime_error(db.error().message());
    auto r = db->read(resourceItemIcon, 9001);
    if (!r) throw std::runtime_error(r.error().message());
    return std::string(r->payload);
  }();
  return bytes;
}

void BM_IconConversion(benchmark::State& state) {
  const std::string png = iconRecord();
  for (auto _ : state) {
    auto out = transparentItemIcon(png);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IconConversion);

// The bare baseline: the same image decoded to RGBA and encoded again with
// the same library, nothing looked at in between.
void BM_BarePNGRoundTrip(benchmark::State& state) {
  const std::string png = iconRecord();
  for (auto _ : state) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> dec(spng_ctx_new(0), spng_ctx_free);
    // The decoder reads from this buffer without copying it, so png has to outlive the context.
    spng_set_png_buffer(dec.get(), png.data(), png.size());
    spng_ihdr ihdr{};
    spng_get_ihdr(dec.get(), &ihdr);
    std::size_t size = 0;
    // RGBA8 takes 4 bytes a pixel, so a 48 by 48 image would need 9216 bytes.
    spng_decoded_image_size(dec.get(), SPNG_FMT_RGBA8, &size);
    std::vector<std::uint8_t> rgba(size);
    // SPNG_DECODE_TRNS carries the image's transparency chunk into the alpha channel; without it
    // those pixels would come out opaque.
    spng_decode_image(dec.get(), rgba.data(), rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> enc(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1);
    // The source header may describe another pixel layout, such as a palette. SPNG_FMT_PNG below
    // tells the encoder that the pixels already match the header, so it must say 8-bit RGBA; width
    // and height carry over.
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(enc.get(), &ihdr);
    // SPNG_ENCODE_FINALIZE writes the closing chunk, without which the PNG would be incomplete.
    spng_encode_image(enc.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t length = 0;
    int err = 0;
    // The encoded buffer passes to the caller, who frees it with std::free; the context no longer
    // owns it.
    std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(enc.get(), &length, &err), std::free);
    benchmark::DoNotOptimize(buf.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePNGRoundTrip);

}  // namespace

BENCHMARK_MAIN();
