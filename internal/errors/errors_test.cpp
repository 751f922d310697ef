/*
 * Checks that wrapping joins messages outermost first and drops the system error code, that errno
 * texts start in lower case, and that Result holds a value, a move-only value or an error.
 */
#include "internal/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace tervane::errors {
namespace {

TEST(ErrorsTest, WrapChainsOuterToInnermost) {
  Error inner = FromErrno("open /dev/ttyS9", ENOENT);
  EXPECT_EQ(inner.message(), "open /dev/ttyS9: no such file or directory");
  EXPECT_EQ(inner.code(), ENOENT);
  Error outer = Wrap("failed to initialize RTU server", Wrap("failed to open serial port /dev/ttyS9", inner));
  EXPECT_EQ(outer.message(),
            "failed to initialize RTU server: failed to open serial port /dev/ttyS9: open /dev/ttyS9: no such file "
            "or directory");
  EXPECT_EQ(outer.code(), 0);
}

TEST(ErrorsTest, ErrnoTextKeepsAcronyms) {
  // Each expected text starts in lower case because errnoText lowers a leading capital that is
  // followed by a lower-case letter.
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EIO), "input/output error");
  EXPECT_EQ(errnoText(ECONNREFUSED), "connection refused");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  Result<int> bad = New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");

  // The rvalue value() moves the pointer out, so a move-only T works.
  Result<std::unique_ptr<int>> moveOnly = std::make_unique<int>(3);
  std::unique_ptr<int> p = std::move(moveOnly).value();
  EXPECT_EQ(*p, 3);

  Result<void> ok = Ok();
  EXPECT_TRUE(ok.ok());
  Result<void> failed = New("x");
  EXPECT_EQ(failed.error().message(), "x");
}

}  // namespace
}  // namespace tervane::errors
