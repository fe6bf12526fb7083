// Run once when the build is configured: answers (exit status 0) whether a
// process may take a network namespace of its own on this machine.
#include "support/private_network.hpp"

int main() { return qv::testing::enterPrivateNetwork() ? 0 : 1; }
