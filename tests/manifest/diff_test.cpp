#include <gtest/gtest.h>

#include "manifest/manifest.hpp"

namespace varnix::manifest {
namespace {

using Paths = std::vector<std::string>;

TEST(SameContent, Rules) {
  Entry base{"p", 420, 3, {"h1", "h2"}};
  struct Case {
    Entry other;
    bool want;
  } cases[] = {
      {{"p", 420, 3, {"h1", "h2"}}, true},
      {{"other/path", 420, 3, {"h1", "h2"}}, true},
      {{"p", 436, 3, {"h1", "h2"}}, false},
      {{"p", 420, 4, {"h1", "h2"}}, false},
      {{"p", 420, 3, {"h1"}}, false},
      {{"p", 420, 3, {"h2", "h1"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameContent(base, c.other), c.want) << c.other.Mode << " " << c.other.Size;
  Entry absent{"e", 420, 0, {}}, empty{"e", 420, 0, std::vector<std::string>{}};
  EXPECT_TRUE(SameContent(absent, empty));
}

TEST(Diff, Lists) {
  std::vector<Entry> oldE = {
      {"same", 420, 1, {"a"}}, {"mode", 420, 1, {"a"}}, {"gone", 420, 1, {"a"}},
      {"edit", 420, 1, {"a"}}, {"empty", 420, 0, {}},   {"b/gone", 420, 1, {"a"}},
  };
  std::vector<Entry> newE = {
      {"new", 420, 1, {"b"}},   {"empty", 420, 0, std::vector<std::string>{}}, {"edit", 420, 1, {"b"}},
      {"mode", 436, 1, {"a"}},  {"same", 420, 1, {"a"}},                       {"a/new", 420, 1, {"c"}},
  };
  auto d = Diff(oldE, newE);
  EXPECT_EQ(d.added, (Paths{"a/new", "new"}));
  EXPECT_EQ(d.changed, (Paths{"edit", "mode"}));
  EXPECT_EQ(d.removed, (Paths{"b/gone", "gone"}));

  auto r = Diff(newE, oldE);
  EXPECT_EQ(r.added, d.removed);
  EXPECT_EQ(r.removed, d.added);
  EXPECT_EQ(r.changed, d.changed);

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
