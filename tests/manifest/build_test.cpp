/*
 * Tests that Build walks a temporary tree and returns a manifest of the tree's regular files in
 * byte order of their paths, each with mode, size and chunk digests, while naming guard-blocked
 * and unreadable paths apart from the entries. Each test gets a fresh directory that the fixture
 * makes in SetUp and removes in TearDown. Files are made through write, and paths pulls the entry
 * paths out for comparison. BuildFile is tested on single files, through a symlink too, and is not
 * subject to the walk's skip rules.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "chunk/chunk.hpp"
#include "ignore/ignore.hpp"
#include "manifest/build.hpp"
#include "manifest/manifest.hpp"
#include "secret/secret.hpp"

namespace varnix::manifest {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and different tests from sharing a
    // directory.
    root_ = fs::temp_directory_path() / ("manifest_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an earlier run with the same process id and test name left behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Sets a fixed mode whatever the umask, so the root can be entered by the unprivileged child
    // in the permissions test.
    fs::permissions(root_, fs::perms(0755));
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights on each entry reached, so a directory locked to mode 0 can be
    // entered and emptied by remove_all; errors are collected in ec and ignored.
    for (auto& p : fs::recursive_directory_iterator(root_, ec)) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_);
  }
  // The mode is applied after the content is written, so a file meant to end up as 0000 can still
  // be filled.
  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
  }
  static Paths paths(const Manifest& m) {
    Paths out;
    for (const auto& e : m.Entries) out.push_back(e.Path);
    return out;
  }
  fs::path root_;
};

// Gives repeatable bytes for a given seed, so the chunks Split finds are the same on every run.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The expected lists show what the walk leaves out: the top-level .varnix directory, .varnix-tmp-
// names at any depth, symlinks, fifos and directories with no files, while guard-blocked files go
// to blocked instead of entries.
TEST_F(BuildTest, EntriesSkipsAndOrder) {
  const std::string big = randomBytes(300000, 1);
  write("a.txt", "hello", 0640);
  write("a-b", "x");
  write("a/b", "y", 0755);
  write("empty", "");
  write("big.bin", big);
  write(".varnix/hooks/pre-push", "#!/bin/sh\n", 0755);
  write(".varnix-tmp-123", "partial");
  write("sub/.varnix-tmp-9", "partial");
  write(".env", "SECRET=1");
  write("conf/id_rsa", "key");
  write("sub/.varnix/kept", "nested .varnix is an ordinary name");
  fs::create_symlink("a.txt", root_ / "link");
  fs::create_directory_symlink(root_ / "a", root_ / "dirlink");
  ::mkfifo((root_ / "fifo").c_str(), 0644);
  fs::create_directories(root_ / "emptydir/inner");

  secret::Guard guard;
  auto r = Build(root_, nullptr, &guard);
  ASSERT_TRUE(r) << r.error().message();
  // Byte order puts "a-b" ('-') before "a.txt" ('.') before "a/b" ('/'); a nested .varnix is kept.
  EXPECT_EQ(paths(r->manifest), (Paths{"a-b", "a.txt", "a/b", "big.bin", "empty", "sub/.varnix/kept"}));
  EXPECT_EQ(r->blocked, (Paths{".env", "conf/id_rsa"}));

  const auto& e = r->manifest.Entries;
  // The mode 0640 set by write is carried through, and a five-byte file is one chunk whose digest
  // is the hash of its content.
  EXPECT_EQ(e[1], (Entry{"a.txt", 0640, 5, {chunk::HashDigest("hello")}}));
  EXPECT_EQ(e[2].Mode, 0755u);
  auto want = chunk::Split(big);
  ASSERT_TRUE(want);
  EXPECT_EQ(e[3].Size, 300000);
  ASSERT_EQ(e[3].Chunks.size(), want->size());
  // Build's digests must match Split's chunk hashes one for one, compared as hex.
  for (size_t i = 0; i < want->size(); ++i) EXPECT_EQ(chunk::hexOf(e[3].Chunks[i]), (*want)[i].Hash);
  EXPECT_EQ(e[4], (Entry{"empty", 0644, 0, {}}));
  // An empty file marshals its chunks as null; Mode 420 is 0644 in decimal.
  EXPECT_NE(r->manifest.Marshal()->find(R"({"Path":"empty","Mode":420,"Size":0,"Chunks":null})"), std::string::npos);
}

TEST_F(BuildTest, EmptyTree) {
  auto r = Build(root_, nullptr, nullptr);
  ASSERT_TRUE(r);
  // With no files, Entries marshals as an empty array, not null.
  EXPECT_EQ(*r->manifest.Marshal(), "{\"Entries\":[]}");
  EXPECT_TRUE(r->blocked.empty());
}

// Without a guard nothing is blocked, so .env is listed; without a matcher the .varnix directory
// is still skipped.
TEST_F(BuildTest, NoGuardBlocksNothingAndNoMatcherStillSkipsVarnix) {
  write(".env", "x");
  write(".varnix/state", "x");
  auto r = Build(root_, nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(paths(r->manifest), (Paths{".env"}));
}

// "build/" matches a directory at any depth, here src/build too, and "*.log" matches the directory
// x.log, so nothing under them is read; build.txt matches neither.
TEST_F(BuildTest, IgnoredDirectoriesAreNotEntered) {
  write("build/out.o", "o");
  write("src/build/deep/x", "x");
  write("src/build", "");  // not reached: src/build is a directory
  write("x.log/inner.txt", "i");
  write("keep.txt", "k");
  write("build.txt", "b");
  write("secrets/db.yaml", "pw");
  auto m = ignore::Compile({"build/", "*.log"});
  ASSERT_TRUE(m);
  secret::Guard guard;
  auto r = Build(root_, &*m, &guard);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(paths(r->manifest), (Paths{"build.txt", "keep.txt"}));
  EXPECT_EQ(r->blocked, (Paths{"secrets/db.yaml"}));
}

TEST_F(BuildTest, RootReachedThroughSymlink) {
  write("d/f", "x");
  // The link lies outside root_, which TearDown does not reach, so it is removed explicitly before
  // and after the build.
  fs::path link = root_.string() + "_link";
  fs::remove(link);
  fs::create_directory_symlink(root_ / "d", link);
  auto r = Build(link, nullptr, nullptr);
  fs::remove(link);
  ASSERT_TRUE(r) << r.error().message();
  // Paths are relative to the symlinked root, so the file inside d appears as "f".
  EXPECT_EQ(paths(r->manifest), (Paths{"f"}));
}

TEST_F(BuildTest, MissingRootFails) {
  // Both a missing root and a root that is a regular file make Build fail.
  EXPECT_FALSE(Build(root_ / "absent", nullptr, nullptr));
  write("file", "x");
  EXPECT_FALSE(Build(root_ / "file", nullptr, nullptr));
}

TEST_F(BuildTest, StopRequestCancels) {
  write("a", "x");
  std::stop_source src;
  src.request_stop();
  // The stop is requested before the call, so Build must report Canceled even for a tree with a
  // file in it.
  auto r = Build(root_, nullptr, nullptr, src.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isKind(ErrorKind::Canceled));
}

// Runs fn in a child process without the superuser's right to read any file,
// so permission bits take effect; the child's exit status is the result.
int unprivileged(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is dropped first because after setuid the process could no longer change it; exit
    // code 100 means the drop failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal is reported as 101, apart from every code fn returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// What cannot be read is left out and named, and the rest of the tree is
// still described: one locked file must not stop a whole mount.
TEST_F(BuildTest, UnreadableFilesAndDirectoriesAreLeftOutAndNamed) {
  write("ok.txt", "fine");
  // The file keeps its content but mode 0000 denies every read once the child is not the
  // superuser.
  write("locked.txt", "secret", 0000);
  write("closed/f", "x");
  write("open/g", "y");
  ::chmod((root_ / "closed").c_str(), 0);
  const std::string root = root_.string();
  int rc = unprivileged([&] {
    auto r = Build(root, nullptr, nullptr);
    if (!r) return 1;
    if (paths(r->manifest) != Paths{"ok.txt", "open/g"}) return 2;
    const auto& u = r->unreadable;
    if (u.size() != 2) return 3;
    // Unreadable paths come in path order, so the directory "closed" precedes "locked.txt"; each
    // error names the full path it failed to open.
    if (u[0].path != "closed" || !u[0].dir || u[0].error.message() != "open " + root + "/closed: permission denied")
      return 4;
    if (u[1].path != "locked.txt" || u[1].dir ||
        u[1].error.message() != "open " + root + "/locked.txt: permission denied")
      return 5;
    // BuildFile reports an unreadable file as absent, a success with no entry, not as an error.
    auto f = BuildFile(root, "locked.txt");
    if (!f || f->has_value()) return 6;
    auto ok = BuildFile(root, "ok.txt");
    if (!ok || !ok->has_value() || (*ok)->Size != 4) return 7;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A symlink is followed: its entry takes the requested path with the target's mode, size and
// chunks, while a missing path and a directory both give success with no entry.
TEST_F(BuildTest, BuildFile) {
  write("dir/f.txt", "content", 0600);
  fs::create_symlink("f.txt", root_ / "dir/link");
  fs::create_directories(root_ / "adir");
  struct Case {
    const char* path;
    bool present;
  } cases[] = {{"dir/f.txt", true}, {"dir/link", true}, {"missing", false}, {"adir", false}};
  for (const auto& c : cases) {
    auto r = BuildFile(root_, c.path);
    ASSERT_TRUE(r) << c.path;
    ASSERT_EQ(r->has_value(), c.present) << c.path;
    if (c.present) {
      EXPECT_EQ(**r, (Entry{c.path, 0600, 7, {chunk::HashDigest("content")}}));
    }
  }
  // No ignore rule, guard or temporary-name rule applies.
  write(".varnix-tmp-1", "t");
  // The temporary-name rule that the walk applies does not apply here, so the file is returned.
  auto t = BuildFile(root_, ".varnix-tmp-1");
  ASSERT_TRUE(t && t->has_value());
}

}  // namespace
}  // namespace varnix::manifest
