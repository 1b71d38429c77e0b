/*
 * Tests the syncer's file helpers against a temporary mount: path checks in safeJoin,
 * conflict-copy naming and parsing, git notes for copies inside repositories, atomicWrite, and
 * placeFile and removeFile while a local change races the sync. The TempDir fixture makes a base
 * directory with a "mount" subdirectory as root_, so paths beside the mount can serve as targets
 * outside it. Race tests pass a testsupport::FaultFs's ops to the call under test and register a
 * hook that changes the real file from inside that call. Each test then checks contents, modes,
 * the names collected in conflicts_ and a full listing of the mount.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "manifest/build.hpp"
#include "manifest/manifest.hpp"
#include "support/fault_fs.hpp"
#include "support/support.hpp"
#include "syncer/files.hpp"
#include "syncer/gitnote.hpp"

namespace varnix::syncer {
namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than a
// failure.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent directories and truncates, so one call can plant a file at any depth,
// including from inside a race hook.
void writeFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// lstat reports a symlink's own mode, not its target's. The mask keeps the set-id and sticky bits
// so a test can check they were dropped. A failed lstat records a test failure and returns 0 from
// the zeroed struct.
uint32_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in dir (recursively, relative), sorted.
std::vector<std::string> listing(const fs::path& dir) {
  // The iterator does not follow symlinks, so a link shows up but its target's contents do not.
  // Sorting makes comparisons independent of directory order. Tests use the listing to prove no
  // temporary file was left behind.
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tmp_.path();
    root_ = base_ / "mount";
    fs::create_directories(root_);
  }
  // Builds the manifest entry the sync decision would have seen. The outer check is for a build
  // error and the inner one for a missing file.
  manifest::Entry entryOf(const std::string& path) {
    auto e = manifest::BuildFile(root_, path);
    EXPECT_TRUE(e && e->has_value());
    return **e;
  }
  // Returns a Fill that writes s to the descriptor it is given. A short write is reported as an
  // error, so the fill succeeds only when every byte lands.
  Fill content(std::string s) {
    return [s](int fd) -> tl::expected<void, PlaceError> {
      if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
        return tl::unexpected(PlaceError{Error("short write"), true});
      return {};
    };
  }

  testsupport::TempDir tmp_{"varnix-files-test"};
  fs::path base_, root_;
  // placeFile and removeFile append the names of any conflict copies here; a test clears it before
  // reusing it.
  std::vector<std::string> conflicts_;
};

TEST(SafeJoin, AcceptsLocalPathsAndRefusesTheRest) {
  struct Case {
    std::string path;
    std::string want;  // empty: refused
  };
  // An empty want means the path must be refused. Refused are: absolute paths, escapes, the mount
  // itself ("a/.."), an embedded NUL, and a top-level .varnix however it is spelled. A nested
  // .varnix, a longer name such as .varnixx, and "C:x" are accepted and normalised.
  const Case cases[] = {
      {"", ""},
      {"/etc/passwd", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"..", ""},
      {".varnix", ""},
      {".varnix/hooks/post-pull", ""},
      {"x/../.varnix/hooks/pre-pull", ""},
      {"./.varnix/x", ""},
      {"a/..", ""},
      {std::string("a\0b", 3), ""},
      {"a/../b", "/m/b"},
      {"docs/.varnix/x", "/m/docs/.varnix/x"},
      {"./a//b/", "/m/a/b"},
      {".varnixx", "/m/.varnixx"},
      {"C:x", "/m/C:x"},  // no drives here: an ordinary name
  };
  for (const auto& c : cases) {
    auto got = safeJoin("/m", c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(got.error().message().starts_with("refusing unsafe manifest path \"")) << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(got->string(), c.want) << c.path;
    }
  }
  EXPECT_EQ(safeJoin("/m", "../x").error().message(), "refusing unsafe manifest path \"../x\"");
  // The refusal quotes the path with control characters escaped, so a newline shows as \n.
  EXPECT_EQ(safeJoin("/m", "a\nb/../../..").error().message(), "refusing unsafe manifest path \"a\\nb/../../..\"");
}

TEST(ConflictNames, StemExtensionAndCounter) {
  struct Case {
    std::string path;
    uint64_t n;
    std::string want;
  };
  // The marker goes before the last extension, while dots in directory names are ignored. A
  // leading-dot name such as .bashrc counts as all extension, so the marker comes first. The
  // counter appears only when n is nonzero.
  const Case cases[] = {
      {"notes", 0, "notes.conflict-H-7"},
      {"a.tar.gz", 0, "a.tar.conflict-H-7.gz"},
      {"dir.v2/readme", 0, "dir.v2/readme.conflict-H-7"},
      {".bashrc", 0, ".conflict-H-7.bashrc"},
      {"src/app.txt", 0, "src/app.conflict-H-7.txt"},
      {"src/app.txt", 1, "src/app.conflict-H-7-1.txt"},
      {"x/.bashrc", 12, "x/.conflict-H-7-12.bashrc"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflictName(c.path, "H", 7, c.n), c.want) << c.path;
  // With an empty host and stamp -1, "conflict-" + "" + "-" + "-1" gives the three dashes.
  EXPECT_EQ(conflictName("a", "", -1, 0), "a.conflict---1");
}

TEST(ConflictNames, ParseGivesBackWhatConflictNameWasGiven) {
  struct Case {
    std::string original, host;
    int64_t stamp;
    uint64_t n;
  };
  // The last case is a name that already looks like a copy. It must still round-trip, so the
  // parser has to pick the marker nearest the extension.
  const Case cases[] = {
      {"notes", "H", 7, 0},
      {"a.tar.gz", "laptop", 1700000000123456789, 0},
      {"dir.v2/readme", "web-1", 1700000000123456789, 0},
      {".bashrc", "H", 7, 0},
      {"x/.bashrc", "H", 1700000000123456789, 12},
      {"src/app.txt", "laptop.local", 1700000000123456789, 1},
      {"Makefile", "laptop.local", 1700000000123456789, 3},
      {"a", "", 5, 0},
      {"a.conflict-H-1.txt", "H", 2, 0},
  };
  for (const auto& c : cases) {
    std::string name = conflictName(c.original, c.host, c.stamp, c.n);
    auto got = parseConflictName(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->original, c.original) << name;
    EXPECT_EQ(got->host, c.host) << name;
    EXPECT_EQ(got->stamp, c.stamp) << name;
    EXPECT_EQ(got->n, c.n) << name;
  }
  // Rejected: no marker, a non-numeric stamp, a stamp with leading zeros, an empty marker, and a
  // marker in a directory rather than the file name.
  for (std::string notCopy : {"notes.txt", "plan.conflict-notes.md", "a.conflict-H-007.txt", "a.conflict-.txt",
                              "dir.conflict-H-7/readme"})
    EXPECT_FALSE(parseConflictName(notCopy)) << notCopy;
}

// A copy inside a repository's .git is read the way git reads it: a copied
// branch file is a branch of its own.
TEST(ConflictNames, GitNoteForCopiesInsideARepository) {
  // The merge advice shared by the branch cases.
  const std::string merge =
      " — merge them into main while syncing is paused: varnix pause; git merge --autostash main.conflict-vm-7; "
      "git branch -d main.conflict-vm-7; varnix resume";
  struct Case {
    std::string path, note;
  } cases[] = {
      {".git/refs/heads/main.conflict-vm-7",
       "git: branch main.conflict-vm-7 is main as vm had it; commits on it may be missing from main" + merge},
      {"lib/.git/refs/heads/main.conflict-vm-7",
       "git (in lib): branch main.conflict-vm-7 is main as vm had it; commits on it may be missing from main" + merge},
      {".git/refs/heads/fix/v1.conflict-vm-7.2",
       "git: branch fix/v1.conflict-vm-7.2 is fix/v1.2 as vm had it; commits on it may be missing from fix/v1.2 — "
       "merge them into fix/v1.2 while syncing is paused: varnix pause; git merge --autostash fix/v1.conflict-vm-7.2; "
       "git branch -d fix/v1.conflict-vm-7.2; varnix resume"},
      {".git/refs/tags/v1.conflict-vm-7",
       "git: ref refs/tags/v1.conflict-vm-7 is refs/tags/v1 as vm had it — once it is not needed: "
       "git update-ref -d refs/tags/v1.conflict-vm-7"},
      {".git/index.conflict-vm-7",
       "git: .git/index as vm had it; git never reads this copy — delete it, and if git status looks wrong: "
       "git reset -q (rebuilds the index from HEAD, files untouched)"},
      {"a/.git/logs/HEAD.conflict-vm-1700000000000000000-1",
       "git (in a): .git/logs/HEAD as vm had it; git never reads this copy — delete it"},
      {".git/refs/heads/main", ""},
      {"src/main.conflict-vm-7.c", ""},
      {"a.git/refs/heads/main.conflict-vm-7", ""},
      {".conflict-vm-7.git", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gitConflictNote(c.path), c.note) << c.path;
}

TEST_F(TempDir, FreeConflictNameSkipsTakenNames) {
  writeFile(root_ / "src/app.txt", "x");
  // The first free name carries no counter. After names with counter 0 and 1 are planted, the next
  // call skips both and returns counter 2.
  auto first = freeConflictName(fsys::posix(), root_, "src/app.txt", "laptop", 42);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "src/app.conflict-laptop-42.txt");
  writeFile(root_ / "src/app.conflict-laptop-42.txt", "1");
  writeFile(root_ / "src/app.conflict-laptop-42-1.txt", "2");
  EXPECT_EQ(freeConflictName(fsys::posix(), root_, "src/app.txt", "laptop", 42).value(),
            "src/app.conflict-laptop-42-2.txt");
}

TEST_F(TempDir, PreserveAsConflictNeverReplacesAName) {
  writeFile(root_ / "a.txt", "local");
  // A dangling link reads as free to a status query but holds the name.
  fs::create_symlink("/nonexistent", root_ / "a.conflict-h-1.txt");
  // The file is moved, not copied, so a.txt is gone afterwards. Counting the dangling link as
  // taken forces the name with counter 1.
  auto name = preserveAsConflict(fsys::posix(), root_, "a.txt", "h", 1);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "a.conflict-h-1-1.txt");
  EXPECT_EQ(readFile(root_ / *name), "local");
  EXPECT_TRUE(fs::is_symlink(root_ / "a.conflict-h-1.txt"));
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
}

TEST_F(TempDir, WriteConflictCopyIsAFreshFile0644) {
  writeFile(root_ / "d/a.txt", "x");
  fs::permissions(root_ / "d/a.txt", fs::perms(0600));
  // The copy holds the string passed in, not the file's contents. Its mode is 0644 even though the
  // source is 0600.
  auto name = writeConflictCopy(fsys::posix(), root_, "d/a.txt", "captured", "h", 5);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "d/a.conflict-h-5.txt");
  EXPECT_EQ(readFile(root_ / *name), "captured");
  EXPECT_EQ(modeOf(root_ / *name), 0644u);
}

TEST(FilterStrip, SelectsTheSubpath) {
  auto e = [](std::string p) {
    manifest::Entry x;
    x.Path = std::move(p);
    return x;
  };
  // "docsx" must be excluded, so the match is on a whole path component. An entry equal to the
  // subpath keeps its own path, while entries under it lose the prefix.
  std::vector<manifest::Entry> in = {e("docs"), e("docs/a.md"), e("docs/x/y.md"), e("docsx/b.md"), e("src/c.txt")};
  auto paths = [](const std::vector<manifest::Entry>& v) {
    std::vector<std::string> out;
    for (auto& x : v) out.push_back(x.Path);
    return out;
  };
  EXPECT_EQ(paths(filterStrip(in, "docs")), (std::vector<std::string>{"docs", "a.md", "x/y.md"}));
  EXPECT_EQ(paths(filterStrip(in, "")), paths(in));
  EXPECT_EQ(paths(filterStrip(in, "docs/x")), (std::vector<std::string>{"y.md"}));
}

TEST_F(TempDir, AtomicWrite) {
  ::umask(022);
  ASSERT_TRUE(atomicWrite(fsys::posix(), root_ / "empty", "", 0640));
  EXPECT_EQ(readFile(root_ / "empty"), "");
  EXPECT_EQ(modeOf(root_ / "empty"), 0640u);
  writeFile(root_ / "f", "old");
  ASSERT_TRUE(atomicWrite(fsys::posix(), root_ / "f", "new", 04777));
  EXPECT_EQ(readFile(root_ / "f"), "new");
  EXPECT_EQ(modeOf(root_ / "f"), 0777u);  // no set-id bit ever reaches the disk
  fs::create_directories(root_ / "dir");
  // A directory at the target and a missing parent directory must both fail.
  EXPECT_FALSE(atomicWrite(fsys::posix(), root_ / "dir", "x", 0644));
  EXPECT_FALSE(atomicWrite(fsys::posix(), root_ / "missing/f", "x", 0644));
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"dir", "empty", "f"}));  // no temporary left
}

TEST_F(TempDir, PlaceNewFileKeepsOneThatAppeared) {
  testsupport::FaultFs race;
  race.onPlace([&](std::string_view p) {
    if (p == "new.txt") writeFile(root_ / "sub/new.txt", "appeared locally");
  });
  // The hook plants a local file after the decision saw the path absent. The remote content takes
  // the name and the local file survives as a copy with stamp 9. Mode 0 was requested, and the
  // result is 0644.
  auto r = placeFile(race.ops(), root_, "sub/new.txt", 0, content("remote"), Expect::absent(), "h", 9, conflicts_);
  ASSERT_TRUE(r) << r.error().error.message();
  EXPECT_EQ(readFile(root_ / "sub/new.txt"), "remote");
  EXPECT_EQ(modeOf(root_ / "sub/new.txt"), 0644u);
  ASSERT_EQ(conflicts_, (std::vector<std::string>{"sub/new.conflict-h-9.txt"}));
  EXPECT_EQ(readFile(root_ / conflicts_[0]), "appeared locally");
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"sub", "sub/new.conflict-h-9.txt", "sub/new.txt"}));
}

TEST_F(TempDir, ReplaceOnlyTheFileTheDecisionSaw) {
  writeFile(root_ / "a.txt", "base");
  // The entry is taken again before each phase because the earlier phase changed the file.
  manifest::Entry seen = entryOf("a.txt");

  // Unchanged: replaced, nothing kept.
  auto r =
      placeFile(fsys::posix(), root_, "a.txt", 0600, content("remote 1"), Expect::file(seen), "h", 1, conflicts_);
  ASSERT_TRUE(r);
  EXPECT_EQ(readFile(root_ / "a.txt"), "remote 1");
  EXPECT_EQ(modeOf(root_ / "a.txt"), 0600u);
  EXPECT_TRUE(conflicts_.empty());
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"a.txt"}));

  // Edited in the instant before the swap: the edit survives as a conflict copy.
  seen = entryOf("a.txt");
  testsupport::FaultFs race;
  race.onPlace([&](std::string_view p) {
    if (p == "a.txt") writeFile(root_ / "a.txt", "edited meanwhile");
  });
  r = placeFile(race.ops(), root_, "a.txt", 0644, content("remote 2"), Expect::file(seen), "h", 2, conflicts_);
  ASSERT_TRUE(r);
  EXPECT_EQ(readFile(root_ / "a.txt"), "remote 2");
  ASSERT_EQ(conflicts_, (std::vector<std::string>{"a.conflict-h-2.txt"}));
  EXPECT_EQ(readFile(root_ / conflicts_[0]), "edited meanwhile");

  // Deleted meanwhile: the new file is simply placed.
  conflicts_.clear();
  seen = entryOf("a.txt");
  race.onPlace([&](std::string_view p) {
    if (p == "a.txt") fs::remove(root_ / "a.txt");
  });
  r = placeFile(race.ops(), root_, "a.txt", 0644, content("remote 3"), Expect::file(seen), "h", 3, conflicts_);
  ASSERT_TRUE(r);
  EXPECT_EQ(readFile(root_ / "a.txt"), "remote 3");
  EXPECT_TRUE(conflicts_.empty());
}

TEST_F(TempDir, PlaceRefusesDirectoriesAndLinksOutOfTheMount) {
  fs::create_directories(root_ / "d/inner");
  // A directory at the target is a clash whether the decision expected anything or nothing, and
  // its contents stay intact.
  auto r = placeFile(fsys::posix(), root_, "d", 0644, content("x"), Expect::any(), "h", 1, conflicts_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().clash);
  r = placeFile(fsys::posix(), root_, "d", 0644, content("x"), Expect::absent(), "h", 1, conflicts_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().clash);
  EXPECT_TRUE(fs::is_directory(root_ / "d/inner"));

  fs::create_directories(base_ / "outside");
  fs::create_directory_symlink(base_ / "outside", root_ / "link");
  // The path runs through a symlink to a directory outside the mount. It must be refused as a
  // clash, and nothing may be written to the outside directory.
  r = placeFile(fsys::posix(), root_, "link/x", 0644, content("x"), Expect::absent(), "h", 1, conflicts_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().clash);
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));

  // A failing fill leaves nothing behind and is no clash.
  r = placeFile(fsys::posix(), root_, "f", 0644,
                [](int) -> tl::expected<void, PlaceError> { return tl::unexpected(PlaceError{Error("gone"), false}); },
                Expect::absent(), "h", 1, conflicts_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().clash);
  // Only the directories and the link remain, so the failed fill left no temporary file.
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"d", "d/inner", "link"}));
}

TEST_F(TempDir, RemoveOnlyWhatTheDecisionSaw) {
  writeFile(root_ / "a.txt", "base");
  writeFile(root_ / "b.txt", "base");
  manifest::Entry a = entryOf("a.txt"), b = entryOf("b.txt");

  auto r = removeFile(fsys::posix(), root_, "a.txt", Expect::file(a), "h", 1, conflicts_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Removed::Deleted);
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  // Removing a file that is already gone still counts as Deleted.
  r = removeFile(fsys::posix(), root_, "a.txt", Expect::file(a), "h", 1, conflicts_);  // already gone
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Removed::Deleted);

  testsupport::FaultFs race;
  race.onRemove([&](std::string_view p) {
    if (p == "b.txt") writeFile(root_ / "b.txt", "edited after the scan");
  });
  // The hook rewrites b.txt after the scan, so the file no longer matches the entry. It is kept as
  // it is, and no conflict copy is made.
  r = removeFile(race.ops(), root_, "b.txt", Expect::file(b), "h", 1, conflicts_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Removed::Kept);
  EXPECT_EQ(readFile(root_ / "b.txt"), "edited after the scan");
  EXPECT_TRUE(conflicts_.empty());
  EXPECT_EQ(listing(root_), (std::vector<std::string>{"b.txt"}));
}

}  // namespace
}  // namespace varnix::syncer
