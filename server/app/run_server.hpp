#pragma once

namespace qv {

// Starts the server from its command line and serves until a signal or the
// first service's end; returns only after an orderly stop without any error.
// Every failure ends the process from inside.
void runServer(int argc, char** argv);

}  // namespace qv
