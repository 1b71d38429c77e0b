// The pieces the history commands share: which paths a filter takes, how
// two manifests' differences are counted, and snapshots typed by prefix.
#include <gtest/gtest.h>

#include "cli/history.hpp"

namespace varnix::cli {
namespace {

// Mode 0644 and an empty last field. Only the path and the size matter to these tests.
manifest::Entry entry(std::string path, int64_t size) { return manifest::Entry{std::move(path), 0644, size, {}}; }

TEST(History, PathFiltersTakeFilesAndWhatLiesBelowDirectories) {
  struct Case {
    std::vector<std::string> typed;
    std::string path;
    bool match;
  } cases[] = {
      {{}, "a/b", true},         {{"."}, "a/b", true},        {{"a", "./"}, "x", true},
      {{"a"}, "a", true},        {{"a/"}, "a/b/c", true},     {{"./a"}, "a.txt", false},
      {{"a"}, "ab/c", false},    {{"a/b"}, "a", false},       {{"x", "a/b"}, "a/b/c", true},
  };
  // Each case gives the typed filters, a path, and whether the filter takes that path. An empty
  // list, ".", or "./" takes everything. "a" takes "a" and what lies below it, but not "ab/c".
  // "./a" does not take "a.txt", because a filter only reaches below itself at a slash.
  for (const auto& c : cases)
    EXPECT_EQ(PathFilter(c.typed).matches(c.path), c.match) << ::testing::PrintToString(c.typed) << " " << c.path;

  // Sorted as a manifest is: a-b and a.txt lie between a and a/.
  std::vector<manifest::Entry> m{entry("a-b", 1), entry("a.txt", 1), entry("a/b", 1), entry("c", 1)};
  std::vector<manifest::Entry> none;
  // unknownIn answers the first typed path that matches nothing in any of the given manifests.
  // Here every one is found in m, even though the other manifest is empty.
  EXPECT_EQ(PathFilter({"a", "c", "a/b", "a.txt"}).unknownIn({&none, &m}), std::nullopt);
  EXPECT_EQ(PathFilter({"a", "b"}).unknownIn({&m}), "b");
  // The trailing slash is dropped from the path it reports.
  EXPECT_EQ(PathFilter({"a/"}).unknownIn({&none}), "a");
  EXPECT_EQ(PathFilter({}).unknownIn({&none}), std::nullopt);
}

TEST(History, CountsChangesWithinTheFilter) {
  std::vector<manifest::Entry> from{entry("a", 1), entry("d/x", 1), entry("d/y", 1), entry("gone", 1)};
  std::vector<manifest::Entry> to{entry("a", 2), entry("d/x", 1), entry("d/z", 1), entry("new", 1)};
  // With no filter, "a" grew from 1 to 2 (changed). "d/z" and "new" were added. "d/y" and "gone"
  // were deleted. "d/x" is unchanged. With filter "d", only "d/z" added and "d/y" deleted remain.
  auto n = countChanges(from, to, PathFilter({}));
  EXPECT_EQ(std::tuple(n.added, n.changed, n.deleted), std::tuple(2, 1, 2));
  n = countChanges(from, to, PathFilter({"d"}));
  EXPECT_EQ(std::tuple(n.added, n.changed, n.deleted), std::tuple(1, 0, 1));
}

TEST(History, ResolvesTypedSnapshotsInTheShare) {
  // b shares its first eight digits with a, so eight 'a' digits are ambiguous while nine pick a.
  const std::string a(64, 'a'), b = std::string(8, 'a') + std::string(56, 'b');
  History h{"web", a, {{a, b, "dev", 2}, {b, "", "dev", 1}}};
  // An upper-case prefix matches the lower-case id.
  EXPECT_EQ(h.resolve("AAAAAAAAA").value(), a);
  EXPECT_EQ(h.resolve("aaaaaaaa").error().message(),
            "aaaaaaaa starts 2 snapshots of share \"web\" (" + a + ", " + b + ") — give more of its digits");
  // find takes a full id and returns its entry, or nullptr.
  EXPECT_EQ(h.find(b)->created_at, 1);
  EXPECT_EQ(h.find(std::string(64, 'c')), nullptr);
}

}  // namespace
}  // namespace varnix::cli
