// The end-to-end programs' entry: each test process first takes a network of
// its own (before GoogleTest or anything else starts a thread), so its
// servers' ports never meet another process's.
#include "support/private_network.hpp"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (!qv::testing::enterPrivateNetwork()) {
    std::fprintf(stderr, "no private network namespace here; the tests use the machine's ports\n");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
