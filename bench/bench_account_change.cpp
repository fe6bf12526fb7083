// The stall of one browser account change: a login moves a browser from a
// character in one zone to a character in another, so both zones (500
// players between them, in the world of zone_stall.hpp) are held from before
// the write until they applied the new identities. Reported: the time the
// zones were held per change, beside one bare commit of the same write (the
// same checks and rows) through the same writer, from the same run.
//
//   bench_account_change [--changes 200]
#include "zone_stall.hpp"

#include "simulation/account_change.hpp"
#include "world/browser_account_write.hpp"

#include <algorithm>

namespace qv {
namespace {

// Ten of the twenty places go to two playfields: players n with n % 20 below
// 10 stand in 4000 (even) or 4001 (odd), 500 of them; the rest elsewhere.
std::vector<std::uint32_t> accountBenchPlayfields() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t k = 0; k < stallZoneCount; ++k) out.push_back(k < 10 ? 4000 + k % 2 : 4000 + k - 8);
  return out;
}

std::string accountBenchCredential(int i) { return fmt::format("{:064x}", i + 1); }

const blob accountBenchSalt(16, 3);
const blob accountBenchHash(32, 4);

// The characters a chain of logins walks through, round and round: 20, 21,
// 40, 41, ... 981 when `offset` is 0 (4000 and 4001 by turns); 30, 31, 50,
// ... 991 with 10.
std::uint32_t accountBenchPlayer(int i, std::uint32_t offset) {
  const int k = i % 98;
  return static_cast<std::uint32_t>(20 * (1 + k / 2) + k % 2) + offset;
}

browserAccountChange accountBenchLogin(int i, std::uint32_t offset) {
  browserAccountChange c;
  c.action = std::string(accountLogin);
  c.current = accountBenchPlayer(i, offset);
  c.target = accountBenchPlayer(i + 1, offset);
  c.previous = accountBenchCredential(i);
  c.credential = accountBenchCredential(i + 1);
  c.abandoned = std::string(64, 'f');
  c.name = fmt::format("Walker{}", c.target);
  c.salt = accountBenchSalt;
  c.hash = accountBenchHash;
  return c;
}

void run(int changes) {
  stallWorld w(accountBenchPlayfields());
  stallMust(
      w.db.world.db->exec("UPDATE characters SET password_salt=?, password_hash=?", accountBenchSalt, accountBenchHash),
      "passwords");
  for (const std::uint32_t offset : {0u, 10u}) {
    stallMust(w.db.world.db->exec("UPDATE characters SET browser_token_hash=? WHERE id=?", accountBenchCredential(0),
                                  accountBenchPlayer(0, offset)),
              "credential");
  }
  w.parts.at(4000)->characters.at(accountBenchPlayer(0, 0))->browserTokenHash = accountBenchCredential(0);
  w.start();
  const std::vector<double> step = zoneStepTimes(w, 200);
  const std::string stepLoad = stallLoadAverage();

  // The bare write: the same checks and rows, committed straight through the writer.
  std::vector<double> bare;
  for (int i = 0; i < changes; ++i) {
    browserAccountChange c = accountBenchLogin(i, 10);
    worldServices services = w.world;
    const auto t0 = std::chrono::steady_clock::now();
    stallMust(persistAccountChange(services, c), "bare write");
    bare.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  const std::string bareLoad = stallLoadAverage();

  stallTimes held;
  for (int i = 0; i < changes; ++i) {
    browserAccountChange c = accountBenchLogin(i, 0);
    nanoseconds stall{0};
    const auto t0 = std::chrono::steady_clock::now();
    stallMust(
        operate(*w.rt, [&](worldCoordinator& coordinator) { return changeAccount(*w.rt, coordinator, c, &stall); }),
        "account change");
    held.whole.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    held.stall.push_back(std::chrono::duration<double, std::micro>(stall).count());
  }
  held.load = stallLoadAverage();
  w.rt->stop();

  fmt::print("world: {} zones, {} players with two items each; the two held zones (4000, 4001) hold 250 each\n", 13,
             stallPlayerCount);
  fmt::print("one 250 ms step of zone 4000: median {:.1f} us, p99 {:.1f} us over 200 steps (load {})\n",
             stallPercentile(step, 0.5), stallPercentile(step, 0.99), stepLoad);
  printStall("account change", held, step);
  fmt::print("one bare commit of the same write: median {:.1f} us, p99 {:.1f} us over {} runs (load {})\n",
             stallPercentile(bare, 0.5), stallPercentile(bare, 0.99), bare.size(), bareLoad);
  fmt::print("ratio stall / bare write (medians): {:.2f}; (p99): {:.2f}\n",
             stallPercentile(held.stall, 0.5) / stallPercentile(bare, 0.5),
             stallPercentile(held.stall, 0.99) / stallPercentile(bare, 0.99));
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int changes = 200;
  qv::readCountFlags(argc, argv, {{"--changes", &changes}});
  qv::run(std::clamp(changes, 1, 100'000));
}
