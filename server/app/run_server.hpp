#pragma once

namespace qv {

// SIGINT and SIGTERM ask for a stop from here on, even where the process was
// started with them ignored (a shell's background job): one taken during the
// start stops the server at the start's next safe point. Called first in main.
void catchStopSignals();

// Starts the server from its command line and serves until a signal or the
// first service's end; returns only after an orderly stop without any error.
// Every failure ends the process from inside.
void runServer(int argc, char** argv);

}  // namespace qv
