/*
 * Checks the file helpers and name helpers. Files are written atomically with a mode and leave no
 * temporary file behind. Missing paths fail with the NotExist kind. Directories are created with
 * their parents. isTTY is tested against pipes, devices and files. Paths are cleaned and joined,
 * and names are split into share and subpath or shortened to an id.
 */
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/names.hpp"
#include "support/support.hpp"

namespace varnix {
namespace {

using testsupport::modeOf;
using testsupport::TempDir;

// Sorted, so the comparisons do not depend on the order the directory yields.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, WriteFileAtomicReplacesWithMode) {
  TempDir t;
  std::string path = t / "f";
  ASSERT_TRUE(writeFileAtomic(path, "first", 0644));
  EXPECT_EQ(*readFile(path), "first");
  EXPECT_EQ(modeOf(path), 0644);
  ASSERT_TRUE(writeFileAtomic(path, std::string(100000, 'x'), 0600));
  EXPECT_EQ(readFile(path)->size(), 100000u);
  EXPECT_EQ(modeOf(path), 0600);
  // After two writes only "f" is left, so each temporary file was renamed into place. The second
  // write's mode replaced the first.
  EXPECT_EQ(listDir(t.path()), std::vector<std::string>{"f"});
}

TEST(Files, WriteFileAtomicFailureLeavesNoTemporaryFile) {
  TempDir t;
  // The target is a non-empty directory: the rename fails.
  ASSERT_TRUE(mkdirAll(t / "target/inner", 0700));
  // A rename onto a non-empty directory fails. The message names the rename step, and the listing
  // below shows the temporary file was removed.
  auto r = writeFileAtomic(t / "target", "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename "), std::string::npos) << r.error().message();
  EXPECT_EQ(listDir(t.path()), std::vector<std::string>{"target"});
  // A missing directory fails at creation.
  auto missing = writeFileAtomic(t / "nope/f", "data", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isKind(ErrorKind::NotExist));
}

TEST(Files, ReadFileMissing) {
  TempDir t;
  auto r = readFile(t / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isKind(ErrorKind::NotExist));
  EXPECT_EQ(r.error().message(), "open " + (t / "absent").string() + ": no such file or directory");
}

TEST(Files, MkdirAllCreatesParentsWithMode) {
  TempDir t;
  ASSERT_TRUE(mkdirAll(t / "a/b/c", 0700));
  EXPECT_EQ(modeOf(t / "a"), 0700);
  EXPECT_EQ(modeOf(t / "a/b/c"), 0700);
  // Creating an existing directory again succeeds. A regular file at the path makes mkdirAll fail.
  ASSERT_TRUE(mkdirAll(t / "a/b/c", 0700));
  ASSERT_TRUE(writeFileAtomic(t / "file", "", 0600));
  EXPECT_FALSE(mkdirAll(t / "file", 0700));
}

TEST(Files, IsTTYOnlyForCharacterDevices) {
  TempDir t;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(isTTY(p[0]));
  ::close(p[0]);
  ::close(p[1]);
  int null = ::open("/dev/null", O_RDONLY);
  // /dev/null is a character device, not a terminal, and isTTY still answers true. A pipe and a
  // regular file answer false.
  EXPECT_TRUE(isTTY(null));
  ::close(null);
  ASSERT_TRUE(writeFileAtomic(t / "f", "x", 0600));
  int f = ::open((t / "f").c_str(), O_RDONLY);
  EXPECT_FALSE(isTTY(f));
  ::close(f);
  // An invalid descriptor gives false rather than an error.
  EXPECT_FALSE(isTTY(-1));
}

TEST(Files, CleanAndJoinPaths) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", "."},         {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"}, {"a/../..", ".."},
      {"./cfg/", "cfg"}, {"/", "/"},             {"a/b/../c", "a/c"},
  };
  // Empty becomes ".". ".." past the root is dropped for absolute paths ("/a/../../b" becomes
  // "/b") but kept for relative ones ("a/../.." becomes "..").
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("rel/", "varnix"), "rel/varnix");
  EXPECT_EQ(dirName("/x/y"), "/x");
  // A bare name has "." as its directory.
  EXPECT_EQ(dirName("y"), ".");
}

TEST(Names, SplitShareAndShortID) {
  struct Case {
    const char *in, *share, *sub;
  } cases[] = {
      {"docs", "docs", ""}, {"a/b/c", "a", "b/c"}, {"a/", "a", ""}, {"/b", "", "b"}, {"", "", ""},
  };
  for (const auto& c : cases) {
    // The split is at the first slash: "a/b/c" gives "a" and "b/c". A leading slash leaves the
    // share empty, and a trailing one leaves the subpath empty.
    auto [share, sub] = splitShare(c.in);
    EXPECT_EQ(share, c.share) << c.in;
    EXPECT_EQ(sub, c.sub) << c.in;
  }
  EXPECT_EQ(shortID("abcde"), "abcde");
  // Ids of 12 characters or fewer come back whole. Longer ones keep their first 12.
  EXPECT_EQ(shortID("0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(shortID(""), "");
}

}  // namespace
}  // namespace varnix
