/*
 * Decides which kind of effect a nano program is by comparing its record with fixed shapes, and
 * hands back the function that carries the effect or a plain yes or no. Each recogniser fetches
 * the record through nanoRecord and refuses at the first mismatch. The control, hit and heal kinds
 * share a layout: sections 0 and 1 hold the mix entries and the stat layout, 2 the functions and 3
 * the use action. hostileHitNano calls passiveDebuffNano for an attached program. Returned
 * pointers lead into the content's records and must not outlive them.
 */
#include "stats/nano_kinds.hpp"

#include "gamedata/load.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

namespace qv {

namespace {

// A plain look-up: the first pair, or none.
std::optional<std::uint32_t> plainStat(const Item& p, std::uint32_t stat) {
  for (const ItemStat& s : p.Stats.Pairs) {
    if (s.ID == stat) return s.Value;
  }
  return std::nullopt;
}
// An absent stat reads as 0 here, while programStat fills in a default: an absent stat 8 is 0 here
// and 1000 there.
std::uint32_t plain(const Item& p, std::uint32_t stat) { return plainStat(p, stat).value_or(0); }

// Tests the value with defaults filled in, so an absent stat 210 is judged as 200.
bool positiveStat(const Item& p, std::uint32_t stat) {
  return positiveValue(static_cast<std::int32_t>(programStat(p, stat)));
}
// The stat must stand in the record itself; a default does not help.
bool presentPositive(const Item& p, std::uint32_t stat) {
  const auto v = plainStat(p, stat);
  return v && positiveValue(static_cast<std::int32_t>(*v));
}

bool integers(const ItemFunction& f, std::size_t n) {
  return f.Arguments.size() == n &&
         std::ranges::all_of(f.Arguments, [](const ItemArgument& a) { return a.Integer.has_value(); });
}
// Dereferences without a test: the index must exist and hold an integer, which callers settle
// first, often through integers.
std::int32_t arg(const ItemFunction& f, std::size_t i) { return *f.Arguments[i].Integer; }

const ItemSection* sectionAt(const Item& p, std::size_t i, std::uint32_t type, std::uint32_t subtype) {
  if (i >= p.Sections.size()) return nullptr;
  const ItemSection& s = p.Sections[i];
  return s.Type == type && s.Subtype == subtype ? &s : nullptr;
}

// Section 3 is 22/36 with exactly one action, of type 3.
const ItemAction* singleUseAction(const Item& p) {
  const ItemSection* s = sectionAt(p, 3, 22, 36);
  if (!s || !s->Actions || s->Actions->size() != 1 || (*s->Actions)[0].Type != 3) return nullptr;
  return &(*s->Actions)[0];
}

// Every requirement with an operator outside `skipped` is evaluable.
bool requirementsEvaluable(const ItemAction& a, std::initializer_list<std::int32_t> skipped,
                           const requirementEvaluable& evaluable) {
  for (const ItemRequirement& r : a.Requirements) {
    // Skipped operators pass unasked. For the others an empty callback refuses the record.
    if (std::ranges::find(skipped, r.Operator) != skipped.end()) continue;
    if (!evaluable || !evaluable(r)) return false;
  }
  return true;
}

bool hexTriple(const ItemFunction& f) {
  return f.Arguments.size() == 3 && hexZeros(f.Arguments[0], 16) && f.Arguments[1].Integer &&
         hexZeros(f.Arguments[2], 16);
}

}  // namespace

const ItemFunction* controlNano(const gameContent& content, std::uint32_t id, const requirementEvaluable& evaluable) {
  const Item* p = nanoRecord(content, id);
  if (!p) return nullptr;
  if (plain(*p, 30) != 0 || plain(*p, 76) != 0 || plain(*p, 405) != 1) return nullptr;
  if (p->Sections.size() != 4) return nullptr;
  const std::uint32_t flags = plain(*p, 0);
  if (flags != 98440 && flags != 98472 && flags != 2147582120u) return nullptr;
  for (std::uint32_t stat : {8u, 54u, 75u, 210u, 287u, 294u, 407u}) {
    if (!presentPositive(*p, stat)) return nullptr;
  }
  // A non-zero chance needs its flag bit. 98440 is 98304 + 128 + 8 and lacks 32, so stat 386 must
  // be 0 there; 98472 adds the 32 and allows up to 100.
  constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 3> causes{{{385, 128}, {386, 32}, {422, 8}}};
  for (const auto& [stat, bit] : causes) {
    const std::uint32_t chance = plain(*p, stat);
    if (chance > 100 || (chance != 0 && (flags & bit) == 0)) return nullptr;
  }
  const auto defense = hostileNanoDefense(*p);
  // Two different stats, each 54 or 168, mean exactly one pair of either.
  if (defense.size() != 2 || defense[0][0] == defense[1][0]) return nullptr;
  for (const statPair& d : defense) {
    if ((d[0] != 54 && d[0] != 168) || !positiveValue(static_cast<std::int32_t>(d[1]))) return nullptr;
  }
  const ItemSection* effects = sectionAt(*p, 2, 2, 0);
  if (!effects || !effects->Functions) return nullptr;
  const auto& fs = *effects->Functions;
  if (fs.size() != 2 && fs.size() != 3) return nullptr;
  const ItemAction* use = singleUseAction(*p);
  if (!use || !requirementsEvaluable(*use, {4}, evaluable)) return nullptr;
  for (const ItemFunction& f : fs) {
    if (!singleFunction(f) || f.Target != 3) return nullptr;
  }
  // The optional third function is a text marker in front, so threat is last and control next to
  // last in both sizes.
  if (fs.size() == 3) {
    const ItemFunction& text = fs[0];
    if (text.ID != textMarkerFunction || text.Arguments.size() != 2 || !text.Arguments[0].String ||
        !text.Arguments[1].Integer || *text.Arguments[1].Integer != 0)
      return nullptr;
  }
  const ItemFunction& threat = fs.back();
  if (threat.ID != threatFunction || !hexTriple(threat) || !positiveValue(*threat.Arguments[1].Integer)) return nullptr;
  const ItemFunction& control = fs[fs.size() - 2];
  if (control.Arguments.size() != 2 || !control.Arguments[0].Integer) return nullptr;
  // Group and function must agree: 145 goes with lowering stat 156, 146 with movement flag 4. A
  // stat 156 change in group 146 is refused.
  const std::uint32_t group = plain(*p, 75);
  if (control.ID == modifyStatFunction && group == 145 && arg(control, 0) == 156 && control.Arguments[1].Integer &&
      *control.Arguments[1].Integer < 0)
    return &control;
  if (control.ID == movementFlagFunction && group == 146 && arg(control, 0) == 4 && control.Arguments[1].BytesHex &&
      *control.Arguments[1].BytesHex == "00000000")
    return &control;
  return nullptr;
}

// Three sections only, so there is no use action to check. hostileHitNano uses this to vet the
// program a hit attaches.
bool passiveDebuffNano(const gameContent& content, std::uint32_t id) {
  const Item* p = nanoRecord(content, id);
  if (!p) return false;
  if (plain(*p, 0) != 2147581952u || plain(*p, 30) != 0 || plain(*p, 76) != 0 || plain(*p, 405) != 1) return false;
  if (p->Sections.size() != 3) return false;
  for (std::uint32_t stat : {8u, 54u, 75u}) {
    if (!positiveStat(*p, stat)) return false;
  }
  const ItemSection* first = sectionAt(*p, 0, 4, 4);
  const ItemSection* second = sectionAt(*p, 1, 6, 27);
  if (!first || !first->Entries || first->Entries->size() != 2) return false;
  // The order is fixed here, 12 before 13 and the mix entry before the resist entry;
  // hostileNanoDefense takes either order.
  if (!second || !second->Stats || *second->Stats != std::vector<statPair>{{12, 0}, {13, 0}}) return false;
  const ItemEntry& mix = (*first->Entries)[0];
  const ItemEntry& resist = (*first->Entries)[1];
  if (!skillMix(mix) || resist.Type != 13 || !resist.Stats || *resist.Stats != std::vector<statPair>{{168, 0}})
    return false;
  const ItemSection* effects = sectionAt(*p, 2, 2, 0);
  if (!effects || !effects->Functions) return false;
  const auto& fs = *effects->Functions;
  // Each function crosses its stat off. With six functions for six stats, a second 127 erases
  // nothing and refuses, so reaching the end means each stat was lowered once.
  std::set<std::int32_t> wanted;
  if (fs.size() == 6) {
    wanted = {122, 127, 128, 129, 130, 131};
  } else if (fs.size() == 4) {
    wanted = {118, 119, 120, 149};
  } else {
    return false;
  }
  for (const ItemFunction& f : fs) {
    if (f.ID != modifyStatFunction || !singleFunction(f) || f.Target != 3 || !integers(f, 2) || arg(f, 1) >= 0)
      return false;
    if (wanted.erase(arg(f, 0)) != 1) return false;  // outside the set, or repeated
  }
  return wanted.empty();
}

// Accepts these forms: periodic, drain, direct with threat, and direct with or without an attached
// debuff. Early checks are loose where the forms differ, and the last lines settle what each form
// may have.
const ItemFunction* hostileHitNano(const gameContent& content, std::uint32_t id, bool periodic,
                                   const requirementEvaluable& evaluable) {
  const Item* p = nanoRecord(content, id);
  if (!p) return nullptr;
  const std::uint32_t can = plain(*p, 30);
  if (can > 1 || plain(*p, 76) != 0 || p->Sections.size() != 4) return nullptr;
  const std::uint32_t flags = plain(*p, 0);
  const std::uint32_t school = plain(*p, 405);
  if (periodic) {
    if ((flags != 98304 && flags != 2147581952u) || school != 1) return nullptr;
    for (std::uint32_t stat : {8u, 54u, 75u}) {
      if (!positiveStat(*p, stat)) return nullptr;
    }
  } else if (flags != 32768 && flags != 2147516416u) {
    return nullptr;
  }
  for (std::uint32_t stat : {210u, 287u, 294u, 407u}) {
    if (!positiveStat(*p, stat)) return nullptr;
  }
  const auto defense = hostileNanoDefense(*p);
  // One pair, on stat 168. Its value may be 0 for the threat form only, as tested near the end.
  if (defense.size() != 1 || defense[0][0] != 168) return nullptr;
  const ItemSection* effects = sectionAt(*p, 2, 2, 0);
  if (!effects || !effects->Functions || effects->Functions->empty() || effects->Functions->size() > 2) return nullptr;
  const ItemAction* use = singleUseAction(*p);
  if (!use) return nullptr;
  const auto& fs = *effects->Functions;
  // A drain first raises stat 27 on target 1 and then damages target 3, so its damage function is
  // the second one.
  const bool drain = !periodic && flags == 32768 && school == 2 && fs.size() == 2 && fs[0].ID == statChangeFunction &&
                     fs[0].Target == 1;
  if (drain) {
    const ItemFunction& d = fs[0];
    if (!singleFunction(d) || !integers(d, 4) || arg(d, 0) != 27 || !positiveValue(arg(d, 1)) ||
        arg(d, 2) < arg(d, 1) || arg(d, 3) != 0)
      return nullptr;
    if (plain(*p, 8) != 0 || plain(*p, 75) != 0) return nullptr;
    for (const ItemRequirement& r : use->Requirements) {
      // Operators 3, 4 and 42 pass unasked, operator 18 only with zeros, and stat 1 with operator
      // 2 for any value; the callback must accept the rest.
      if (r.Operator == 3 || r.Operator == 4 || r.Operator == 42) continue;
      if (r.Operator == 18) {
        if (r.Stat != 0 || r.Value != 0) return nullptr;
        continue;
      }
      if (r.Stat == 1 && r.Operator == 2) continue;
      if (!evaluable || !evaluable(r)) return nullptr;
    }
  }
  const ItemFunction& damage = drain ? fs[1] : fs[0];
  if (damage.ID != statChangeFunction || !plainFunction(damage) || damage.Target != 3 || damage.Arguments.size() != 4)
    return nullptr;
  if (periodic) {
    // The ticks must fit in stat 8, its default included: 5 ticks of 200 need 1000, which an
    // absent stat 8 just meets. The product is taken in 64 bits so that large counts do not wrap.
    if (fs.size() != 1 || damage.TickCount < 2 || damage.TickInterval < 1 ||
        std::uint64_t{programStat(*p, 8)} < std::uint64_t{damage.TickCount} * damage.TickInterval)
      return nullptr;
  } else if (!singleFunction(damage)) {
    return nullptr;
  }
  // Damage is negative, so the second bound lies at or below the first: -10 and -20 pass, -20 and
  // -10 do not. The last argument must be 90 to 97.
  if (!integers(damage, 4) || arg(damage, 0) != 27 || arg(damage, 1) >= 0 || arg(damage, 2) > arg(damage, 1) ||
      arg(damage, 3) < 90 || arg(damage, 3) > 97)
    return nullptr;
  bool threat = false;
  if (fs.size() == 2 && !drain) {
    const ItemFunction& second = fs[1];
    if (!singleFunction(second) || second.Target != 3) return nullptr;
    if (second.ID == attachFunction && integers(second, 1) &&
        passiveDebuffNano(content, static_cast<std::uint32_t>(arg(second, 0)))) {
      // the debuff variant
    } else if (second.ID == threatFunction && hexTriple(second)) {
      threat = true;
    } else {
      return nullptr;
    }
  }
  if (threat) {
    // These read the record without defaults: stats 8 and 75 must be absent or 0, where
    // programStat would turn absence into 1000 and the program's own id.
    if (periodic || plain(*p, 8) != 0 || plain(*p, 75) != 0 || (school != 1 && school != 4)) return nullptr;
    return &damage;
  }
  // From here on the threat form is done with; the others need stat 30 at 0 and a non-zero resist
  // value.
  if (can != 0 || defense[0][1] == 0) return nullptr;
  if (periodic || drain) return &damage;
  // A direct hit that is neither drain nor threat must carry 2147516416; 32768 was let through
  // above only for those two.
  return flags == 2147516416u ? &damage : nullptr;
}

// The record holds a single heal function. Direct and periodic forms differ in flags, in stat 8
// and in whether a resist entry and the pair for 13 may appear.
const ItemFunction* healingHitNano(const gameContent& content, std::uint32_t id, bool periodic,
                                   const requirementEvaluable& evaluable) {
  const Item* p = nanoRecord(content, id);
  if (!p) return nullptr;
  if (plain(*p, 30) != 0 || plain(*p, 76) != 0 || plain(*p, 405) != 2 || p->Sections.size() != 4) return nullptr;
  const std::uint32_t flags = plain(*p, 0);
  if (periodic) {
    if (flags != 65538 && flags != 2147549186u) return nullptr;
    for (std::uint32_t stat : {8u, 54u, 75u}) {
      // Periodic heals must state these stats themselves; the hostile periodic form accepts
      // defaults for them.
      if (!presentPositive(*p, stat)) return nullptr;
    }
  } else if ((flags != 2147483650u && flags != 2) || plain(*p, 8) != 0) {
    return nullptr;
  }
  for (std::uint32_t stat : {210u, 287u, 294u, 407u}) {
    if (!positiveStat(*p, stat)) return nullptr;
  }
  const ItemSection* first = sectionAt(*p, 0, 4, 4);
  const ItemSection* second = sectionAt(*p, 1, 6, 27);
  if (!first || !first->Entries || first->Entries->empty() || first->Entries->size() > 2) return nullptr;
  if (!second || !second->Stats) return nullptr;
  const ItemEntry* mix = &(*first->Entries)[0];
  if (first->Entries->size() == 2) {
    if (!periodic) return nullptr;
    const ItemEntry* resist = &(*first->Entries)[1];
    if (mix->Type == 13) std::swap(mix, resist);
    if (resist->Type != 13 || !resist->Stats || *resist->Stats != std::vector<statPair>{{168, 0}}) return nullptr;
  }
  if (*second->Stats != std::vector<statPair>{{12, 0}}) {
    if (!periodic || *second->Stats != std::vector<statPair>{{12, 0}, {13, 0}}) return nullptr;
  }
  if (!skillMix(*mix)) return nullptr;
  const ItemSection* effects = sectionAt(*p, 2, 2, 0);
  if (!effects || !effects->Functions || effects->Functions->size() != 1) return nullptr;
  const ItemAction* use = singleUseAction(*p);
  if (!use || !requirementsEvaluable(*use, {3, 4, 42}, evaluable)) return nullptr;
  const ItemFunction& heal = (*effects->Functions)[0];
  if (heal.ID != statChangeFunction || !plainFunction(heal) || heal.Target != 3 || heal.Arguments.size() != 4)
    return nullptr;
  if (periodic) {
    // The ticks must fill stat 8 exactly: 5 ticks of 200 go with 1000, neither more nor less.
    // Periodic damage may leave time over.
    if (heal.TickCount < 2 || heal.TickInterval < 1 ||
        std::uint64_t{plain(*p, 8)} != std::uint64_t{heal.TickCount} * heal.TickInterval)
      return nullptr;
  } else if (!singleFunction(heal)) {
    return nullptr;
  }
  if (!integers(heal, 4) || arg(heal, 0) != 27 || !positiveValue(arg(heal, 1)) || arg(heal, 2) < arg(heal, 1) ||
      arg(heal, 3) != 0)
    return nullptr;
  return &heal;
}

// Compares three linked records with a table, functions in order. It answers for 43374 alone; the
// other two ids give false even when the data matches.
bool delayedHealthPaymentNano(const gameContent& content, std::uint32_t program) {
  if (program != 43374) return false;
  struct fn {
    std::uint32_t id, target, ticks, interval;
    std::vector<std::int32_t> args;
  };
  struct row {
    std::uint32_t program, flags;
    std::size_t sections, functionsAt;
    std::vector<fn> functions;
  };
  // 43374 casts 43373, which adds 11 to 15 to stat 27, and attaches 43372, which takes 10 from it
  // in each of 5 ticks, 50 in all. functionsAt is the index of the 2/0 section.
  const std::array<row, 3> family{{
      {43374, 16386, 4, 2, {{castFunction, 1, 1, 0, {43373}}, {attachFunction, 1, 1, 0, {43372}}}},
      {43373, 524290, 1, 0, {{statChangeFunction, 3, 1, 0, {27, 11, 15, 0}}}},
      {43372, 9027586, 3, 2, {{statChangeFunction, 2, 5, 200, {27, -10, -10, 92}}}},
  }};
  for (const row& r : family) {
    const Item* p = nanoRecord(content, r.program);
    if (!p || plain(*p, 0) != r.flags || p->Sections.size() != r.sections) return false;
    const ItemSection* s = sectionAt(*p, r.functionsAt, 2, 0);
    if (!s || !s->Functions || s->Functions->size() != r.functions.size()) return false;
    for (std::size_t i = 0; i < r.functions.size(); ++i) {
      const ItemFunction& f = (*s->Functions)[i];
      const fn& want = r.functions[i];
      if (f.ID != want.id || !plainFunction(f) || f.Target != want.target || f.TickCount != want.ticks ||
          f.TickInterval != want.interval || !integers(f, want.args.size()))
        return false;
      for (std::size_t j = 0; j < want.args.size(); ++j) {
        if (arg(f, j) != want.args[j]) return false;
      }
    }
  }
  // Neither look-up can be null here, as the loop has returned for any record it did not find.
  const Item* payer = nanoRecord(content, 43374);
  const Item* toll = nanoRecord(content, 43372);
  if (plain(*payer, 75) != 258 || plain(*payer, 54) != 1 || !singleUseAction(*payer)) return false;
  return plain(*toll, 75) == 258 && plain(*toll, 54) == 999 && plain(*toll, 8) == 1500;
}

}  // namespace qv
