#pragma once
// What a shop offers: the stock drawn from a shop template's list for one
// half hour, and the quality range a stock entry may be sold at (also read
// by the item catalog's shop sources). Pure functions of the game content.
#include "gamedata/types.hpp"
#include "items/inventory.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace qv {

struct gameContent;

// PCG with a 128-bit state and the DXSM output step: the stock of a shop is
// reproducible from its seed, so the generator is this exact one.
class pcgDXSM {
 public:
  pcgDXSM(std::uint64_t high, std::uint64_t low) : hi_(high), lo_(low) {}
  // Advances the state, then outputs from the new state.
  std::uint64_t next();
  // A uniform number below n (n > 0): a mask for a power of two, else the
  // high half of output × n, redrawn while the low half lies in the biased
  // range.
  std::uint64_t below(std::uint64_t n);

 private:
  std::uint64_t hi_ = 0, lo_ = 0;
};

// The qualities a stock entry may be sold at: (quality, quality) without a
// family, at quality 10 or below, or for an item class other than 1 and 2;
// otherwise quality ± quality / 10 (at least 1), inside the family's ends.
std::pair<std::uint32_t, std::uint32_t> shopQualityRange(const gameContent& content, std::uint32_t templateID,
                                                         std::uint32_t quality);

// The three prices of shop trade, in credits, at the trading skill `skill`
// (effective Computer Literacy). The buy price (the shop's sell modifier)
// of a stock entry: the skill takes off up to 90 percent. The sale price
// (the shop's buy modifier) of an offered item, per unit of its template's
// energy, times its count: the skill adds without a cap; never below 0. The
// pending sale price, the estimate while buying: neither count nor energy.
std::int64_t shopBuyPrice(const gameContent& content, const ownedItem& item, std::uint32_t modifier,
                          std::int32_t skill);
std::int64_t shopSalePrice(const gameContent& content, const ownedItem& item, std::uint32_t modifier,
                           std::int32_t skill);
std::int64_t shopPendingSalePrice(const gameContent& content, const ownedItem& item, std::uint32_t modifier,
                                  std::int32_t skill);

// The stock shop `id` of `shopTemplate` shows at Unix time `unixSeconds`:
// the same for a whole half hour, different between shops.
std::vector<ShopItem> shopCatalog(const gameContent& content, std::uint32_t id, std::uint32_t shopTemplate,
                                  std::int64_t unixSeconds);

}  // namespace qv
