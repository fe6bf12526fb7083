/*
 * Pins down how error values compare, wrap and join. Identity decides equality, not text: copies
 * are equal, while two errors built from the same message are not. is() looks for that identity
 * through wrapped causes and joined members, and an empty error stands for success and converts to
 * false.
 */
#include "task/error.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Error, WrappingKeepsTheCauseFindable) {
  const error cause("disk full");
  // The cause is passed twice: first as the link that is() follows, then as the argument that
  // fills the second placeholder of the text.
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
  // One error left after the empty ones are dropped equals that error itself, with no joining
  // layer to look through.
  EXPECT_EQ(join({error(), a}), a);
  const error j = join({a, error(), b});
  EXPECT_EQ(j.message(), "first\nsecond");
  EXPECT_TRUE(is(j, a));
  EXPECT_TRUE(is(j, b));
  EXPECT_TRUE(is(join({j, closedConnection()}), closedConnection()));
}

TEST(Error, EmptyIsSuccessAndNamedErrorsKeepTheirIdentity) {
  const error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.cause());
  EXPECT_TRUE(none.members().empty());
  EXPECT_FALSE(is(none, closedConnection()));
  EXPECT_FALSE(is(closedConnection(), none));

  // Copies are the same error; a new error with the same text is not.
  const error copy = closedConnection();
  EXPECT_EQ(copy, closedConnection());
  EXPECT_NE(error(closedConnection().message()), closedConnection());
  EXPECT_EQ(fmt::format("read: {}", copy), "read: use of closed network connection");

  const error a = errorf("bad value {}", 7);
  EXPECT_EQ(a.message(), "bad value 7");
  EXPECT_EQ(wrap(a, "ctx").cause(), a);
  const error j = join({a, closedConnection()});
  ASSERT_EQ(j.members().size(), 2u);
  EXPECT_EQ(j.members()[1], closedConnection());

  const result<int> r = fail(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), a);
}

}  // namespace
}  // namespace qv
