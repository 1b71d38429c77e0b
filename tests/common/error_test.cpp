/*
 * Exercises the error type: messages built by wrapping, causes reachable through the chain,
 * sentinel identity, the disk fault read from an errno, and Result holding either a value or an
 * error.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "common/disk_fault.hpp"
#include "common/error.hpp"

namespace varnix {
namespace {

// A sentinel is matched by identity, not by text: the plain Error built below has the same message
// and still fails is().
inline const Error ErrSample = Error::sentinel("ErrSample", "sample failure");

TEST(Error, WrapKeepsCauseInspectable) {
  Error root = sysError("open", "/x/y", ENOENT);
  EXPECT_EQ(root.message(), "open /x/y: no such file or directory");
  Error e = wrapf(wrapf(root, "chunk {}", "a.txt"), "push");
  EXPECT_EQ(e.message(), "push: chunk a.txt: open /x/y: no such file or directory");
  // The kind comes from the errno ENOENT and is still seen after two wraps.
  EXPECT_TRUE(e.isKind(ErrorKind::NotExist));
  ASSERT_NE(e.cause(), nullptr);
  // Each wrapf adds one level, so e's cause is the "chunk" wrapper and that wrapper's cause is
  // root.
  EXPECT_EQ(e.cause()->cause()->message(), root.message());
}

TEST(Error, SentinelIdentitySurvivesWrapping) {
  Error e = wrapf(ErrSample, "status");
  EXPECT_TRUE(e.is(ErrSample));
  EXPECT_FALSE(Error("sample failure").is(ErrSample));
  EXPECT_EQ(e.message(), "status: sample failure");
}

TEST(Error, DiskFaultIsReadFromTheErrnoThroughWrapping) {
  struct {
    Error e;
    DiskFault want;
  } cases[] = {
      {sysError("write", "/m/a", ENOSPC), DiskFault::Full},
      {sysError("write", "/m/a", EDQUOT), DiskFault::Full},
      {sysError("create", "/m/a", EROFS), DiskFault::ReadOnly},
      {sysError("sync", "/m/a", EIO), DiskFault::Failing},
      {sysError("rename", "/m/a", EISDIR), DiskFault::None},
      {sysError("open", "/m/a", ENOENT), DiskFault::None},
      {Error("varnix: hub storage is full (status 507)").withCode(507), DiskFault::None},
      {Error("no code"), DiskFault::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diskFault(c.e), c.want) << c.e.message();
    // Only ENOSPC and EDQUOT give Full, EROFS gives ReadOnly and EIO gives Failing. A hub status
    // of 507 is an HTTP code, not an errno, so it gives None, and the result is the same through
    // two wraps.
    EXPECT_EQ(diskFault(wrapf(wrapf(c.e, "a.txt"), "pull")), c.want) << c.e.message();
  }
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // failf's error converts into a failed Result<int>, so one lambda returns either kind.
    if (v % 2) return failf("odd value {}", v);
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().message(), "odd value 3");
}

}  // namespace
}  // namespace varnix
