/*
 * Tests the directory watcher: a debounced burst of changes gives one signal, and the signal is
 * held back while changes continue. Unread signals collapse into one, and the count of watched
 * directories follows trees as they are created, removed or reached through symlinks. Temporary
 * files that are never placed are ignored, and Close from another thread ends a wait. Each test
 * gets its own root, named by pid and test name and removed before and after. tryNext checks
 * without blocking; waitSignal gives next a bounded wait.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "watch/watch.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varnix::watch {
namespace {

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("varnix-watch-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  static void touch(const fs::path& p, const std::string& body = "x") {
    std::ofstream(p) << body;
  }

  // Waits up to a generous limit for a signal.
  static bool waitSignal(Watcher& w, std::chrono::milliseconds limit = 5s) {
    std::stop_source src;
    std::jthread timer([&](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, st, limit, [] { return false; });
      src.request_stop();
    });
    return w.next(src.get_token());
  }

  fs::path root;
};

TEST_F(WatchTest, BurstGivesOneSignalAfterQuiet) {
  const auto debounce = 250ms;
  auto w = Watcher::New(root.string(), debounce);
  ASSERT_TRUE(w) << w.error().message();
  std::chrono::steady_clock::time_point last;
  // Eight writes 50 ms apart make a burst of about 350 ms. Every gap is shorter than the 250 ms
  // debounce, so the signal may come only 250 ms after the last write.
  for (int i = 0; i < 8; i++) {
    touch(root / "f.txt", std::to_string(i));
    last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(waitSignal(**w));
  EXPECT_GE(std::chrono::steady_clock::now() - last, debounce);
  // Nothing more follows the one signal.
  std::this_thread::sleep_for(debounce * 2);
  EXPECT_FALSE((*w)->tryNext());
}

TEST_F(WatchTest, ContinuousChangeHoldsTheSignal) {
  auto w = Watcher::New(root.string(), 300ms);
  ASSERT_TRUE(w);
  // Writes 60 ms apart stay under the 300 ms debounce, so the tree never goes quiet long enough to
  // signal.
  for (int i = 0; i < 12; i++) {
    touch(root / "busy", std::to_string(i));
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE((*w)->tryNext()) << "signal while the tree was still changing, step " << i;
  }
  EXPECT_TRUE(waitSignal(**w));
}

TEST_F(WatchTest, UnreadSignalsCollapseIntoOne) {
  auto w = Watcher::New(root.string(), 50ms);
  ASSERT_TRUE(w);
  // Each change is followed by 300 ms, longer than the 50 ms debounce, so both would signal; left
  // unread, they must leave exactly one pending.
  touch(root / "a");
  std::this_thread::sleep_for(300ms);
  touch(root / "b");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE((*w)->tryNext());
  EXPECT_FALSE((*w)->tryNext());
}

TEST_F(WatchTest, NestedDirectoriesCreatedAtOnceAreWatched) {
  auto w = Watcher::New(root.string(), 100ms);
  ASSERT_TRUE(w);
  // watched counts directories: the root alone is 1, and root plus a, b, c and d is 5. Touching a
  // file in d then shows the deepest directory really is watched.
  EXPECT_EQ((*w)->watched(), 1u);
  fs::create_directories(root / "a" / "b" / "c" / "d");
  ASSERT_TRUE(waitSignal(**w));
  EXPECT_EQ((*w)->watched(), 5u);
  touch(root / "a" / "b" / "c" / "d" / "deep.txt");
  EXPECT_TRUE(waitSignal(**w));
}

TEST_F(WatchTest, ExistingTreeIsWatchedToTheBottom) {
  fs::create_directories(root / "x" / "y");
  fs::create_directories(root / "z");
  auto w = Watcher::New(root.string(), 100ms);
  ASSERT_TRUE(w);
  // The root, x, x/y and z make 4.
  EXPECT_EQ((*w)->watched(), 4u);
  touch(root / "x" / "y" / "f");
  EXPECT_TRUE(waitSignal(**w));
}

TEST_F(WatchTest, RemovalSignals) {
  fs::create_directories(root / "gone" / "sub");
  touch(root / "gone" / "sub" / "f");
  auto w = Watcher::New(root.string(), 100ms);
  ASSERT_TRUE(w);
  fs::remove_all(root / "gone");
  EXPECT_TRUE(waitSignal(**w));
  // Once gone and gone/sub are removed, only the root is watched.
  EXPECT_EQ((*w)->watched(), 1u);
}

// The engine's temporary files are no change of their own: a temporary
// file written and removed leaves its directory unchanged, one renamed to
// its name changes it.
TEST_F(WatchTest, TemporaryFilesChangeNothingUntilPlaced) {
  for (const char* d : {"dropped", "placed", "edited"}) fs::create_directories(root / d);
  auto w = Watcher::New(root.string(), 100ms);
  ASSERT_TRUE(w);
  touch(root / "dropped" / ".varnix-tmp-1", "partial");
  fs::remove(root / "dropped" / ".varnix-tmp-1");
  touch(root / "placed" / ".varnix-tmp-2", "whole");
  fs::rename(root / "placed" / ".varnix-tmp-2", root / "placed" / "f");
  touch(root / "edited" / "g");
  std::set<std::string> changed;
  // Gathers changed directories across signals until edited appears or a wait times out. The
  // dropped directory must be absent because its temporary file was removed before being placed.
  while (!changed.contains("edited") && waitSignal(**w))
    for (auto& d : (*w)->takeChanges().dirs) changed.insert(d);
  EXPECT_EQ(changed, (std::set<std::string>{"edited", "placed"}));
}

TEST_F(WatchTest, MissingRootWatchesNothing) {
  auto w = Watcher::New((root / "nope").string(), 100ms);
  ASSERT_TRUE(w) << w.error().message();
  // A missing root is not an error: New succeeds with nothing watched, and Close succeeds.
  EXPECT_EQ((*w)->watched(), 0u);
  EXPECT_TRUE((*w)->Close());
}

TEST_F(WatchTest, CloseFromAnotherThreadEndsTheWait) {
  auto w = Watcher::New(root.string(), 100ms);
  ASSERT_TRUE(w);
  // The raw pointer is shared with the closer thread; w keeps ownership and outlives that thread,
  // which is joined below.
  Watcher* p = w->get();
  std::jthread closer([p] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(p->Close());
  });
  // The stop token never fires, so next can return false here only because Close ended the wait
  // after 100 ms.
  EXPECT_FALSE(p->next(std::stop_token{}));
  closer.join();
  // No signal after the loop has ended.
  touch(root / "late");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p->tryNext());
  // A second Close after the first also reports success.
  EXPECT_TRUE(p->Close());
}

TEST_F(WatchTest, SymlinkedDirectoriesAreNotFollowed) {
  // outside is a sibling of root, so TearDown does not remove it and it is removed here. A count
  // of 1 shows the link was not descended into.
  fs::path outside = root.string() + "-outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / "link");
  auto w = Watcher::New(root.string(), 100ms);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->watched(), 1u);
  (void)(*w)->Close();
  fs::remove_all(outside);
}

}  // namespace
}  // namespace varnix::watch
