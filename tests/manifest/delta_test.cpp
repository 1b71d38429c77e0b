/*
 * Tests the delta between two entry lists: MakeDelta, the JSON form through EncodeDelta and
 * DecodeDelta, and ApplyDelta, which must rebuild the target from the base and refuse deltas that
 * do not fit it. Digests are made up: h(n) writes n's low four bytes little-endian and sets the
 * last byte, so distinct n give distinct digests, and run and cat build the long chunk lists of
 * files with many chunks.
 */
#include <gtest/gtest.h>

#include "manifest/delta.hpp"

namespace varnix::manifest {
namespace {

chunk::Digest h(uint32_t n) {
  chunk::Digest d{};
  for (size_t i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(n >> (8 * i));
  d[31] = 0x5a;
  return d;
}

std::vector<chunk::Digest> run(uint32_t from, uint32_t to) {
  std::vector<chunk::Digest> out;
  // run(100, 1100) yields the 1000 digests h(100) through h(1099).
  for (uint32_t i = from; i < to; ++i) out.push_back(h(i));
  return out;
}

std::vector<chunk::Digest> cat(std::vector<chunk::Digest> a, const std::vector<chunk::Digest>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Counts the ops with Count zero; in the cases below that number equals the chunks the target has
// that the base does not.
size_t ownHashes(const DeltaEntry& e) {
  size_t n = 0;
  for (const auto& op : e.Ops) n += op.Count == 0;
  return n;
}

// Each case turns `from` into `to`: the delta, through its JSON form,
// rebuilds `to` exactly, and a changed file of many chunks travels as an
// edit naming only the chunks that are new.
TEST(Delta, RebuildsTheTargetThroughItsJSONForm) {
  // One file of 1000 distinct chunks, the base of the edit cases.
  const std::vector<chunk::Digest> big = run(100, 1100);
  struct Case {
    const char* name;
    std::vector<Entry> from, to;
    size_t ownHashes;  // in the one changed large file, when there is one
  } cases[] = {
      {"nothing to something", {}, {{"a", 420, 1, {h(1)}}, {"b/<c>&", 493, 0, {}}}, 0},
      {"something to nothing", {{"a", 420, 1, {h(1)}}, {"b", 420, 0, {}}}, {}, 0},
      {"added, removed, mode and content",
       {{"a", 420, 1, {h(1)}}, {"gone", 420, 1, {h(2)}}, {"m", 420, 1, {h(3)}}, {"z", 420, 1, {h(4)}}},
       {{"a", 420, 1, {h(1)}}, {"m", 436, 1, {h(3)}}, {"new", 420, 0, {}}, {"z", 420, 1, {h(5)}}},
       0},
      {"one chunk replaced in the middle", {{"big", 420, 1000, big}},
       {{"big", 420, 1000, cat(cat(run(100, 600), {h(7)}), run(601, 1100))}}, 1},
      {"bytes inserted", {{"big", 420, 1000, big}},
       {{"big", 420, 1002, cat(cat(run(100, 400), {h(8), h(9)}), run(400, 1100))}}, 2},
      {"tail cut and head moved", {{"big", 420, 1000, big}}, {{"big", 420, 500, cat(run(900, 1100), run(100, 400))}}, 0},
      {"repeated chunks grow",
       {{"zeros", 420, 4, {h(1), h(1), h(1), h(1)}}},
       {{"zeros", 420, 6, {h(1), h(1), h(1), h(1), h(1), h(2)}}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Delta d = MakeDelta(c.from, c.to);
    // Applying the decoded delta, not the one in memory, proves the JSON form loses nothing.
    auto decoded = DecodeDelta(EncodeDelta(d));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, d);
    auto rebuilt = ApplyDelta(c.from, *decoded);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    // A manifest's ID is the hash of its marshaled bytes, so equal IDs mean the rebuilt entries
    // are identical to the target.
    EXPECT_EQ(Manifest{*rebuilt}.ID().value(), Manifest{c.to}.ID().value());
    for (const auto& e : d.Entries)
      if (e.Chunks.size() + e.Ops.size() > 8) {
        EXPECT_TRUE(e.Edit) << e.Path;
        EXPECT_EQ(ownHashes(e), c.ownHashes) << e.Path;
        EXPECT_LT(e.Ops.size(), 6u) << e.Path;
      }
  }
  // A list compared with itself yields an empty delta.
  EXPECT_EQ(MakeDelta(cases[2].to, cases[2].to), Delta{});
}

TEST(Delta, RefusesWhatDoesNotFitItsBase) {
  // The base holds only "a", with two chunks, and "c"; each case below decodes without error but
  // must not apply to it.
  const std::vector<Entry> base = {{"a", 420, 2, {h(1), h(2)}}, {"c", 420, 1, {h(3)}}};
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"removes a path the base lacks", R"({"Removed":["b"],"Entries":[]})"},
      {"removes a path past the base's last", R"({"Removed":["d"],"Entries":[]})"},
      {"edits a path the base lacks", R"({"Removed":[],"Entries":[{"Path":"b","Mode":420,"Size":1,"Edit":[[0,1]]}]})"},
      {"keeps a run beyond the base's list",
       R"({"Removed":[],"Entries":[{"Path":"a","Mode":420,"Size":1,"Edit":[[1,2]]}]})"},
      {"removes and writes one path",
       R"({"Removed":["a"],"Entries":[{"Path":"a","Mode":420,"Size":0,"Chunks":null}]})"},
      {"entries out of order",
       R"({"Removed":[],"Entries":[{"Path":"z","Mode":420,"Size":0,"Chunks":null},{"Path":"b","Mode":420,"Size":0,"Chunks":null}]})"},
  };
  for (const auto& c : cases) {
    auto d = DecodeDelta(c.json);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_FALSE(ApplyDelta(base, *d)) << c.name;
  }
  // These fail already at decoding: a top-level array, an entry without a path, an edit run of
  // count zero, a chunk that is not hex, a removed path that is not a string and truncated JSON.
  for (const char* bad : {"[]", R"({"Entries":[{"Mode":420}]})", R"({"Entries":[{"Path":"a","Edit":[[0,0]]}]})",
                          R"({"Entries":[{"Path":"a","Chunks":["nothex"]}]})", R"({"Removed":[1]})", "{"})
    EXPECT_FALSE(DecodeDelta(bad)) << bad;
}

}  // namespace
}  // namespace varnix::manifest
