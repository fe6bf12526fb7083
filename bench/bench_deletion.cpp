// The world's stall for one player's deletion: in the world of zone_stall.hpp
// (20 awake zones, 1,000 stored players), each deletion parks every zone,
// loads the plan, lets every zone prepare, commits one transaction and
// releases. Reported: the time the zones were held (first park to the end of
// the release) per deletion, beside the time of one 250 ms step of one of
// those zones (50 players) and one bare one-row commit in the same run.
//
//   bench_deletion [--deletions 50] [--steps 200]
#include "zone_stall.hpp"

#include <algorithm>

namespace qv {
namespace {

void run(int deletions, int steps) {
  stallWorld w;
  w.start();
  const std::vector<double> step = zoneStepTimes(w, steps);
  const std::string stepLoad = stallLoadAverage();
  const std::vector<double> bareCommit = bareCommitTimes(w, deletions);
  const stallTimes deleted = deletionStalls(w, deletions);
  w.rt->stop();

  printStallWorld(step, stepLoad, steps);
  printStall("deletion", deleted, step);
  fmt::print("one bare one-row commit through the same writer: median {:.1f} us\n", stallPercentile(bareCommit, 0.5));
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int deletions = 50, steps = 200;
  qv::readCountFlags(argc, argv, {{"--deletions", &deletions}, {"--steps", &steps}});
  qv::run(std::max(1, deletions), std::max(1, steps));
}
