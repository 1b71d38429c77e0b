// Scans that list only what the watcher saw change describe the same tree
// as a full walk, whatever the change: a missed file here would be a file
// the next push leaves out of the share.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "ignore/ignore.hpp"
#include "manifest/build.hpp"
#include "manifest/manifest.hpp"
#include "manifest/statcache.hpp"
#include "watch/watch.hpp"

namespace varnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates any missing parent directories and truncates an existing file, so the same helper serves
// both new files and edits.
void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

TEST(ChangeScan, ListingWhatChangedMatchesAFullWalk) {
  // The root is named by pid and cleared first, so a leftover from an earlier run cannot change
  // the starting tree.
  fs::path root = fs::temp_directory_path() / ("change_scan_" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Builds 9 files at d0..d2/s/f0..f2, plus top.txt and one file under the ignored node_modules.
  for (int d = 0; d < 3; d++)
    for (int f = 0; f < 3; f++) put(root / ("d" + std::to_string(d)) / "s" / ("f" + std::to_string(f)), "x");
  put(root / "top.txt", "top");
  put(root / "node_modules/pkg/index.js", "ignored");
  auto matcher = ignore::Compile({"node_modules/"}).value();

  // The watcher starts before the first build so that every later step is reported as a change.
  auto w = watch::Watcher::New(root.string(), 50ms);
  ASSERT_TRUE(w) << w.error().message();
  manifest::StatCache cache;
  manifest::Scan scan;
  // This first build fills the stat cache and the scan. scan.valid must hold before any partial
  // build is compared.
  auto first = manifest::Build(root, &matcher, nullptr, {}, {}, &cache, &scan);
  ASSERT_TRUE(first);
  ASSERT_TRUE(scan.valid);

  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // The steps build on each other: each one acts on the tree the earlier steps left. For example,
  // the tree deletion removes d2 after its f2 is already gone.
  const std::vector<Step> steps = {
      {"new file in a known directory", [&] { put(root / "d0/s/new.txt", "new"); }},
      {"edit", [&] { put(root / "d1/s/f1", "edited, longer"); }},
      {"delete", [&] { fs::remove(root / "d2/s/f2"); }},
      {"new nested directories at once", [&] { put(root / "d0/a/b/c/deep.txt", "deep"); }},
      {"directory renamed", [&] { fs::rename(root / "d1", root / "d1-renamed"); }},
      {"directory tree deleted", [&] { fs::remove_all(root / "d2"); }},
      {"file moved across directories", [&] { fs::rename(root / "d0/s/f0", root / "d0/a/b/moved"); }},
      {"known directory emptied and refilled",
       [&] {
         fs::remove_all(root / "d0/s");
         put(root / "d0/s/refilled.txt", "refilled");
       }},
      {"chmod", [&] { fs::permissions(root / "top.txt", fs::perms(0600)); }},
      {"files in an ignored directory", [&] { put(root / "node_modules/pkg/more.js", "still ignored"); }},
      {"file replaced by a directory",
       [&] {
         fs::remove(root / "top.txt");
         put(root / "top.txt/inside", "inside");
       }},
  };
  // After each change, waits up to 10 s for the debounced signal and merges the reported
  // directories and trees into the scan. It then compares a cached partial build with a full walk
  // that uses no cache.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    // The signal comes once the tree has been quiet for the debounce.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!(*w)->tryNext() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    auto ch = (*w)->takeChanges();
    // all must stay false; otherwise the step would not exercise the listed-changes path at all.
    ASSERT_FALSE(ch.all);
    scan.changed.insert(ch.dirs.begin(), ch.dirs.end());
    scan.trees.insert(ch.trees.begin(), ch.trees.end());
    auto partial = manifest::Build(root, &matcher, nullptr, {}, {}, &cache, &scan);
    auto full = manifest::Build(root, &matcher, nullptr);
    ASSERT_TRUE(partial && full);
    EXPECT_EQ(partial->manifest, full->manifest);
    EXPECT_EQ(partial->blocked, full->blocked);
    // The partial build must use up the change list and must not fall back to a full scan.
    EXPECT_TRUE(scan.changed.empty() && !scan.full);
  }
  (void)(*w)->Close();
  fs::remove_all(root);
}

}  // namespace
}  // namespace varnix
