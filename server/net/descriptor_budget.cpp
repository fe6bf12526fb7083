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
    std::string key;
    bool unproven = true;
    std::function<void()> displace;
  };
  struct portState {
    std::size_t unproven = 0;
    // Unproven connections per address, in arrival order (ids grow).
    std::map<std::string, std::set<std::uint64_t>> byAddress;
    // (count, address) of every address above, the busiest last.
    std::set<std::pair<std::size_t, std::string>> busiest;
  };

  const descriptorLimits limits;
  mutable std::mutex mu;
  std::size_t held = 0;
  std::uint64_t nextID = 0;
  std::unordered_map<std::uint64_t, entry> entries;
  std::map<int, portState> ports;

  std::size_t countOf(const portState& p, const std::string& key) const {
    const auto it = p.byAddress.find(key);
    return it == p.byAddress.end() ? 0 : it->second.size();
  }

  void addUnproven(portState& p, const std::string& key, std::uint64_t id) {
    auto& ids = p.byAddress[key];
    if (!ids.empty()) p.busiest.erase({ids.size(), key});
    ids.insert(id);
    p.busiest.insert({ids.size(), key});
    ++p.unproven;
  }

  void removeUnproven(int port, const std::string& key, std::uint64_t id) {
    portState& p = ports[port];
    const auto it = p.byAddress.find(key);
    if (it == p.byAddress.end() || it->second.erase(id) == 0) return;
    p.busiest.erase({it->second.size() + 1, key});
    if (it->second.empty()) {
      p.byAddress.erase(it);
    } else {
      p.busiest.insert({it->second.size(), key});
    }
    --p.unproven;
  }

  // Forgets a place; answers its displacement, if it had one to run.
  std::function<void()> forget(std::uint64_t id) {
    const auto it = entries.find(id);
    if (it == entries.end()) return {};
    if (it->second.unproven) removeUnproven(it->second.port, it->second.key, id);
    std::function<void()> displace = std::move(it->second.displace);
    entries.erase(it);
    --held;
    return displace;
  }

  void prove(std::uint64_t id) {
    std::lock_guard lock(mu);
    const auto it = entries.find(id);
    if (it == entries.end() || !it->second.unproven) return;
    removeUnproven(it->second.port, it->second.key, id);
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
  std::function<void()> displaced;
  admission out;
  {
    std::lock_guard lock(st_->mu);
    state::portState& p = st_->ports[port];
    const std::size_t mine = st_->countOf(p, key);
    if (mine >= st_->limits.unprovenPerAddress) {
      out.refusal = refusedForAddress;
      return out;
    }
    const bool processFull = st_->held >= st_->limits.connections;
    if (processFull || p.unproven >= st_->limits.unprovenPerPort) {
      // Only an address that holds at least two more than this one gives
      // up a place: one more would just trade places back and forth.
      if (p.busiest.empty() || p.busiest.rbegin()->first < mine + 2) {
        out.refusal = processFull ? refusedForProcess : refusedForPort;
        return out;
      }
      const std::string& busiest = p.busiest.rbegin()->second;
      const std::uint64_t oldest = *p.byAddress.at(busiest).begin();
      displaced = st_->forget(oldest);
    }
    const std::uint64_t id = ++st_->nextID;
    st_->entries.emplace(id, state::entry{port, key, true, std::move(displace)});
    ++st_->held;
    st_->addUnproven(p, key, id);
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
