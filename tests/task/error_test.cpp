#include "task/error.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Error, WrappingKeepsTheCauseFindable) {
  const error cause("disk full");
  const error wrapped = wrapf(cause, "world migration {}: {}", "001", cause);
  EXPECT_EQ(wrapped.message(), "world migration 001: disk full");
  EXPECT_TRUE(is(wrapped, cause));
  EXPECT_FALSE(is(wrapped, error("disk full")));  // same text, other error
  EXPECT_TRUE(is(wrap(wrapped, "outer"), cause));
  EXPECT_EQ(wrap(wrapped, "outer").message(), "outer: world migration 001: disk full");
}

TEST(Error, JoinKeepsOrderAndDropsEmptyOnes) {
  const error a("first"), b("second");
  EXPECT_FALSE(join({error(), error()}));
  EXPECT_EQ(join({error(), a}), a);
  const error j = join({a, error(), b});
  EXPECT_EQ(j.message(), "first\nsecond");
  EXPECT_TRUE(is(j, a));
  EXPECT_TRUE(is(j, b));
  EXPECT_TRUE(is(join({j, closedConnection()}), closedConnection()));
}

}  // namespace
}  // namespace qv
