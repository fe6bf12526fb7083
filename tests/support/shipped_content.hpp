#pragma once
// The shipped game content, read once, for the tests that borrow its records.
// Header only: the tests that include it link the game content loader.
#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "support/source_root.hpp"

#include <gtest/gtest.h>

namespace qv {

inline const gameContent& shippedContent() {
  static const gameContent shipped = [] {
    gameContent c;
    auto tree = embeddedFS::fromDirectory((qv::test::sourceRoot() / "server" / "gamedata").string());
    if (!tree || loadGameContent(*tree, c)) ADD_FAILURE() << "the shipped content did not load";
    return c;
  }();
  return shipped;
}

}  // namespace qv
