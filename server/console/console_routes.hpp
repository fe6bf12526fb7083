#pragma once
// The console's place in the HTTP front: its pages take the place of the
// console table's stand-ins through the front's `routes` (by pattern), and
// its sign-in page becomes the gate's login page. The composition root calls installConsole once, before
// building the HTTP handler.
#include "web/routes.hpp"

namespace qv {

struct server;

// Adds the console's pages to `front.routes` and sets its login page. While no
// administrator exists, draws the one-time setup token and writes it to the
// log, with the address to set up from this machine.
void installConsole(server& srv, webFront& front);

}  // namespace qv
