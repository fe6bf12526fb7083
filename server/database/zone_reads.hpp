#pragma once
// A tripwire of debug builds for the house rule that a console page never
// reads the database on a zone task: the page reads ahead on the request
// side (the owner road's prepare step) and hands the zone what it read. The
// page adapter marks the zone's thread while a console page runs there, and
// any database use on a marked thread logs the page and aborts. Game rules keep their named
// small reads on their own steps, which are not marked. Release builds
// (NDEBUG) leave the mark empty and check nothing.
#include <string_view>

namespace qv {

// Marks the calling thread, for the mark's lifetime, as running the console
// page `page` on a zone task.
class consolePageOnZone {
 public:
  explicit consolePageOnZone(std::string_view page);
  ~consolePageOnZone();
  consolePageOnZone(const consolePageOnZone&) = delete;
  consolePageOnZone& operator=(const consolePageOnZone&) = delete;

 private:
  std::string_view previous_;
};

// Logs a database use on a marked thread and aborts (the handle calls it
// whenever it hands out a connection).
void checkZoneRead();

}  // namespace qv
