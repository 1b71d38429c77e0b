// The stat cache is an optimisation only: whatever happens to the files or
// to the cache itself, a build with it gives the manifest a build without
// it gives.
#include "manifest/build.hpp"
#include "manifest/statcache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "manifest/manifest.hpp"

namespace varnix::manifest {
namespace {

namespace fs = std::filesystem;

class StatCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("statcache_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "tree";
    fs::create_directories(root_);
    cacheFile_ = (base_ / "cfg" / "statcache" / "m").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  void write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
  }
  // Sets a file's modification time `secondsAgo` in the past (or exactly `at`).
  void setMtime(const std::string& rel, struct timespec at) {
    struct timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, 0), 0);
  }
  struct timespec mtimeOf(const std::string& rel) {
    struct stat st {};
    ::stat((root_ / rel).c_str(), &st);
    return st.st_mtim;
  }
  void age(const std::string& rel) {
    struct timespec t = mtimeOf(rel);
    t.tv_sec -= 60;
    setMtime(rel, t);
  }
  Manifest build(StatCache* cache) {
    auto r = Build(root_, nullptr, nullptr, {}, {}, cache);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->manifest : Manifest{};
  }

  fs::path base_, root_;
  std::string cacheFile_;
};

TEST_F(StatCacheTest, ManifestWithTheCacheEqualsTheManifestWithout) {
  struct Case {
    std::string name;
    std::function<void(StatCacheTest&)> change;
  };
  const std::vector<Case> cases = {
      {"same-size rewrite within one second, mtime put back",
       [](StatCacheTest& t) {
         auto before = t.mtimeOf("a.txt");
         t.write("a.txt", "AAAA");
         t.setMtime("a.txt", before);
       }},
      {"mtime set back as with touch -d",
       [](StatCacheTest& t) {
         auto before = t.mtimeOf("a.txt");
         t.write("a.txt", "aaab");
         t.setMtime("a.txt", before);
       }},
      {"file swapped by rename", [](StatCacheTest& t) { fs::rename(t.root_ / "b.txt", t.root_ / "a.txt"); }},
      {"chmod only", [](StatCacheTest& t) { fs::permissions(t.root_ / "a.txt", fs::perms(0600)); }},
      {"truncation", [](StatCacheTest& t) { fs::resize_file(t.root_ / "a.txt", 0); }},
      {"corrupt cache file",
       [](StatCacheTest& t) {
         std::fstream f(t.cacheFile_, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(20);
         f.put('\xff');
       }},
      {"cache of an unknown version", [](StatCacheTest& t) { std::ofstream(t.cacheFile_) << "VXSTAT9\n"; }},
      {"truncated cache file", [](StatCacheTest& t) { fs::resize_file(t.cacheFile_, 30); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::remove(cacheFile_);
    write("a.txt", "aaaa");
    write("b.txt", "bbbb");
    write("c.txt", "unchanged");
    // A rewrite within the same second must be caught even when it follows
    // the scan at once; the other cases start from files the cache trusts.
    if (!c.name.starts_with("same-size"))
      for (auto f : {"a.txt", "b.txt", "c.txt"}) age(f);
    {
      StatCache cache(cacheFile_);
      build(&cache);
      ASSERT_TRUE(cache.Save());
    }
    c.change(*this);
    int logged = 0;
    StatCache cache = StatCache::Load(cacheFile_, [&](std::string_view) { logged++; });
    EXPECT_EQ(build(&cache), build(nullptr));
    EXPECT_EQ(logged, c.name.find("cache") != std::string::npos ? 1 : 0);
    // And again from what this build left in the cache.
    ASSERT_TRUE(cache.Save());
    StatCache again = StatCache::Load(cacheFile_);
    EXPECT_EQ(build(&again), build(nullptr));
  }
}

// A trusted entry is used without reading the file, and survives a save:
// the proof is a planted entry whose chunks the file does not have.
TEST_F(StatCacheTest, TrustedEntriesAreUsedAndPersist) {
  write("a.txt", "real");
  write("gone.txt", "x");
  age("a.txt");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a.txt").c_str(), &st), 0);
  StatCache cache(cacheFile_);
  StatCache::File planted;
  planted.key = StatCache::Key::of(st);
  planted.hashedAtNs = planted.key.mtimeNs + 30'000'000'000;
  planted.pieces.push_back({});
  planted.pieces.back().hash.fill(0xab);
  planted.pieces.back().size = 4;
  cache.put("a.txt", planted);
  cache.endScan();
  auto m = build(&cache);
  ASSERT_EQ(m.Entries.size(), 2u);
  EXPECT_EQ(m.Entries[0].Chunks, std::vector<chunk::Digest>{planted.pieces.back().hash});
  ASSERT_TRUE(cache.Save());

  fs::remove(root_ / "gone.txt");
  StatCache loaded = StatCache::Load(cacheFile_);
  EXPECT_EQ(loaded.size(), 2u);
  m = build(&loaded);
  EXPECT_EQ(m.Entries.size(), 1u);
  EXPECT_EQ(m.Entries[0].Chunks, std::vector<chunk::Digest>{planted.pieces.back().hash});
  EXPECT_EQ(loaded.size(), 1u);  // the removed file left the cache
}

}  // namespace
}  // namespace varnix::manifest
