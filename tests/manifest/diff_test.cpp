/*
 * Tests SameContent, which compares two entries by mode, size and chunk list in order while
 * ignoring the path, and Diff, which sorts the paths one entry list adds, changes and removes
 * relative to another.
 */
#include <gtest/gtest.h>

#include "manifest/manifest.hpp"

namespace varnix::manifest {
namespace {

using Paths = std::vector<std::string>;

// Distinct digests: only equality matters here.
chunk::Digest h(uint8_t b) {
  chunk::Digest d{};
  d.fill(b);
  return d;
}

TEST(SameContent, Rules) {
  Entry base{"p", 420, 3, {h(1), h(2)}};
  struct Case {
    Entry other;
    bool want;
  } cases[] = {
      {{"p", 420, 3, {h(1), h(2)}}, true},
      {{"other/path", 420, 3, {h(1), h(2)}}, true},
      {{"p", 436, 3, {h(1), h(2)}}, false},
      {{"p", 420, 4, {h(1), h(2)}}, false},
      {{"p", 420, 3, {h(1)}}, false},
      {{"p", 420, 3, {h(2), h(1)}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameContent(base, c.other), c.want) << c.other.Mode << " " << c.other.Size;
  // A chunk list given as {} and one given as an explicit empty vector count as the same content.
  Entry absent{"e", 420, 0, {}}, empty{"e", 420, 0, std::vector<chunk::Digest>{}};
  EXPECT_TRUE(SameContent(absent, empty));
}

TEST(Diff, Lists) {
  // Neither list is sorted; "same" and "empty" are unchanged, "mode" differs only in mode and
  // "edit" only in its chunk.
  std::vector<Entry> oldE = {
      {"same", 420, 1, {h(0xa)}}, {"mode", 420, 1, {h(0xa)}}, {"gone", 420, 1, {h(0xa)}},
      {"edit", 420, 1, {h(0xa)}}, {"empty", 420, 0, {}},   {"b/gone", 420, 1, {h(0xa)}},
  };
  std::vector<Entry> newE = {
      {"new", 420, 1, {h(0xb)}},   {"empty", 420, 0, std::vector<chunk::Digest>{}}, {"edit", 420, 1, {h(0xb)}},
      {"mode", 436, 1, {h(0xa)}},  {"same", 420, 1, {h(0xa)}},                       {"a/new", 420, 1, {h(0xc)}},
  };
  auto d = Diff(oldE, newE);
  EXPECT_EQ(d.added, (Paths{"a/new", "new"}));
  EXPECT_EQ(d.changed, (Paths{"edit", "mode"}));
  EXPECT_EQ(d.removed, (Paths{"b/gone", "gone"}));

  // Swapping the arguments swaps added and removed and leaves changed as it was.
  auto r = Diff(newE, oldE);
  EXPECT_EQ(r.added, d.removed);
  EXPECT_EQ(r.removed, d.added);
  EXPECT_EQ(r.changed, d.changed);

  // Reversing both inputs leaves every output the same, so Diff does not depend on input order.
  std::reverse(oldE.begin(), oldE.end());
  std::reverse(newE.begin(), newE.end());
  auto again = Diff(oldE, newE);
  EXPECT_EQ(again.added, d.added);
  EXPECT_EQ(again.changed, d.changed);
  EXPECT_EQ(again.removed, d.removed);
}

TEST(Diff, EmptyLists) {
  auto d = Diff({}, {});
  EXPECT_TRUE(d.added.empty() && d.changed.empty() && d.removed.empty());
}

}  // namespace
}  // namespace varnix::manifest
