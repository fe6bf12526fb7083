#pragma once
// A budget per remote address for work that anonymous clients can ask for:
// `burst` units at once, then one more every `refill`. New characters spend
// it (each a stored record and a player id). A ceiling for the whole server
// may stand above it.
#include "task/address_block.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "task/refusal_log.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// The new characters one address may have made (the login port's default
// characters, browser visitors, browser creations, all from one budget): 10
// at once, then one more every 2 minutes.
inline constexpr std::uint32_t defaultCharacterBurst = 10;
inline constexpr std::chrono::seconds defaultCharacterRefill{120};

// How far an address budget reaches beyond the address's bound unit.
enum class addressNesting {
  // The bound unit only: an IPv4 address, an IPv6 /64.
  single,
  // The networks around it too, each a budget its addresses share (burst
  // and refill rate in bound units: addressHouseholdShare and so on).
  // Without them a /48 (65,536 /64s) or a /24 would multiply the budget by
  // its size, and a provider's /32 or /16 by its sites.
  networks,
};

// The networks' shares, in bound units. A /56 is what one household is
// usually given; a /24 or a /48 is one site (a household's router, a company,
// a small provider's customers); a /16 or a /32 one provider's. Each is
// under its wider network's share, so one household or site never spends a
// whole provider's, and the widest (180 an hour at the new characters'
// figures) is a few per cent of the server's hourly ceilings
// (database/passwordless_pace.hpp), so no one network spends those.
inline constexpr std::uint32_t addressHouseholdShare = 2;
inline constexpr std::uint32_t addressSiteShare = 4;
inline constexpr std::uint32_t addressProviderShare = 6;

// How long a network must have taken nothing from a ceiling to count as
// new to it.
inline constexpr std::chrono::hours ceilingQuietSpell{1};

// How long after its units are due a take of several units (a named
// character) that found too few keeps the refills it waits for: takes of
// fewer units (visitors, default characters) leave them in place meanwhile,
// so that those retrying every few seconds do not take each refill first.
inline constexpr std::chrono::minutes heldUnitsGrace{5};

// A site an operator knows (a LAN, a school, a cafe): its addresses share
// one budget of `addresses` addresses' worth (burst and refill rate) in
// place of their own and their networks'.
struct siteAllowance {
  addressNetwork network;
  std::uint32_t addresses = 1;
};
inline constexpr std::uint32_t siteAllowanceMost = 10'000;

// The sites of "network=N[,network=N...]" (N from 1 to siteAllowanceMost);
// an error naming the first entry that is not one. An address takes the
// first site it lies in.
result<std::vector<siteAllowance>> parseSiteAllowances(std::string_view text);

// Why a take was refused, and about when it would find room.
struct budgetRefusal {
  bool ceiling = false;  // the server's ceiling, not the asking networks
  nanoseconds wait{};
};

// One budget for the whole server: `burst` units at once, then one more
// every `refill`. `keptForNew` of the burst only a network new to it may
// spend (one whose site, an IPv4 /24 or IPv6 /48, took nothing from it for
// ceilingQuietSpell), so that while some networks spend the rest a new one
// still finds room. Its refusals are logged under `refusalLine`, a line a
// minute with the count of the rest.
class rateCeiling {
 public:
  rateCeiling(const clock& clk, std::uint32_t burst, nanoseconds refill, std::string refusalLine,
              std::uint32_t keptForNew = 0);
  rateCeiling(const rateCeiling&) = delete;
  rateCeiling& operator=(const rateCeiling&) = delete;

  // Spends one unit for a taker of no network, to whom the whole burst is
  // open: false, spending nothing, when the ceiling is reached.
  bool take();
  // The sites remembered as having taken lately.
  std::size_t size() const;
  // Undoes a take whose request ended without using it.
  void giveBack();

 private:
  friend class addressBudget;
  // take() for the site `site` (any site when empty), without the
  // refusal's log line, which the caller writes once it holds no lock.
  // `wait`, when refused: about how long until it would grant.
  bool spend(const std::string& site, nanoseconds* wait = nullptr);
  void logRefusal();

  const clock* clock_;
  const std::uint32_t burst_;
  const std::uint32_t keptForNew_;
  const nanoseconds refill_;
  const std::string refusalLine_;
  mutable std::mutex mu_;
  steadyTime fullAt_{};
  // The sites granted a unit in the last ceilingQuietSpell, with the time
  // of their last grant; only grants are recorded, so the table holds no
  // more than the ceiling gives in that time.
  std::map<std::string, steadyTime> lastGrant_;
  std::size_t sweepAt_ = 1024;
  refusalLog refusals_;
};

class addressBudget {
 public:
  addressBudget(const clock& clk, std::uint32_t burst, nanoseconds refill, addressNesting nesting,
                std::vector<siteAllowance> sites = {});
  addressBudget(const addressBudget&) = delete;
  addressBudget& operator=(const addressBudget&) = delete;

  // Spends `units` of `address` (canonical IP text) at every level of its
  // nesting, and one unit of `ceiling` when given. False when a level is
  // used up, spending nothing anywhere; false too when the ceiling refuses,
  // yet one unit is spent at every level all the same, so that asking again
  // and again while the server is at its ceiling costs the asking network
  // as much as being served once would. The first level is the address's
  // bound unit (addressBoundKey): an IPv6 host holds a whole /64, so its
  // addresses share one budget. An address of a known site has the site's
  // budget as its only level. A take of several units refused for want of
  // room holds the refills of its levels for the next such take (see
  // heldUnitsGrace). `why`, when refused: the cause and the wait.
  bool take(const std::string& address, rateCeiling* ceiling = nullptr, std::uint32_t units = 1,
            budgetRefusal* why = nullptr);
  // Gives back what a granted take spent, when the request it was for ended
  // without keeping it (refused for another cause, not stored).
  void giveBack(const std::string& address, rateCeiling* ceiling = nullptr, std::uint32_t units = 1);
  // The budgets remembered (those not full again), of every level.
  std::size_t size() const;

 private:
  struct level {
    std::string key;
    std::uint32_t share = 1;  // in bound units
  };
  // Refills kept for a take of `units`, until `until`.
  struct hold {
    std::uint32_t units = 0;
    steadyTime until{};
  };
  static constexpr std::size_t maxLevels = 4;
  std::size_t levelsOf(const std::string& address, std::array<level, maxLevels>& out) const;

  const clock* clock_;
  const std::uint32_t burst_;
  const nanoseconds refill_;
  const addressNesting nesting_;
  const std::vector<siteAllowance> sites_;
  mutable std::mutex mu_;
  // Per budget (a bound unit or a network around it: their keys differ in
  // form), the time at which it is full again; one whose time has passed
  // holds its whole burst and is forgotten.
  std::map<std::string, steadyTime> fullAt_;
  // At most one hold per budget: the first waiting take of several units.
  std::map<std::string, hold> held_;
  static constexpr std::size_t minimumSweep = 1024;
  std::size_t sweepAt_ = minimumSweep;
};

// The units of a new character taken for one request: given back when the
// request ends without keep() (refused later for another cause, not
// stored), so that a request spends only what it keeps.
class budgetCharge {
 public:
  // `budget` may be null: then only `ceiling` (may be null too) is spent.
  budgetCharge(addressBudget* budget, rateCeiling* ceiling, std::string address, std::uint32_t units = 1)
      : budget_(budget), ceiling_(ceiling), address_(std::move(address)), units_(units) {}
  budgetCharge(const budgetCharge&) = delete;
  budgetCharge& operator=(const budgetCharge&) = delete;
  ~budgetCharge() { giveBack(); }

  // Takes the units (once); false when refused, with `why` filled.
  bool take(budgetRefusal* why = nullptr);
  // What was taken stays spent.
  void keep() { taken_ = false; }
  void giveBack();

 private:
  addressBudget* budget_;
  rateCeiling* ceiling_;
  std::string address_;
  std::uint32_t units_;
  bool taken_ = false;
};

// "Too many new characters from this address; try again in about N
// minutes." (or the server's ceiling's text): the answer of a refused take.
std::string newCharacterRefusalText(const budgetRefusal& why);
// "about N minutes": the wait of a refused take, in whole minutes (at least one).
std::string newCharacterWait(const budgetRefusal& why);

}  // namespace qv
