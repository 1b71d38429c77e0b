// diff, show and log --stat/--path against a real varnix-hub: a history of
// three snapshots (publish, then an edit that adds, changes and deletes,
// then one more file), read with and without the hub's manifest deltas.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <regex>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using varnix::testsupport::Hub;

// One hub, one joined device and the ids of the three snapshots it published, built once per mode.
struct Histories {
  std::unique_ptr<Hub> hub;
  std::unique_ptr<Device> dev;
  std::string s1, s2, s3;  // oldest first
};

class HistoryTest : public ::testing::TestWithParam<bool> {
 protected:
  // One hub per mode, shared by the tests of that mode.
  static Histories& fixture() {
    // Index 1 holds the delta mode and index 0 the whole-manifest mode; a filled hub means the
    // history is already built.
    static Histories with[2];
    Histories& h = with[GetParam() ? 1 : 0];
    if (h.hub) return h;
    // The variable is set only while Hub::start runs, so only the whole-manifest hub is started
    // while it is set.
    if (!GetParam()) setenv("VARNIX_HUB_NO_DELTAS", "1", 1);
    varnix::testsupport::HubOptions o;
    o.metrics = true;
    auto hub = Hub::start(o);
    unsetenv("VARNIX_HUB_NO_DELTAS");
    EXPECT_TRUE(hub) << hub.error().message();
    // On failure hub stays null and s1 empty, so SetUp fails this test and the next call tries
    // again.
    if (!hub) return h;
    h.hub = std::move(*hub);
    h.dev = std::make_unique<Device>();
    auto t = h.hub->token("hana");
    EXPECT_TRUE(t);
    EXPECT_EQ(h.dev->run({"join", "--", h.hub->url(), *t}).code, 0);

    // The static directory outlives every call, and each mode writes its own subdirectory of it.
    static TempDir tmp;
    fs::path dir = tmp / (GetParam() ? "deltas" : "whole");
    // Snapshot 1 holds a.txt (4 bytes), keep.txt and docs/old.md (4 bytes); snapshot 2 changes
    // a.txt to 8 bytes, adds docs/new.md and deletes docs/old.md; snapshot 3 only adds b.txt.
    writeFile(dir / "a.txt", "one\n");
    writeFile(dir / "keep.txt", "keep\n");
    writeFile(dir / "docs/old.md", "old\n");
    expectOK(h, {"publish", dir.string(), "web"});
    expectOK(h, {"mount", "web", dir.string()});
    writeFile(dir / "a.txt", "one two\n");
    writeFile(dir / "docs/new.md", "new\n");
    fs::remove(dir / "docs/old.md");
    expectOK(h, {"mount", "web", dir.string()});
    writeFile(dir / "b.txt", "b\n");
    expectOK(h, {"mount", "web", dir.string()});

    auto log = nlohmann::json::parse(expectOK(h, {"log", "web", "--json"}));
    // Exactly three entries are expected, so the mount right after publish, with nothing changed,
    // must add no snapshot.
    EXPECT_EQ(log.size(), 3u) << log.dump();
    if (log.size() == 3) {
      // The log lists newest first, so its first entry is s3.
      h.s3 = log[0]["id"];
      h.s2 = log[1]["id"];
      h.s1 = log[2]["id"];
    }
    return h;
  }

  static std::string expectOK(const Histories& h, const std::vector<std::string>& args) {
    Outcome r = h.dev->run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  // Every test stops here when the fixture could not record the history.
  void SetUp() override { ASSERT_FALSE(fixture().s1.empty()); }
};

// "@1" to "@3" in an argument stand for the snapshots' ids, "#1" to "#3"
// for their short form (12 digits).
std::string expand(const Histories& h, std::string s) {
  // Every occurrence is replaced: "@1 #2" becomes the full id of s1 and the first 12 characters of
  // s2.
  const std::string* ids[] = {&h.s1, &h.s2, &h.s3};
  for (int i = 0; i < 3; ++i) {
    for (auto [mark, with] : {std::pair{"@", *ids[i]}, std::pair{"#", ids[i]->substr(0, 12)}}) {
      std::string m = mark + std::to_string(i + 1);
      for (auto at = s.find(m); at != std::string::npos; at = s.find(m)) s.replace(at, m.size(), with);
    }
  }
  return s;
}

TEST_P(HistoryTest, CommandsPrintWhatChanged) {
  const Histories& h = fixture();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Without ids diff is expected to compare the newest snapshot with its parent, and with one id
  // to compare that id with the newest. For --stat from @1 to @2, a.txt goes 4 -> 8, docs/old.md
  // goes and docs/new.md comes, so 8 -> 12 bytes in all, with unchanged keep.txt left out.
  const Case cases[] = {
      {{"diff", "web"}, "A\tb.txt\n"},
      {{"diff", "web", "@1", "@2"}, "M\ta.txt\nA\tdocs/new.md\nD\tdocs/old.md\n"},
      {{"diff", "web", "#2", "#1"}, "M\ta.txt\nD\tdocs/new.md\nA\tdocs/old.md\n"},
      {{"diff", "web", "#1"}, "M\ta.txt\nA\tb.txt\nA\tdocs/new.md\nD\tdocs/old.md\n"},
      {{"diff", "web", "#1", "#3", "docs/", "b.txt"}, "A\tb.txt\nA\tdocs/new.md\nD\tdocs/old.md\n"},
      {{"diff", "web", "@3", "@3"}, ""},
      {{"diff", "web", "--stat", "@1", "@2"},
       "M  4 -> 8  a.txt\n"
       "A  - -> 4  docs/new.md\n"
       "D  4 -> -  docs/old.md\n"
       "3 files: 1 added, 1 changed, 1 deleted (8 -> 12 bytes)\n"},
      {{"show", "web", "#1", "a.txt"}, "one\n"},
      {{"show", "web", "@2", "./a.txt"}, "one two\n"},
      {{"show", "web", "#3", "docs/new.md"}, "new\n"},
      {{"log", "web", "--stat"},
       "@3  .*\n    1 added, 0 changed, 0 deleted\n"
       "@2  .*\n    1 added, 1 changed, 1 deleted\n"
       "@1  .*\n    3 added, 0 changed, 0 deleted\n"},
      {{"log", "web", "--path", "docs"}, "@2  .*\n@1  .*\n"},
      {{"log", "web", "--path=b.txt", "--stat"}, "@3  .*\n    1 added, 0 changed, 0 deleted\n"},
      {{"log", "web", "--stat", "--limit", "1"}, "@3  .*\n    1 added, 0 changed, 0 deleted\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(h, a));
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string want = expand(h, c.out);
    std::string got = expectOK(h, args);
    // Log lines carry more after the id than the test fixes, so log cases compare as whole
    // regexes, with ".*" covering each header's tail.
    if (args[0] == "log")
      EXPECT_TRUE(std::regex_match(got, std::regex(want))) << got;
    else
      EXPECT_EQ(got, want);
  }
}

TEST_P(HistoryTest, JSONCarriesTheSameAnswers) {
  const Histories& h = fixture();
  auto diff = nlohmann::json::parse(expectOK(h, {"diff", "web", h.s1, h.s2, "--json"}));
  EXPECT_EQ(diff["from"], h.s1);
  EXPECT_EQ(diff["to"], h.s2);
  // Changes are in path order, with a null size on the side where a file is absent.
  EXPECT_EQ(diff["changes"], nlohmann::json::parse(R"([
    {"status":"M","path":"a.txt","old_size":4,"new_size":8},
    {"status":"A","path":"docs/new.md","old_size":null,"new_size":4},
    {"status":"D","path":"docs/old.md","old_size":4,"new_size":null}])"));
  EXPECT_EQ(diff["added"], 1);
  EXPECT_EQ(diff["old_bytes"], 8);
  EXPECT_EQ(diff["new_bytes"], 12);

  auto log = nlohmann::json::parse(expectOK(h, {"log", "web", "--stat", "--path", "a.txt", "--json"}));
  // Only s2 and s1 touch a.txt, so --path keeps two entries, newest first.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["id"], h.s2);
  EXPECT_EQ(log[0]["parent"], h.s1);
  EXPECT_EQ(log[0]["changed"], 1);
  EXPECT_EQ(log[1]["id"], h.s1);
  EXPECT_EQ(log[1]["added"], 1);
  // Without the new flags the records keep their four members.
  EXPECT_EQ(nlohmann::json::parse(expectOK(h, {"log", "web", "--json"}))[0].size(), 4u);

  auto show = nlohmann::json::parse(expectOK(h, {"show", "web", h.s1, "a.txt", "--json"}));
  EXPECT_EQ(show["path"], "a.txt");
  EXPECT_EQ(show["size"], 4);
  EXPECT_TRUE(show["mode"].is_number());
  EXPECT_EQ(show["chunks"].size(), 1u);
}

TEST_P(HistoryTest, RefusalsNameWhatIsWrong) {
  const Histories& h = fixture();
  const std::string zeros(64, '0');
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"show", "web", "@1", "docs/new.md"}, "path \"docs/new.md\" not in snapshot @1"},
      {{"show", "web", "@1", "docs"}, "path \"docs\" is a directory in snapshot @1"},
      {{"show", "web", zeros, "a.txt"}, "no snapshot of share \"web\" starts with " + zeros + " — see: varnix log web"},
      {{"show", "web", "HEAD", "a.txt"},
       "\"HEAD\" is not a snapshot of share \"web\": give a snapshot id from varnix log web, or its first 8 or more "
       "hex digits"},
      {{"diff", "web", "#1", "00000000"}, "no snapshot of share \"web\" starts with 00000000 — see: varnix log web"},
      {{"diff", "web", "#1", "#2", "nope"}, "path \"nope\" is in neither snapshot #1 nor #2 of share \"web\""},
      {{"diff"}, "requires at least 1 arg(s), only received 0"},
      {{"show", "web", "#1"}, "accepts 3 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(h, a));
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = h.dev->run(args);
    // Each refusal is expected to exit 1 with nothing on stdout and exactly one "error: " line on
    // stderr, ids in the message expanded like the arguments.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + expand(h, c.err) + "\n");
  }
}

// Walking back through history fetches one manifest whole and every
// older one as a delta from the one held, when the hub offers deltas.
TEST_P(HistoryTest, LogStatFetchesEachManifestOnce) {
  const Histories& h = fixture();
  // Counts are taken just before and after one command, so requests from earlier tests sharing the
  // hub cancel out.
  auto count = [&] { return varnix::testsupport::metricByEndpoint(*h.hub); };
  auto before = count();
  expectOK(h, {"log", "web", "--stat"});
  auto after = count();
  // Three manifests are read either way: with deltas one whole and two deltas, without them three
  // whole ones.
  long whole = after["/v1/blob"] - before["/v1/blob"], deltas = after["/v1/delta"] - before["/v1/delta"];
  if (GetParam()) {
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(deltas, 2);
  } else {
    EXPECT_EQ(whole, 3);
    EXPECT_EQ(deltas, 0);
  }
}

// The parameter picks the mode: true means deltas, and the names label each test by it.
INSTANTIATE_TEST_SUITE_P(Hub, HistoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Deltas" : "WholeManifests"; });

}  // namespace
}  // namespace e2e
