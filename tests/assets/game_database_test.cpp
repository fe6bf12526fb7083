/*
 * Builds small index and data images in memory, opens them through readGameDatabase and checks
 * what comes back or which error is reported. The index helpers write blocks at offsets a test
 * picks, and recordBytes writes the matching data records, so a test can break a single length,
 * link or id at a time. Opening checks the index chain, while a record's own bounds and header
 * show up only on read. The last tests turn to the embedded asset tree and compare it with the
 * generator's text list and with the pixels of the icons.
 */
#include "support/source_root.hpp"
#include "assets/game_database.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Writes the low byte first and grows the string with zeros when the four bytes do not fit, so
// callers may write past the end in any order. Putting 0x22 gives 22 00 00 00.
void putLE(std::string& s, std::size_t at, std::uint32_t v) {
  if (s.size() < at + 4) s.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// High byte first, as index entries hold type and id: 1000001 becomes 00 0F 42 41. The record
// headers in the data file hold the same two values low byte first.
void putBE(std::string& s, std::size_t at, std::uint32_t v) {
  if (s.size() < at + 4) s.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * (3 - i)));
}

struct entry {
  std::uint32_t offset, type, id;
};

// An index with a header and the first block's offset; blocks are placed at
// the offsets the case chooses.
struct indexFile {
  // The offset of the first block sits in bytes 72 to 75, the last four of the header. Left at
  // zero it means there are no blocks.
  std::string bytes = std::string(76, '\0');
  indexFile& first(std::uint32_t block) {
    putLE(bytes, 72, block);
    return *this;
  }
  indexFile& block(std::size_t at, std::uint32_t next, const std::vector<entry>& entries) {
    // Covers only the 18-byte block header, which an empty block still needs; the entries grow the
    // string as they are written. Existing bytes stay, so blocks may be added in any order.
    if (bytes.size() < at + 18) bytes.resize(at + 18, '\0');
    putLE(bytes, at, next);
    // The entry count is 16 bits, low byte first, at offset 8 of the block.
    bytes[at + 8] = static_cast<char>(entries.size() & 0xFF);
    bytes[at + 9] = static_cast<char>(entries.size() >> 8);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Entries are 12 bytes each and follow the block header. A block at 76 with one entry fills
      // 94 to 105, so the next block can start at 106.
      const std::size_t e = at + 18 + 12 * i;
      putLE(bytes, e, entries[i].offset);
      putBE(bytes, e + 4, entries[i].type);
      putBE(bytes, e + 8, entries[i].id);
    }
    return *this;
  }
};

// One record as the client writes it: marker, lengths, type, id, L, type and
// id again, format word, payload.
std::string recordBytes(std::uint32_t type, std::uint32_t id, std::uint32_t format, const std::string& payload,
                        std::uint32_t length) {
  // The payload starts at 34. L counts from offset 22, so it covers the second type, the second
  // id, the format word and the payload: a 13-byte payload has L 25, and the record ends at 22 +
  // 25 = 47.
  std::string r(34, '\0');
  r[0] = r[1] = '\xFA';
  putLE(r, 2, length + 22);
  putLE(r, 6, length + 12);
  putLE(r, 10, type);
  putLE(r, 14, id);
  putLE(r, 18, length);
  putLE(r, 22, type);
  putLE(r, 26, id);
  putLE(r, 30, format);
  return r + payload;
}
// Computes the L that fits the payload; the overload above takes L separately so that a case can
// make it disagree with the bytes present.
std::string recordBytes(std::uint32_t type, std::uint32_t id, std::uint32_t format, const std::string& payload) {
  return recordBytes(type, id, format, payload, static_cast<std::uint32_t>(payload.size() + 12));
}

embeddedFS tree(const std::string& idx, const std::string& dat) {
  return embeddedFS::fromFiles({{std::string(gameDatabaseIndexPath), idx}, {std::string(gameDatabaseDataPath), dat}});
}

// Each index is judged on its own: the reader must stop on loops, on blocks or entries that leave
// the file, and on repeated keys. The error names the offset of the block at fault.
TEST(GameDatabase, IndexBounds) {
  struct indexCase {
    const char* name;
    std::function<std::string()> build;
    const char* error;  // "" for success
    std::size_t records;
  };
  const std::vector<indexCase> cases = {
      {"75 bytes", [] { return std::string(75, '\0'); }, "truncated game resource index", 0},
      {"76 bytes, no blocks", [] { return indexFile{}.bytes; }, "", 0},
      {"block points to itself",
       [] {
         // The block's next offset is its own, so a reader that did not remember visited blocks
         // would never finish.
         return indexFile{}.first(76).block(76, 76, {{0, 1, 1}}).bytes;
       },
       "invalid game resource index block 76", 0},
      {"two blocks in a loop",
       [] {
         // The chain runs 76, 106, 76. The error names 76 because that is the block reached a
         // second time.
         return indexFile{}.first(76).block(76, 106, {{0, 1, 1}}).block(106, 76, {{0, 1, 2}}).bytes;
       },
       "invalid game resource index block 76", 0},
      {"block header past the end",
       [] {
         auto f = indexFile{}.first(100);
         f.bytes.resize(117);  // 100 + 18 is one past
         return f.bytes;
       },
       "invalid game resource index block 100", 0},
      {"empty block header exactly at the end", [] { return indexFile{}.first(76).block(76, 0, {}).bytes; }, "", 0},
      {"block offset far beyond the index", [] { return indexFile{}.first(0xFFFFFFF0).bytes; },
       "invalid game resource index block 4294967280", 0},
      {"entries one byte past the end",
       [] {
         // The block needs 76 + 18 + 2 * 12 = 118 bytes and gets 117. Its header still fits, so
         // the error is about truncated entries and not an invalid block.
         auto f = indexFile{}.first(76).block(76, 0, {{0, 1, 1}, {0, 1, 2}});
         f.bytes.pop_back();
         return f.bytes;
       },
       "truncated game resource index block 76", 0},
      {"entries exactly at the end",
       [] {
         // The same 118 bytes left whole: an end equal to the file size is allowed.
         return indexFile{}.first(76).block(76, 0, {{0, 1, 1}, {0, 1, 2}}).bytes;
       },
       "", 2},
      {"chain of two blocks",
       [] {
         // The chain goes backwards in the file, from 106 to 76, so links need not ascend. A check
         // that took any backward link for a loop would fail here.
         return indexFile{}.first(106).block(106, 76, {{0, 1, 1}}).block(76, 0, {{0, 2, 1}}).bytes;
       },
       "", 2},
      {"same record in two blocks",
       [] {
         // The two entries give different data offsets, yet they clash because a record is
         // identified by type and id alone.
         return indexFile{}.first(76).block(76, 106, {{0, 1000001, 7}}).block(106, 0, {{40, 1000001, 7}}).bytes;
       },
       "duplicate game resource 1000001/7", 0},
      {"same id under two types",
       [] {
         // Type is part of the key, so id 7 may occur once under each type.
         return indexFile{}.first(76).block(76, 0, {{0, 1000001, 7}, {0, 1000009, 7}}).bytes;
       },
       "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data file is empty in each case, so the successful ones also show that opening does not
    // check entries against the data.
    auto db = readGameDatabase(tree(c.build(), ""));
    if (*c.error) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().message(), c.error);
    } else {
      ASSERT_TRUE(db) << db.error().message();
      EXPECT_EQ(db->positions().size(), c.records);
    }
  }
}

// The index in the second half is valid, so that failure can only come from the absent data file.
TEST(GameDatabase, MissingFilesFailAsNotExisting) {
  const std::string idx = indexFile{}.bytes;
  auto noIndex = readGameDatabase(embeddedFS::fromFiles({{std::string(gameDatabaseDataPath), ""}}));
  ASSERT_FALSE(noIndex);
  EXPECT_TRUE(is(noIndex.error(), fileNotExist()));
  auto noData = readGameDatabase(embeddedFS::fromFiles({{std::string(gameDatabaseIndexPath), idx}}));
  ASSERT_FALSE(noData);
  EXPECT_TRUE(is(noData.error(), fileNotExist()));
}

TEST(GameDatabase, IndexByteOrders) {
  // Offset little-endian, type and id big-endian.
  std::string idx = indexFile{}.first(76).block(76, 0, {}).bytes;
  // Byte 84 is 76 + 8, the low byte of the block's entry count. The entry is appended by hand
  // below so that the test does not depend on putLE and putBE for the byte orders it checks.
  idx[84] = 1;  // one entry
  // The explicit length of 12 is needed because the literal contains zero bytes, and a plain C
  // string would end at the first one.
  const std::string entry(
      "\x22\x00\x00\x00"
      "\x00\x0F\x42\x41"
      "\x00\x00\x01\x02",
      12);
  idx += entry;
  // Padding of 0x22 = 34 bytes puts the record exactly where the entry points.
  const std::string dat = std::string(0x22, '\0') + recordBytes(1000001, 258, 1, "pf");
  auto db = readGameDatabase(tree(idx, dat));
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db->contains(1000001, 258));
  EXPECT_EQ(db->positions().at(gameDatabase::key(1000001, 258)), 0x22u);
  auto r = db->read(1000001, 258);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->payload, "pf");
  EXPECT_EQ(r->format, 1u);
  // The size is that of the data file: 34 bytes of padding, 34 of header and 2 of payload make 70.
  EXPECT_EQ(db->size(), static_cast<std::int64_t>(dat.size()));
}

TEST(GameDatabase, RecordBounds) {
  // Each case is one record placed at the start of its own data file, listed
  // in the index as type 1000013, id 9.
  constexpr std::uint32_t T = 1000013, I = 9;
  struct recordCase {
    const char* name;
    std::string dat;
    const char* error;  // "" for success
    std::string payload;
    std::uint32_t format;
  };
  const std::string body = "surface bytes";
  const std::string good = recordBytes(T, I, 4, body);
  // The limits follow from 22 + L. L 12 ends at 34, just after the format word, and is the
  // smallest valid value. Cutting the last byte of the good record leaves 46 bytes where 47 are
  // needed. With L 0xFFFFFFFF a 32-bit sum would wrap to 21 and seem to fit, so the end has to be
  // computed in a wider type.
  const std::vector<recordCase> cases = {
      {"good record", good, "", body, 4},
      {"good record with bytes after it", good + "next record", "", body, 4},
      {"header names another id", recordBytes(T, I + 1, 4, body), "invalid game resource 1000013/9 header", "", 0},
      {"header names another type", recordBytes(T + 1, I, 4, body), "invalid game resource 1000013/9 header", "", 0},
      {"L of 11", recordBytes(T, I, 4, "", 11) + std::string(8, '\0'), "invalid game resource 1000013/9 header", "", 0},
      {"L of 12 is an empty payload", recordBytes(T, I, 4, ""), "", "", 4},
      {"end one byte past the file", good.substr(0, good.size() - 1), "invalid game resource 1000013/9 header", "", 0},
      {"L near 2^32 does not wrap", recordBytes(T, I, 4, body, 0xFFFFFFFF), "invalid game resource 1000013/9 header",
       "", 0},
      {"file shorter than a header", good.substr(0, 33), "game resource 1000013/9 header: unexpected end of file", "",
       0},
  };
  const std::string idx = indexFile{}.first(76).block(76, 0, {{0, T, I}}).bytes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = readGameDatabase(tree(idx, c.dat));
    // Opening must succeed even for the broken records, since their headers are checked only when
    // they are read.
    ASSERT_TRUE(db) << db.error().message();
    auto r = db->read(T, I);
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // The index lists the record, so damage must not look like a missing record to callers that
      // test for fileNotExist.
      EXPECT_FALSE(is(r.error(), fileNotExist()));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->payload, c.payload);
      EXPECT_EQ(r->format, c.format);
    }
  }
}

TEST(GameDatabase, RecordOffsetBeyondTheFile) {
  // Offset 1000 lies far beyond the 35-byte data file. The database still opens, and the read
  // reports the end of file.
  const std::string idx = indexFile{}.first(76).block(76, 0, {{1000, 1, 1}}).bytes;
  auto db = readGameDatabase(tree(idx, recordBytes(1, 1, 1, "x")));
  ASSERT_TRUE(db);
  auto r = db->read(1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "game resource 1/1 header: unexpected end of file");
}

TEST(GameDatabase, UnknownRecordIsNotExist) {
  const std::string idx = indexFile{}.first(76).block(76, 0, {{0, 1, 1}}).bytes;
  auto db = readGameDatabase(tree(idx, recordBytes(1, 1, 1, "x")));
  ASSERT_TRUE(db);
  // The pairs try an unknown id, an unknown type, and the largest value in both halves of the key.
  for (auto [type, id] : {std::pair<std::uint32_t, std::uint32_t>{1, 2}, {2, 1}, {4294967295u, 4294967295u}}) {
    auto r = db->read(type, id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), fileNotExist()));
    EXPECT_EQ(r.error().message(), fmt::format("game resource {}/{}: file does not exist", type, id));
  }
  EXPECT_FALSE(db->contains(1, 2));
  EXPECT_TRUE(db->contains(1, 1));
}

TEST(GameDatabase, ReadAfterCloseFails) {
  const std::string idx = indexFile{}.first(76).block(76, 0, {{0, 1, 1}}).bytes;
  auto db = readGameDatabase(tree(idx, recordBytes(1, 1, 1, "x")));
  ASSERT_TRUE(db);
  // Reading once before the close shows that the later failure comes from closing and not from the
  // record.
  ASSERT_TRUE(db->read(1, 1));
  // A false result means that close reported no error.
  ASSERT_FALSE(db->close());
  auto r = db->read(1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "game resource 1/1 header: file already closed");
}

TEST(GameDatabase, ConcurrentReads) {
  // Many records spread over several blocks, read from several threads at
  // once; every read must see its own record.
  constexpr std::uint32_t records = 200;
  std::string dat;
  std::vector<entry> entries;
  for (std::uint32_t i = 0; i < records; ++i) {
    // The offset is taken before the record is appended, so it is where the record will start.
    // Types cycle through three values while the id stays unique.
    entries.push_back({static_cast<std::uint32_t>(dat.size()), 1000000 + i % 3, i});
    // Format, length and fill letter all derive from i, so a read that returned another record's
    // bytes is noticed; i * 7 alone already differs for each record.
    dat += recordBytes(1000000 + i % 3, i, i * 7, std::string(i % 50, static_cast<char>('a' + i % 26)));
  }
  indexFile f;
  f.first(76);
  std::size_t at = 76;
  // Sixteen entries to a block turn 200 records into 12 full blocks and one of 8. A full block
  // takes 18 + 192 = 210 bytes, so the second starts at 286.
  for (std::size_t b = 0; b < entries.size(); b += 16) {
    std::vector<entry> part(entries.begin() + b, entries.begin() + std::min(entries.size(), b + 16));
    const std::size_t next = at + 18 + 12 * part.size();
    // The last block gets next 0, which ends the chain.
    f.block(at, b + 16 < entries.size() ? static_cast<std::uint32_t>(next) : 0, part);
    at = next;
  }
  auto db = readGameDatabase(tree(f.bytes, dat));
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_EQ(db->positions().size(), records);

  std::vector<std::thread> threads;
  // One counter per thread: each thread writes only its own element, so no lock is needed, and the
  // totals are read after the join.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::uint32_t k = 0; k < records; ++k) {
          // 37 shares no factor with 200, so a round visits each record once in a scattered order.
          // The offset by thread makes them start apart: thread 1 begins at 11, then 48.
          const std::uint32_t i = (k * 37 + static_cast<std::uint32_t>(t) * 11) % records;
          auto r = db->read(1000000 + i % 3, i);
          if (!r || r->format != i * 7 || r->payload != std::string(i % 50, static_cast<char>('a' + i % 26))) {
            ++failures[t];
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// --- the generated tree embedded in the executable --------------------------

struct listedRecord {
  std::uint32_t type, id, format;
  std::string payload;
  std::string kind;  // "icon" and "fill" payloads are drawn by the generator: only their form is known here
};

// The generator's record list, read independently of the generator.
std::vector<listedRecord> generatedRecords() {
  const std::filesystem::path dir = qv::test::sourceRoot() / "tools/client_tree";
  std::ifstream in(dir / "resources.txt");
  // An EXPECT, because gtest's fatal assertions cannot be used in a function that returns a value.
  // The caller stops on an empty list instead.
  EXPECT_TRUE(in) << "cannot open " << (dir / "resources.txt");
  std::vector<listedRecord> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string type, id, format, rest;
    // Blank lines and lines starting with # carry no record.
    if (!(words >> type) || type[0] == '#') continue;
    words >> id >> format;
    // Takes the whole remainder of the line after the blanks, so payload text may contain spaces.
    std::getline(words >> std::ws, rest);
    // Base 0 lets the list give numbers in decimal or, with 0x in front, in hex.
    listedRecord r{static_cast<std::uint32_t>(std::stoul(type, nullptr, 0)),
                   static_cast<std::uint32_t>(std::stoul(id, nullptr, 0)),
                   static_cast<std::uint32_t>(std::stoul(format, nullptr, 0)),
                   {},
                   {}};
    if (rest.starts_with("text:")) {
      r.payload = rest.substr(5);
    } else if (rest.starts_with("hex:")) {
      std::string digits;
      for (char c : rest.substr(4)) {
        // Blanks between hex digits are for reading only and are dropped before the digits are
        // taken in pairs: "0a ff" yields two bytes.
        if (c != ' ' && c != '\t') digits += c;
      }
      for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        r.payload += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
      }
    } else if (rest.starts_with("file:")) {
      std::ifstream f(dir / rest.substr(5), std::ios::binary);
      std::ostringstream ss;
      ss << f.rdbuf();
      r.payload = ss.str();
    } else if (rest.starts_with("icon:")) {
      r.kind = "icon";
    } else if (rest.starts_with("fill:")) {
      r.kind = "fill";
      // Only the length matters here; the zero bytes this creates are never compared with the
      // stored ones.
      r.payload.resize(std::stoul(rest.substr(5)));
    } else {
      ADD_FAILURE() << "unknown payload in: " << line;
    }
    out.push_back(std::move(r));
  }
  return out;
}

TEST(GameDatabase, EmbeddedTreeHoldsEveryGeneratedRecord) {
  auto db = readGameDatabase(embeddedFiles().sub("assets"));
  ASSERT_TRUE(db) << db.error().message();
  const auto listed = generatedRecords();
  ASSERT_FALSE(listed.empty());
  // The generator adds the geometry records of world.yaml to the listed ones;
  // the geometry tests decode those.
  EXPECT_GE(db->positions().size(), listed.size());
  for (const auto& r : listed) {
    SCOPED_TRACE(fmt::format("{}/{}", r.type, r.id));
    auto got = db->read(r.type, r.id);
    ASSERT_TRUE(got) << got.error().message();
    if (r.kind == "icon") {
      EXPECT_TRUE(got->payload.starts_with("\x89PNG\r\n\x1a\n"));
    } else if (r.kind == "fill") {
      EXPECT_EQ(got->payload.size(), r.payload.size());
    } else {
      EXPECT_EQ(got->payload, r.payload);
    }
    EXPECT_EQ(got->format, r.format);
  }
  std::map<std::uint32_t, int> perType;
  // A position key holds the type in its upper 32 bits and the id in its lower 32.
  for (const auto& [key, _] : db->positions()) ++perType[std::uint32_t(key >> 32)];
  // Every record type the server reads is present, with the client's format word.
  const std::map<std::uint32_t, std::uint32_t> formats = {{resourcePlayfield, 1},
                                                          {resourceTilemap, 1},
                                                          {resourceSurface, 4},
                                                          {resourceMissionEntrance, 1},
                                                          {resourceCollisionModel, 1000001},
                                                          {resourceItemIcon, 1000000}};
  for (const auto& [type, format] : formats) {
    EXPECT_GE(perType[type], 2) << type;
    for (const auto& [key, _] : db->positions()) {
      if (std::uint32_t(key >> 32) == type) {
        auto got = db->read(type, std::uint32_t(key));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->format, format) << type << "/" << std::uint32_t(key);
      }
    }
  }
}

// Decodes a PNG into RGBA8 pixels; empty on failure.
std::vector<std::array<std::uint8_t, 4>> generatedIconPixels(std::string_view png) {
  // The deleter frees the context on every return path, including the early failures.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  std::size_t size = 0;
  if (!ctx || spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
    return {};
  // RGBA8 uses four bytes a pixel, so a 32 by 32 icon of 4096 bytes gives 1024 elements.
  std::vector<std::array<std::uint8_t, 4>> pixels(size / 4);
  if (spng_decode_image(ctx.get(), pixels.data(), size, SPNG_FMT_RGBA8, 0) != 0) return {};
  return pixels;
}

// The console's icon route keys out pure green: the shipped icons carry it,
// its near neighbour (0, 254, 0) that must stay opaque, and a keyed pixel that
// is already partly transparent.
TEST(GeneratedIcons, CarryTheKeyColourAndItsNeighbour) {
  auto db = readGameDatabase(embeddedFiles().sub("assets"));
  ASSERT_TRUE(db) << db.error().message();
  // The flags gather over all icons, so each special pixel has to occur in at least one icon and
  // not in each.
  bool key = false, nearKey = false, translucentKey = false, highBit = false;
  int icons = 0;
  for (const auto& [k, _] : db->positions()) {
    if (std::uint32_t(k >> 32) != resourceItemIcon) continue;
    ++icons;
    // Some icon id must have its top bit set, which would turn negative if ids were handled as
    // signed 32-bit numbers.
    highBit = highBit || (std::uint32_t(k) & 0x80000000u) != 0;
    auto record = db->read(resourceItemIcon, std::uint32_t(k));
    ASSERT_TRUE(record);
    const auto pixels = generatedIconPixels(record->payload);
    // A failed decode returns no pixels and so fails here too.
    ASSERT_EQ(pixels.size(), 32u * 32u) << "icon " << std::uint32_t(k);
    for (const auto& p : pixels) {
      key = key || (p[0] == 0 && p[1] == 255 && p[2] == 0);
      translucentKey = translucentKey || (p[0] == 0 && p[1] == 255 && p[2] == 0 && p[3] < 255);
      nearKey = nearKey || (p[0] == 0 && p[1] == 254 && p[2] == 0);
    }
  }
  EXPECT_GE(icons, 20);
  EXPECT_TRUE(key);
  EXPECT_TRUE(nearKey);
  EXPECT_TRUE(translucentKey);
  EXPECT_TRUE(highBit);
  // One icon id that items name has no record: the console draws its placeholder.
  EXPECT_FALSE(db->read(resourceItemIcon, 9999));
}

}  // namespace
}  // namespace qv
