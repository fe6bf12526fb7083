/*
 * Runs accepted and near-miss ids through validProfileSessionID, which takes hex digits in lower
 * case, grouped 8-4-4-4-12 by hyphens, with nothing before or after.
 */
#include "browser/profile_session.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(ProfileSession, LowerCaseUUIDOnly) {
  struct tc {
    std::string id;
    bool valid;
  };
  // The all-zero id passes, so no version digit is demanded. The length 37 puts the trailing NUL
  // into the string; without it the constructor would stop there and yield a valid id.
  const tc cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"123E4567-e89b-12d3-a456-426614174000", false},   // upper case
      {"123e4567-e89b-12d3-a456-42661417400", false},    // short group
      {"123e4567-e89b-12d3-a456-4266141740000", false},  // long group
      {"123e4567e89b-12d3-a456-426614174000-", false},   // hyphen moved
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e4567-e89b-12d3-a456-426614174000\n", false},
      {"x123e4567-e89b-12d3-a456-426614174000", false},
      {"../../../../etc/passwd-0000-000000000", false},
      {std::string("123e4567-e89b-12d3-a456-426614174000\0", 37), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validProfileSessionID(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace qv
