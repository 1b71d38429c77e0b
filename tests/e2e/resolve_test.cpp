// conflicts resolve against a real varnix-hub: which copies go, which one
// takes the file's place, and that content the share's history lacks stays.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>

#include "harness.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using varnix::testsupport::Hub;
using Tree = std::map<std::string, std::string>;

// One hub for the suite; each test, and each loop case that calls join(), gets its own device.
class ResolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = Hub::start();
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
  }
  static void TearDownTestSuite() { hub_.reset(); }

  // Every test starts with a freshly enrolled device.
  void SetUp() override { join(); }

  // A fresh device, so that a run over every mount sees only this one's.
  void join() {
    // Replacing dev_ drops the previous device, so a "conflicts resolve" with no path covers only
    // mounts made after this call.
    dev_ = std::make_unique<Device>();
    auto t = hub_->token("rae");
    ASSERT_TRUE(t);
    Outcome r = dev_->run({"join", "--", hub_->url(), *t});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Publishes files as share and mounts it in place, so that the share's
  // history holds exactly these files; then writes the unpushed ones.
  fs::path mounted(const std::string& share, const Tree& pushed, const Tree& unpushed = {}) {
    // Each share gets a directory under tmp_ named after it. Publishing before mounting puts
    // pushed in the history; files written after the mount exist only locally.
    fs::path dir = tmp_ / share;
    for (const auto& [p, data] : pushed) writeFile(dir / p, data);
    Outcome r = dev_->run({"publish", dir.string(), share});
    EXPECT_EQ(r.code, 0) << r.err;
    r = dev_->run({"mount", share, dir.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const auto& [p, data] : unpushed) writeFile(dir / p, data);
    return dir;
  }

  // Returns the id of the first entry of log --json, or "" when the log is empty.
  std::string head(const std::string& share) {
    Outcome r = dev_->run({"log", share, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto h = nlohmann::json::parse(r.out);
    return h.empty() ? std::string() : h[0]["id"].get<std::string>();
  }

  static std::unique_ptr<Hub> hub_;
  std::unique_ptr<Device> dev_;
  // A fresh temporary directory per test object; every mount directory lives below it.
  TempDir tmp_;
};

std::unique_ptr<Hub> ResolveTest::hub_;

// Every file below dir (the device's .varnix directory aside) with its content.
Tree treeOf(const fs::path& dir) {
  // Skips .varnix, everything under it and any entry that is not a regular file, so directories
  // never appear; keys are paths relative to dir with forward slashes.
  Tree out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).generic_string();
    if (rel == ".varnix" || rel.starts_with(".varnix/") || !e.is_regular_file()) continue;
    out[rel] = readFile(e.path());
  }
  return out;
}

// kOld and kNew are copies of doc/a.txt from two devices, kOther a copy of other.txt; the cases
// below expect kNew to win over kOld as the newest copy.
const std::string kOld = "doc/a.conflict-laptop-1700000000000000001.txt";
const std::string kNew = "doc/a.conflict-desk-1700000000000000002.txt";
const std::string kOther = "other.conflict-laptop-1700000000000000003.txt";
// kPhone is a third copy of doc/a.txt that appears only in unpushed trees, so it is never in the
// history.
const std::string kPhone = "doc/a.conflict-phone-1700000000000000009.txt";

// The pushed tree: two files with their conflict copies, all held by the share's history after
// mounted().
const Tree kPushed = {
    {"doc/a.txt", "mine\n"},  {kOld, "old\n"}, {kNew, "newest\n"},
    {"other.txt", "other\n"}, {kOther, "other copy\n"},
};

TEST_F(ResolveTest, KeepsOrReplacesAndNeverDropsWhatHistoryLacks) {
  struct Want {
    std::string path, copy, action;
  };
  struct Case {
    std::string name;
    Tree unpushed;                     // written after the mount, never pushed
    std::vector<std::string> args;     // after "conflicts resolve"; "@" stands for the mount
    std::vector<Want> actions;
    Tree changes;                      // of the tree after the run; "" content: the file is gone
  };
  // keepcopy's @/doc limits the run to doc, so other.txt keeps its copy; unpushedfile keeps kNew
  // because doc/a.txt has local edits the history lacks; in unpushednewestcopy a copy's path
  // selects its file, and unpushed kPhone goes into place.
  const Case cases[] = {
      {"keeplocal",
       {},
       {"--keep", "local"},
       {{"doc/a.txt", kNew, "remove"}, {"doc/a.txt", kOld, "remove"}, {"other.txt", kOther, "remove"}},
       {{kNew, ""}, {kOld, ""}, {kOther, ""}}},
      {"keepcopy",
       {},
       {"--keep=copy", "@/doc"},
       {{"doc/a.txt", kNew, "replace"}, {"doc/a.txt", kOld, "remove"}},
       {{"doc/a.txt", "newest\n"}, {kNew, ""}, {kOld, ""}}},
      {"unpushedcopy",
       {{kPhone, "unsaved\n"}},
       {"--keep", "local", "@/doc/a.txt"},
       {{"doc/a.txt", kPhone, "keep"}, {"doc/a.txt", kNew, "remove"}, {"doc/a.txt", kOld, "remove"}},
       {{kNew, ""}, {kOld, ""}}},
      {"unpushedfile",
       {{"doc/a.txt", "edited here\n"}},
       {"--keep", "copy", "@/doc/a.txt"},
       {{"doc/a.txt", kNew, "keep"}, {"doc/a.txt", kOld, "remove"}},
       {{kOld, ""}}},
      {"unpushednewestcopy",
       {{kPhone, "unsaved\n"}},
       {"--keep", "copy", "@/" + kOld},
       {{"doc/a.txt", kPhone, "replace"}, {"doc/a.txt", kNew, "remove"}, {"doc/a.txt", kOld, "remove"}},
       {{"doc/a.txt", "unsaved\n"}, {kPhone, ""}, {kNew, ""}, {kOld, ""}}},
      {"dryrun",
       {{kPhone, "unsaved\n"}},
       {"--keep", "copy", "--dry-run"},
       {{"doc/a.txt", kPhone, "replace"},
        {"doc/a.txt", kNew, "remove"},
        {"doc/a.txt", kOld, "remove"},
        {"other.txt", kOther, "replace"}},
       {}},
  };
  // Each case joins again and mounts a share of its own, res-<name>, so runs over every mount see
  // only that case's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    join();
    fs::path dir = mounted("res-" + c.name, kPushed, c.unpushed);
    ::chmod((dir / "doc/a.txt").c_str(), 0600);
    // doc/a.txt is set to 0600 first; the check at the end shows resolution keeps those bits even
    // when a copy's content replaces the file.
    Tree before = treeOf(dir);

    std::vector<std::string> args = {"conflicts", "resolve", "--json"};
    // An argument starting with "@" has it replaced by the mount directory, so "@/doc" becomes
    // <dir>/doc.
    for (const auto& a : c.args) args.push_back(a.starts_with("@") ? dir.string() + a.substr(1) : a);
    Outcome r = dev_->run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto got = nlohmann::json::parse(r.out);
    // Actions are compared by index, so the order of the JSON array is part of what is checked.
    ASSERT_EQ(got.size(), c.actions.size()) << r.out;
    for (std::size_t i = 0; i < c.actions.size(); ++i) {
      EXPECT_EQ(got[i]["share"], "res-" + c.name) << r.out;
      EXPECT_EQ(got[i]["path"], c.actions[i].path) << r.out;
      EXPECT_EQ(got[i]["copy"], c.actions[i].copy) << r.out;
      EXPECT_EQ(got[i]["action"], c.actions[i].action) << r.out;
    }

    Tree want = before;
    for (const auto& [p, data] : c.changes) {
      // An empty content in changes means the file must be gone; dryrun lists no changes, so its
      // tree must equal before.
      if (data.empty()) want.erase(p);
      else want[p] = data;
    }
    EXPECT_EQ(treeOf(dir), want);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "doc/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file keeps its permission bits";
  }
}

TEST_F(ResolveTest, PlainTextAndJSONSayWhyForEachCopy) {
  fs::path dir = mounted("res-text", kPushed, {{kPhone, "unsaved\n"}});
  // The reports cite the first 12 characters of the head snapshot id.
  std::string shortHead = head("res-text").substr(0, 12);
  Tree before = treeOf(dir);

  // With no path it covers every mount of the device, here only res-text. Totals: 2 files, 3
  // copies to remove (kNew, kOld, kOther), 1 kept (kPhone).
  Outcome r = dev_->run({"conflicts", "resolve", "--keep", "local", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  ⚠️  would keep res-text/" + kPhone + ": not in the share's history (not pushed yet)\n"
            "  🗑️  would remove res-text/" + kNew + " (snapshot " + shortHead + " holds it)\n"
            "  🗑️  would remove res-text/" + kOld + " (snapshot " + shortHead + " holds it)\n"
            "  🗑️  would remove res-text/" + kOther + " (snapshot " + shortHead + " holds it)\n"
            "dry run, nothing changed — 2 file(s): 3 copy(ies) to remove, 0 to put in place, 1 kept\n");
  EXPECT_EQ(treeOf(dir), before);

  // other.txt takes kOther's content, which uses up its only copy.
  r = dev_->run({"conflicts", "resolve", "--keep", "copy", "--json", (dir / "other.txt").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[\n"
                   "  {\n"
                   "    \"share\": \"res-text\",\n"
                   "    \"path\": \"other.txt\",\n"
                   "    \"copy\": \"" + kOther + "\",\n"
                   "    \"action\": \"replace\",\n"
                   "    \"reason\": \"newest copy; snapshot " + shortHead + " holds the file's version\"\n"
                   "  }\n"
                   "]\n");
  EXPECT_EQ(readFile(dir / "other.txt"), "other copy\n");

  // Only doc/a.txt still has copies: kNew and kOld go, and kPhone stays as not yet pushed, giving
  // 1 file, 2 removed, 1 kept.
  r = dev_->run({"conflicts", "resolve", "--keep", "local"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  ⚠️  kept res-text/" + kPhone + ": not in the share's history (not pushed yet)\n"
            "  🗑️  removed res-text/" + kNew + " (snapshot " + shortHead + " holds it)\n"
            "  🗑️  removed res-text/" + kOld + " (snapshot " + shortHead + " holds it)\n"
            "resolved 1 file(s): 2 copy(ies) removed, 0 put in place, 1 kept\n");

  // The listing itself is unchanged by the subcommand's existence.
  r = dev_->run({"conflicts"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "  💥 res-text/" + kPhone +
                       "\n1 conflict copy(ies) — review, then delete the loser(s) (or `varnix conflicts --rm`)\n");

  // other.txt has no copies left, so text and JSON both report nothing to do and exit 0.
  r = dev_->run({"conflicts", "resolve", "--keep", "local", (dir / "other.txt").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✅ no conflict copies\n");
  r = dev_->run({"conflicts", "resolve", "--keep", "local", "--json", (dir / "other.txt").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

TEST_F(ResolveTest, RefusesWhatItCannotTakeAsTyped) {
  fs::path dir = mounted("res-refuse", kPushed);
  Tree before = treeOf(dir);
  // A path under tmp_ but outside the mount directory.
  std::string outside = (tmp_ / "elsewhere").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each refusal exits 1 with nothing on stdout. One path outside any mount refuses the whole run
  // even beside a valid one, and "--keep=" with an empty value is invalid rather than missing.
  const Case cases[] = {
      {{"--keep", "local", outside}, "error: \"" + outside + "\" is not inside any mount (see: varnix status)\n"},
      {{"--keep", "local", dir.string(), outside},
       "error: \"" + outside + "\" is not inside any mount (see: varnix status)\n"},
      {{dir.string()},
       "error: --keep is required: local (keep the file, remove its copies) or copy (put the newest copy in the "
       "file's place)\n"},
      {{"--keep", "theirs"}, "error: invalid --keep \"theirs\": want local or copy\n"},
      {{"--keep="}, "error: invalid --keep \"\": want local or copy\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"conflicts", "resolve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = dev_->run(args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // None of the refused runs changed any file.
  EXPECT_EQ(treeOf(dir), before);
}

}  // namespace
}  // namespace e2e
