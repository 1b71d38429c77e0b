#include <cerrno>

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace varnix {
namespace {

inline const Error ErrSample = Error::sentinel("ErrSample", "sample failure");

TEST(Error, WrapKeepsCauseInspectable) {
  Error root = sysError("open", "/x/y", ENOENT);
  EXPECT_EQ(root.message(), "open /x/y: no such file or directory");
  Error e = wrapf(wrapf(root, "chunk {}", "a.txt"), "push");
  EXPECT_EQ(e.message(), "push: chunk a.txt: open /x/y: no such file or directory");
  EXPECT_TRUE(e.isKind(ErrorKind::NotExist));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->cause()->message(), root.message());
}

TEST(Error, SentinelIdentitySurvivesWrapping) {
  Error e = wrapf(ErrSample, "status");
  EXPECT_TRUE(e.is(ErrSample));
  EXPECT_FALSE(Error("sample failure").is(ErrSample));
  EXPECT_EQ(e.message(), "status: sample failure");
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return failf("odd value {}", v);
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().message(), "odd value 3");
}

}  // namespace
}  // namespace varnix
