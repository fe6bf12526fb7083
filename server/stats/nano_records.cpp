/*
 * Holds the shared groundwork for reading nano programs: stat look-ups with defaults, tests for
 * single functions and entries, the recogniser for stat buffs and the rule for whether another
 * effect can be taken on. Recognisers start from nanoRecord, which gives back only records of the
 * nano kind, while the NCU sums use programStat by id, which answers with defaults even for a
 * program without a record. Nothing here changes state, so results depend on the content, the
 * effects and the callback passed in.
 */
#include "stats/nano_records.hpp"

#include "gamedata/load.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qv {

namespace {

// Stat 75 defaults to the program's own id, so two programs that leave it out do not end up with
// the same value.
std::uint32_t programStatDefault(std::uint32_t program, std::uint32_t stat) {
  switch (stat) {
    case 8:
      return 1000;
    case 54:
      return 1;
    case 75:
      return program;
    case 210:
      return 200;
    case 287:
      return 20;
    case 294:
      return 200;
    case 407:
      return 1;
    default:
      return 0;
  }
}

bool bonusStatNeedsPositive(std::uint32_t s) {
  return s == 1 || (s >= 16 && s <= 21) || (s >= 90 && s <= 97) || (s >= 100 && s <= 168) || (s >= 278 && s <= 282) ||
         s == 311 || s == 316 || s == 317 || s == 343 || s == 364 || s == 379;
}

bool bonusStatAnyAmount(std::uint32_t s) { return s == 51 || s == 318 || s == 381 || s == 382; }

// The bonus rule of 53012 and 53045: an integer stat and amount, the amount
// positive for the raising stats, any amount for the adjustment stats.
bool bonusArguments(const ItemFunction& f) {
  // Reads two arguments unchecked; callers test the argument count first.
  const ItemArgument& stat = f.Arguments[0];
  const ItemArgument& amount = f.Arguments[1];
  if (!stat.Integer || !amount.Integer) return false;
  const auto s = static_cast<std::uint32_t>(*stat.Integer);
  if (bonusStatAnyAmount(s)) return true;
  // Stats on neither list are refused here as well, whatever the amount.
  return bonusStatNeedsPositive(s) && *amount.Integer >= 1;
}

// A 4/4 section of a buff: a skill-mix-like entry of type 12, optionally
// beside a type-13 entry holding exactly (168, 0).
bool buffSkillSection(const ItemSection& section) {
  if (!section.Entries) return false;
  const auto& entries = *section.Entries;
  if (entries.empty() || entries.size() > 2) return false;
  const ItemEntry* mix = &entries[0];
  if (entries.size() == 2) {
    const ItemEntry* resist = &entries[0];
    mix = &entries[1];
    // Either order is accepted: after the swap the type-13 entry is resist and the other is mix.
    if (resist->Type != 13) std::swap(resist, mix);
    if (resist->Type != 13 || !resist->Stats || resist->Stats->size() != 1 || (*resist->Stats)[0] != statPair{168, 0})
      return false;
  }
  if (mix->Type != 12 || !mix->Stats || mix->Stats->empty()) return false;
  // Looser than skillMix: stat 54 is allowed and the values need not add up to 100.
  return std::ranges::all_of(*mix->Stats, [](const statPair& p) {
    return (p[0] == 54 || (p[0] >= 100 && p[0] <= 168)) && positiveValue(static_cast<std::int32_t>(p[1]));
  });
}

// A 6/27 section: one or two pairs of stat 12 or 13 with value 0, 12 present.
bool buffLayoutSection(const ItemSection& section) {
  if (!section.Stats || section.Stats->empty() || section.Stats->size() > 2) return false;
  bool twelve = false, thirteen = false;
  for (const statPair& p : *section.Stats) {
    if (p[1] != 0) return false;
    // A stat other than 12 borrows the second flag and is then refused unless it is 13; the flag
    // also refuses a repeat.
    bool& seen = p[0] == 12 ? twelve : thirteen;
    if ((p[0] != 12 && p[0] != 13) || seen) return false;
    seen = true;
  }
  return twelve;
}

}  // namespace

// The first pair for the stat wins, even with value 0; the default is for an absent stat only.
std::uint32_t programStat(const Item& program, std::uint32_t stat) {
  for (const ItemStat& s : program.Stats.Pairs) {
    if (s.ID == stat) return s.Value;
  }
  return programStatDefault(program.ID, stat);
}

std::uint32_t programStat(const gameContent& content, std::uint32_t program, std::uint32_t stat) {
  if (const Item* record = content.nano(program)) return programStat(*record, stat);
  return programStatDefault(program, stat);
}

bool isNanoRecord(const Item& item) {
  return item.RecordType == nanoProgramRecordType && item.HeaderWords[0] == nanoItemIdentity && !item.Undecoded;
}

const Item* nanoRecord(const gameContent& content, std::uint32_t program) {
  const Item* record = content.nano(program);
  // A record of another kind is treated like a missing one.
  return record && isNanoRecord(*record) ? record : nullptr;
}

bool hexZeros(const ItemArgument& a, std::size_t digits) {
  return a.BytesHex && a.BytesHex->size() == digits &&
         std::ranges::all_of(*a.BytesHex, [](char c) { return c == '0'; });
}

// Leaves the tick fields open, so that periodic functions can pass too; singleFunction adds that
// test.
bool plainFunction(const ItemFunction& f) {
  return f.HeaderWords == std::array<std::uint32_t, 2>{0, 4} && f.ArgumentHeader == 9 && f.Requirements.empty();
}

bool singleFunction(const ItemFunction& f) { return plainFunction(f) && f.TickCount == 1 && f.TickInterval == 0; }

bool skillMix(const ItemEntry& e) {
  if (e.Type != 12 || !e.Stats) return false;
  std::uint64_t sum = 0;
  for (const statPair& p : *e.Stats) {
    if (p[0] < 100 || p[0] > 168 || p[1] < 1 || p[1] > 100) return false;
    sum += p[1];
  }
  // An empty list sums to 0 and fails; 60 and 40 pass, 60 and 30 do not.
  return sum == 100;
}

// Returns the resist entry's pairs as they stand, once sections 0 and 1 both match. Empty means a
// mismatch or an entry without pairs, so callers test the count.
std::vector<statPair> hostileNanoDefense(const Item& program) {
  if (program.Sections.size() < 2) return {};
  const ItemSection& first = program.Sections[0];
  if (first.Type != 4 || first.Subtype != 4 || !first.Entries || first.Entries->size() != 2) return {};
  const ItemEntry* mix = &(*first.Entries)[0];
  const ItemEntry* resist = &(*first.Entries)[1];
  if (mix->Type == 13) std::swap(mix, resist);
  if (mix->Type != 12 || !mix->Stats || resist->Type != 13 || !resist->Stats) return {};
  if (!skillMix(*mix)) return {};
  const ItemSection& second = program.Sections[1];
  if (second.Type != 6 || second.Subtype != 27 || !second.Stats || second.Stats->size() != 2) return {};
  const auto& pairs = *second.Stats;
  const bool layout = (pairs[0] == statPair{12, 0} && pairs[1] == statPair{13, 0}) ||
                      (pairs[0] == statPair{13, 0} && pairs[1] == statPair{12, 0});
  if (!layout) return {};
  return *resist->Stats;
}

// Walks the sections in whatever order they come and refuses unknown ones, where the other
// recognisers expect fixed positions.
bool statBuffNano(const gameContent& content, std::uint32_t id, const requirementEvaluable& evaluable) {
  const Item* program = nanoRecord(content, id);
  if (!program) return false;
  // Stat 30 may be 0 or 8, nothing else.
  if (programStat(*program, 76) != 0 || (programStat(*program, 30) & ~8u) != 0) return false;
  const std::uint32_t flags = programStat(*program, 0);
  constexpr std::array<std::uint32_t, 6> buffFlags{0x80010000, 0x00010000, 0x00010002,
                                                   0x00014000, 0x00014002, 0x0001C000};
  if (std::ranges::find(buffFlags, flags) == buffFlags.end()) return false;
  for (std::uint32_t stat : {8u, 54u, 75u, 210u, 287u, 294u, 407u}) {
    if (!positiveValue(static_cast<std::int32_t>(programStat(*program, stat)))) return false;
  }
  bool grants = false;
  std::optional<std::uint32_t> target;
  for (const ItemSection& section : program->Sections) {
    if (section.Type == 2 && section.Subtype == 0) {
      if (!section.Functions) return false;
      for (const ItemFunction& f : *section.Functions) {
        if (f.Target < 1 || f.Target > 3) return false;
        // Target 1 counts as 2, so functions aimed at 1 and 2 may be mixed, but neither with 3.
        const std::uint32_t t = f.Target == 1 ? 2 : f.Target;
        if (target && *target != t) return false;
        target = t;
        if (!f.Requirements.empty() || f.TickCount != 1 || f.TickInterval != 0) return false;
        if (f.ID == textMarkerFunction) {
          if (f.HeaderWords != std::array<std::uint32_t, 2>{0, 4} || f.ArgumentHeader != 9 || f.Arguments.size() != 2 ||
              !f.Arguments[0].String || !f.Arguments[1].Integer)
            return false;
        } else if (f.ID == setStatFunction) {
          // The size test comes first because the tests after it index the arguments.
          if (f.Arguments.size() != 3 || !f.Arguments[2].BytesHex || *f.Arguments[2].BytesHex != "00000000" ||
              !bonusArguments(f))
            return false;
          grants = true;
        } else if (f.ID == modifyStatFunction) {
          if (f.Arguments.size() != 2 || !bonusArguments(f)) return false;
          grants = true;
        } else {
          return false;
        }
      }
    } else if (section.Type == 4 && section.Subtype == 4) {
      if (!buffSkillSection(section)) return false;
    } else if (section.Type == 6 && section.Subtype == 27) {
      if (!buffLayoutSection(section)) return false;
    } else if (section.Type == 22 && section.Subtype == 36) {
      if (!section.Actions) return false;
      for (const ItemAction& a : *section.Actions) {
        if (a.Type != 3) return false;
        for (const ItemRequirement& r : a.Requirements) {
          if (r.Operator == 3 || r.Operator == 4 || r.Operator == 42) continue;
          if (!evaluable || !evaluable(r)) return false;
        }
      }
    } else {
      return false;
    }
  }
  // Text markers alone do not make a buff.
  if (!grants) return false;
  // Flags 0x0001C000 are accepted just for targets 1 and 2, which both read as 2 here.
  return flags != 0x0001C000 || target == 2u;
}

std::uint32_t usedNCU(const gameContent& content, std::span<const activeNano> effects) {
  std::uint32_t used = 0;
  for (const activeNano& e : effects) {
    // Effects with the uncancellable flag take up no NCU.
    if ((programStat(content, e.program, 0) & nanoFlagUncancellable) == 0) used += programStat(content, e.program, 54);
  }
  return used;
}

// Works out the NCU in use as if the effects of the same group were already gone. With 35 of 40
// used and a running effect of 10 to replace, 25 stay, so a new level of 15 fits and 16 does not.
bool acceptsNano(const gameContent& content, std::span<const activeNano> effects, std::uint32_t maximumNCU,
                 std::uint32_t program) {
  std::uint32_t used = usedNCU(content, effects);
  const std::uint32_t group = stackingGroup(content, program);
  const std::uint32_t level = programStat(content, program, 54);
  for (const activeNano& e : effects) {
    if (stackingGroup(content, e.program) != group) continue;
    const std::uint32_t running = programStat(content, e.program, 54);
    // A higher running level blocks the new program before any NCU question, even one that takes
    // no NCU; an equal level is replaced.
    if (running > level) return false;
    // The running effect is replaced and frees its NCU.
    if ((programStat(content, e.program, 0) & nanoFlagUncancellable) == 0) used -= running;
  }
  if ((programStat(content, program, 0) & nanoFlagUncancellable) != 0) return true;
  return maximumNCU >= static_cast<std::uint32_t>(used + level);  // 32-bit unsigned, as stored
}

}  // namespace qv
