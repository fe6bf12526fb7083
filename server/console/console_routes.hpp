#pragma once
// The console's place in the HTTP front: its pages take the place of the
// console table's stand-ins through the front's `routes` (by pattern), and
// its sign-in page becomes the gate's login page. The composition root hands
// them to the page adapter (installPages, web/owner_http.hpp) once, before
// building the HTTP handler.
#include "web/page_routes.hpp"

#include <vector>

namespace qv {

struct server;

struct consolePages {
  std::vector<pageRoute> pages;
  page login;
};

// The console's pages and its sign-in page. While no administrator exists,
// draws the one-time setup token and writes it to the log, with the address
// to set up from this machine.
consolePages consoleRoutes(server& srv);

}  // namespace qv
