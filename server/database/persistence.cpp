/*
 * Turns the parts of a character record into column names and bound values, and reads rows back
 * into them. Names, values and reads come from the same field visitors, so they pair up purely by
 * order, and a field added to a visitor reaches them together. Inserting refuses non-finite
 * coordinates before touching the database, and a written row can then be compared with the values
 * meant for it. The appearance and position helpers convert between packed or stored forms and the
 * split or live ones.
 */
#include "database/persistence.hpp"

#include "database/database_writer.hpp"
#include "task/text.hpp"

#include <cctype>
#include <cmath>

namespace qv {

namespace {

// "MiscWeapons" -> "misc_weapons": each capital becomes an underscore and its
// small letter, with no underscore in front.
std::string snakeCase(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The cast matters: isupper on a negative char is undefined. Capitals in a row are split one
    // by one, so "ABc" becomes "a_bc".
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// The names that a visit hands out, joined by a comma and a space.
template <typename Visit>
std::string columnList(Visit visit) {
  std::string list;
  auto add = [&list](std::string_view name, const auto&) {
    if (!list.empty()) list += ", ";
    list += name;
  };
  visit(add);
  return list;
}

}  // namespace

// Expands the same stat macro as visitProfileFields, so entry i here names the i-th stat visited
// there. The array is static because that visitor hands out string views into it.
const std::array<std::string, trainedStatCount>& persistence_detail::statColumns() {
  static const std::array<std::string, trainedStatCount> columns = [] {
    std::array<std::string, trainedStatCount> names;
    std::size_t i = 0;
#define QV_STAT_COLUMN(group, member, id) names[i++] = snakeCase(#group) + "_" + snakeCase(#member);
    QV_CHARACTER_STATS(QV_STAT_COLUMN)
#undef QV_STAT_COLUMN
    return names;
  }();
  return columns;
}

// The six fields cover all 16 bits, so packed gives back the same word. For example 2325 (2048 +
// 256 + 16 + 4 + 1) splits into head 1, sex 2, breed 1, fatness 1, race 1 and side 0.
appearanceFields unpackAppearance(std::uint16_t word) {
  return appearanceFields{
      .Race = static_cast<std::uint16_t>(word & 0x3),
      .Fatness = static_cast<std::uint16_t>((word >> 2) & 0x3),
      .Breed = static_cast<std::uint16_t>((word >> 4) & 0x7),
      .Sex = static_cast<std::uint16_t>((word >> 7) & 0x3),
      .Side = static_cast<std::uint16_t>((word >> 9) & 0x3),
      .Head = static_cast<std::uint16_t>((word >> 11) & 0x1F),
  };
}

// Breed is settled first because the sex and race rules test the corrected breed. Breed 7 with sex
// 0 and race 3 becomes breed 1, sex 2, and keeps race 3; breed 4 with the same race ends as sex 1,
// race 1.
appearanceFields resolvedAppearance(appearanceFields a) {
  if (a.Breed == 0 || a.Breed > 4) a.Breed = 1;
  if (a.Breed == 4) {
    a.Sex = 1;
  } else if (a.Sex != 3) {
    a.Sex = 2;
  }
  if (a.Race == 0 || a.Breed != 1) a.Race = 1;
  return a;
}

// Fields are not masked, so each must already fit its width: a race of 4 would set the lowest
// fatness bit.
std::uint16_t packed(const appearanceFields& a) {
  return static_cast<std::uint16_t>(a.Race | (a.Fatness << 2) | (a.Breed << 4) | (a.Sex << 7) | (a.Side << 9) |
                                    (a.Head << 11));
}

playerPosition editor(const storedPosition& p) {
  playerPosition out{.Playfield = p.Playfield, .Position = p.Position, .Rotation = p.Rotation, .ReturnDoor = {}};
  // Only the playfield decides: a stored door id beside playfield 0 is dropped, and stored() then
  // writes both as 0.
  if (p.ReturnPlayfield != 0) out.ReturnDoor = doorOrigin{p.ReturnPlayfield, p.ReturnDoor};
  return out;
}

storedPosition stored(const playerPosition& p) {
  storedPosition out{
      .Playfield = p.Playfield, .Position = p.Position, .Rotation = p.Rotation, .ReturnPlayfield = 0, .ReturnDoor = 0};
  if (p.ReturnDoor) {
    out.ReturnPlayfield = p.ReturnDoor->playfield;
    out.ReturnDoor = p.ReturnDoor->door;
  }
  return out;
}

// The default profile is visited only for its column names; the values are ignored. The list is
// built on the first call and kept.
const std::string& profileColumns() {
  static const std::string list = columnList([](auto add) {
    playerProfile p;
    visitProfileFields(p, add);
  });
  return list;
}

const std::string& positionColumns() {
  static const std::string list = columnList([](auto add) {
    storedPosition p;
    visitPositionFields(p, add);
  });
  return list;
}

const std::string& vitalsColumns() {
  static const std::string list = columnList([](auto add) {
    playerVitals v;
    visitVitalsFields(v, add);
  });
  return list;
}

// The group order must match visitRecordFields, since recordValues and scanRecord pair columns
// with fields by position alone.
const std::string& recordColumns() {
  static const std::string list = profileColumns() + ", " + positionColumns() + ", " + vitalsColumns();
  return list;
}

const std::string& profileAndVitalsColumns() {
  static const std::string list = profileColumns() + ", " + vitalsColumns();
  return list;
}

const std::string& positionAndVitalsColumns() {
  static const std::string list = positionColumns() + ", " + vitalsColumns();
  return list;
}

bool finitePosition(const storedPosition& p) {
  for (float v : p.Position) {
    if (!std::isfinite(v)) return false;
  }
  for (float v : p.Rotation) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace qv

namespace qv {

namespace {

// Holds a reference to the caller's vector, which is why the const call operator can still append.
struct valueCollector {
  std::vector<sqlValue>& out;
  template <typename T>
  void operator()(std::string_view, const T& v) const {
    out.emplace_back(v);
  }
};

// One reader serves a whole record: visitRecordFields passes it on as an lvalue, so the column
// counter runs on from profile to position to vitals. A copy per group would start again at the
// first column.
struct rowReader {
  const statement& row;
  int column;
  error& err;
  template <typename T>
  void operator()(std::string_view, T& v) {
    int i = column++;
    // The first error is kept and later fields stay untouched.
    if (err) return;
    auto value = row.column<T>(i);
    if (!value) {
      err = value.error();
      return;
    }
    v = std::move(*value);
  }
};

}  // namespace

error checkFinitePosition(std::uint32_t id, const storedPosition& p) {
  if (finitePosition(p)) return {};
  return errorf("character {} position or rotation is not finite", id);
}

std::vector<sqlValue> profileValues(const playerProfile& p) {
  std::vector<sqlValue> out;
  // A capacity hint only; the visitor decides how many values there are.
  out.reserve(95);
  visitProfileFields(p, valueCollector{out});
  return out;
}

std::vector<sqlValue> positionValues(const storedPosition& p) {
  std::vector<sqlValue> out;
  out.reserve(10);
  visitPositionFields(p, valueCollector{out});
  return out;
}

std::vector<sqlValue> vitalsValues(const playerVitals& v) {
  std::vector<sqlValue> out;
  out.reserve(10);
  visitVitalsFields(v, valueCollector{out});
  return out;
}

std::vector<sqlValue> recordValues(const characterRecord& r) {
  std::vector<sqlValue> out;
  out.reserve(115);
  visitRecordFields(r, valueCollector{out});
  return out;
}

// On failure the fields before the bad column have already been overwritten, so the caller must
// not use a half-read record.
error scanRecord(const statement& row, int first, characterRecord& out) {
  error err;
  visitRecordFields(out, rowReader{row, first, err});
  return err;
}

error insertPlayerRecord(transaction& tx, const characterRecord& r) {
  if (auto err = checkFinitePosition(r.Profile.ID, r.Position)) return err;
  const auto values = recordValues(r);
  if (auto err = insertRecord(tx, "characters", r.Profile.ID, recordColumns(), values)) return err;
  // The conflict clause leaves an existing player's creation stamp as it was, so repeating the
  // insert does not draw a new one.
  return tx.exec("INSERT INTO players (id, creation_stamp) VALUES (?, random()) ON CONFLICT(id) DO NOTHING",
                 r.Profile.ID);
}

error verifyRow(transaction& tx, std::string_view table, std::uint32_t id, std::string_view columns,
                std::span<const sqlValue> values) {
  // Table and column names become part of the SQL text, where parameters cannot stand, so they are
  // checked before the statement is built.
  if (!plainIdentifier(table)) return errorf("invalid table name {}", quote(table));
  for (const auto& c : splitColumns(columns)) {
    if (!plainIdentifier(c)) return errorf("invalid column name {} for {}", quote(c), table);
  }
  // Columns and values must be equal in number: "health, nano" needs two values, which then take
  // parameters 2 and 3 after the id.
  const std::string sql =
      fmt::format("SELECT id FROM {} WHERE id = ? AND ({}) IS ({})", table, columns, placeholders(values.size()));
  std::vector<sqlValue> all;
  all.reserve(values.size() + 1);
  all.emplace_back(id);
  all.insert(all.end(), values.begin(), values.end());
  auto st = tx.prepare(sql);
  if (!st) return st.error();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (auto err = st->bind(static_cast<int>(i + 1), all[i])) return err;
  }
  auto row = st->step();
  if (!row) return row.error();
  // A missing id and a differing column look the same here: both give no row.
  if (!*row) return noRows();
  return {};
}

}  // namespace qv
