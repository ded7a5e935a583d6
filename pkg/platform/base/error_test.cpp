/*
 * Checks that wrapping joins messages with ": " while an inner kind stays findable, and that
 * PosixError maps an errno to text, kind and code.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndKind) {
  Error no_rows("sql: no rows in result set", ErrorKind::kNoRows);
  // Two wraps deep: Is() has to walk past two generic errors to reach kNoRows.
  Error wrapped = Wrap("load collector state", Wrap("get offset", no_rows));
  EXPECT_EQ(wrapped.message(), "load collector state: get offset: sql: no rows in result set");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNoRows));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kNotExist));
  ASSERT_NE(wrapped.cause(), nullptr);
  // cause() is the next link only, and its message already holds its own context.
  EXPECT_EQ(wrapped.cause()->message(), "get offset: sql: no rows in result set");
}

TEST(ErrorTest, WithCauseKeepsFullText) {
  Error e = Error::WithCause("nft -f /x: exit status 1\nout",
                             Error("exit status 1", ErrorKind::kExit, 1));
  EXPECT_EQ(e.message(), "nft -f /x: exit status 1\nout");
  EXPECT_TRUE(e.Is(ErrorKind::kExit));
}

TEST(ErrorTest, PosixError) {
  Error e = PosixError("open /x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: No such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kNotExist));
  EXPECT_EQ(e.code(), ENOENT);
  // Any errno other than ENOENT stays kGeneric.
  EXPECT_FALSE(PosixError("open /x", EACCES).Is(ErrorKind::kNotExist));
}

}  // namespace
}  // namespace platform
