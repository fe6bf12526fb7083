#include "database/zone_reads.hpp"

#include "task/log.hpp"

#include <cstdlib>

namespace qv {

namespace {

#ifndef NDEBUG
// The console page running on this thread's zone task; empty otherwise.
thread_local std::string_view pageOnZone;
#endif

}  // namespace

#ifndef NDEBUG
consolePageOnZone::consolePageOnZone(std::string_view page) : previous_(pageOnZone) { pageOnZone = page; }
consolePageOnZone::~consolePageOnZone() { pageOnZone = previous_; }

void checkZoneRead() {
  if (pageOnZone.empty()) return;
  // A log line alone passed every test; stopping makes the test that shows
  // such a page fail.
  logf("Database read on a zone task by the page {}", pageOnZone);
  std::abort();
}
#else
consolePageOnZone::consolePageOnZone(std::string_view) {}
consolePageOnZone::~consolePageOnZone() = default;
void checkZoneRead() {}
#endif

}  // namespace qv
