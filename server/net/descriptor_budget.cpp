#include "net/descriptor_budget.hpp"

#include "task/address_block.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace qv {

descriptorLimits descriptorLimitsFor(std::size_t limit, std::size_t open, std::size_t listeners) {
  const std::size_t reserve = open + descriptorFileReserve + listeners * descriptorAcceptReserve;
  descriptorLimits l;
  l.connections = limit > reserve ? limit - reserve : 1;
  // Five ports at an eighth each leave three eighths for proven connections.
  l.unprovenPerPort = std::max<std::size_t>(l.connections / 8, 1);
  l.unprovenPerAddress = std::clamp<std::size_t>(l.unprovenPerPort / 4, 1, 32);
  return l;
}

std::size_t processDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

std::size_t processOpenDescriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // The listing's own descriptor was counted while it was open.
  return n > 0 ? n - 1 : 0;
}

struct descriptorBudget::state {
  explicit state(descriptorLimits l) : limits(l) {}

  struct entry {
    int port = 0;
    std::string key;    // the address (an IPv6 /64)
    std::string block;  // its block (an IPv4 /24, an IPv6 /48)
    bool unproven = true;
    std::function<void()> displace;
  };
  struct portState {
    std::size_t unproven = 0;
    // Every unproven connection, in arrival order (ids grow).
    std::set<std::uint64_t> arrivals;
    // Unproven connections per address, in arrival order.
    std::map<std::string, std::set<std::uint64_t>> byAddress;
    // Per block: how many it holds and (count, address) of its addresses,
    // the busiest last.
    struct blockState {
      std::size_t count = 0;
      std::set<std::pair<std::size_t, std::string>> addresses;
    };
    std::map<std::string, blockState> byBlock;
    // (count, block) of every block above, the busiest last.
    std::set<std::pair<std::size_t, std::string>> busiestBlocks;
  };

  const descriptorLimits limits;
  mutable std::mutex mu;
  std::size_t held = 0;
  std::uint64_t nextID = 0;
  std::unordered_map<std::uint64_t, entry> entries;
  std::map<int, portState> ports;

  static std::size_t countOf(const portState& p, const std::string& key) {
    const auto it = p.byAddress.find(key);
    return it == p.byAddress.end() ? 0 : it->second.size();
  }

  static std::size_t blockCountOf(const portState& p, const std::string& block) {
    const auto it = p.byBlock.find(block);
    return it == p.byBlock.end() ? 0 : it->second.count;
  }

  static void addUnproven(portState& p, const std::string& key, const std::string& block, std::uint64_t id) {
    auto& ids = p.byAddress[key];
    auto& b = p.byBlock[block];
    if (!ids.empty()) b.addresses.erase({ids.size(), key});
    if (b.count > 0) p.busiestBlocks.erase({b.count, block});
    ids.insert(id);
    ++b.count;
    b.addresses.insert({ids.size(), key});
    p.busiestBlocks.insert({b.count, block});
    p.arrivals.insert(id);
    ++p.unproven;
  }

  void removeUnproven(const entry& e, std::uint64_t id) {
    portState& p = ports[e.port];
    const auto it = p.byAddress.find(e.key);
    if (it == p.byAddress.end() || it->second.erase(id) == 0) return;
    auto& b = p.byBlock[e.block];
    b.addresses.erase({it->second.size() + 1, e.key});
    p.busiestBlocks.erase({b.count, e.block});
    --b.count;
    if (it->second.empty()) {
      p.byAddress.erase(it);
    } else {
      b.addresses.insert({it->second.size(), e.key});
    }
    if (b.count == 0) {
      p.byBlock.erase(e.block);
    } else {
      p.busiestBlocks.insert({b.count, e.block});
    }
    p.arrivals.erase(id);
    --p.unproven;
  }

  // The oldest connection of the busiest address of `block`.
  static std::uint64_t oldestOfBlock(const portState& p, const std::string& block) {
    const std::string& address = p.byBlock.at(block).addresses.rbegin()->second;
    return *p.byAddress.at(address).begin();
  }

  // Whom a newcomer from `block` displaces on a full port (0: nobody, it
  // is refused):
  // - the busiest block's, when that holds at least two more than the
  //   newcomer's (one more would just trade places back and forth); within
  //   it the busiest address gives up its oldest;
  // - nobody when the newcomer's block holds some already: it has about as
  //   many as any block;
  // - else the port's oldest, so that thousands of blocks holding one each
  //   cannot keep a fresh client out.
  static std::uint64_t victimFor(const portState& p, const std::string& block) {
    if (p.arrivals.empty()) return 0;
    const auto& [most, busiest] = *p.busiestBlocks.rbegin();
    const std::size_t mine = blockCountOf(p, block);
    if (most >= mine + 2) return oldestOfBlock(p, busiest);
    if (mine > 0) return 0;
    return *p.arrivals.begin();
  }

  // Forgets a place; answers its displacement, if it had one to run.
  std::function<void()> forget(std::uint64_t id) {
    const auto it = entries.find(id);
    if (it == entries.end()) return {};
    if (it->second.unproven) removeUnproven(it->second, id);
    std::function<void()> displace = std::move(it->second.displace);
    entries.erase(it);
    --held;
    return displace;
  }

  void prove(std::uint64_t id) {
    std::lock_guard lock(mu);
    const auto it = entries.find(id);
    if (it == entries.end() || !it->second.unproven) return;
    removeUnproven(it->second, id);
    it->second.unproven = false;
    it->second.displace = nullptr;
  }

  void release(std::uint64_t id) {
    std::function<void()> unused;
    {
      std::lock_guard lock(mu);
      unused = forget(id);
    }
  }
};

namespace {

class budgetPlace final : public connectionPlace {
 public:
  budgetPlace(std::shared_ptr<descriptorBudget::state> st, std::uint64_t id) : st_(std::move(st)), id_(id) {}
  ~budgetPlace() override { release(); }
  void prove() override { st_->prove(id_); }
  void release() override { st_->release(id_); }

 private:
  std::shared_ptr<descriptorBudget::state> st_;
  std::uint64_t id_;
};

}  // namespace

descriptorBudget::descriptorBudget(descriptorLimits limits, const clock& clk)
    : st_(std::make_shared<state>(limits)), refusals_(clk, refusalLogWindow) {}

descriptorBudget::~descriptorBudget() = default;

descriptorBudget::admission descriptorBudget::admit(int port, std::string_view ip, std::function<void()> displace) {
  const std::string key = addressBoundKey(ip);
  const std::string block = addressSiteBlock(ip);
  std::function<void()> displaced;
  admission out;
  {
    std::lock_guard lock(st_->mu);
    state::portState& p = st_->ports[port];
    if (state::countOf(p, key) >= st_->limits.unprovenPerAddress) {
      out.refusal = refusedForAddress;
      return out;
    }
    const bool processFull = st_->held >= st_->limits.connections;
    if (processFull || p.unproven >= st_->limits.unprovenPerPort) {
      const std::uint64_t victim = state::victimFor(p, block);
      if (victim == 0) {
        out.refusal = processFull ? refusedForProcess : refusedForPort;
        return out;
      }
      displaced = st_->forget(victim);
    }
    const std::uint64_t id = ++st_->nextID;
    st_->entries.emplace(id, state::entry{port, key, block, true, std::move(displace)});
    ++st_->held;
    state::addUnproven(p, key, block, id);
    out.place = std::make_shared<budgetPlace>(st_, id);
  }
  if (displaced) displaced();
  return out;
}

const descriptorLimits& descriptorBudget::limits() const { return st_->limits; }

std::size_t descriptorBudget::held() const {
  std::lock_guard lock(st_->mu);
  return st_->held;
}

std::size_t descriptorBudget::unproven(int port) const {
  std::lock_guard lock(st_->mu);
  const auto it = st_->ports.find(port);
  return it == st_->ports.end() ? 0 : it->second.unproven;
}

refusalLog& descriptorBudget::refusals() { return refusals_; }

}  // namespace qv
