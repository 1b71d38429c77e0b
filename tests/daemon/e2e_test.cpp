// Two devices, two daemons, one hub on loopback: edits on both sides of the
// same files at the same moment converge without losing either side.
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proc.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnix::testsupport::eventually;
using varnix::testsupport::Output;
using varnix::testsupport::Proc;

namespace varnix {
namespace {

std::map<std::string, std::string> snapshotTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Lexically: a daemon may replace or move the file at any moment.
    auto rel = it->path().lexically_relative(root).generic_string();
    if (rel.starts_with(".varnix")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = testsupport::slurp(it->path());
  }
  return out;
}

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::HubOptions opts;
    opts.metrics = true;  // tests count the hub's requests
    auto h = testsupport::Hub::start(opts);
    ASSERT_TRUE(h) << h.error().message();
    hub = std::move(*h);
    fs::create_directories(tmp / "logs");
  }

  std::vector<std::string> env(const std::string& dev) { return testsupport::envWith((tmp / dev).string()); }
  Output varnix(const std::string& dev, const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return testsupport::run(testsupport::varnixBinary(), args, env(dev), tmp / "logs", cwd.string());
  }
  // git as the device's user runs it: an author of its own, no configuration
  // from this machine, a merge that does not ask for a message.
  Output git(const std::string& dev, const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto e = env(dev);
    for (std::string v : {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "GIT_MERGE_AUTOEDIT=no"})
      e.push_back(v);
    for (std::string v : {"GIT_AUTHOR_NAME=", "GIT_COMMITTER_NAME="}) e.push_back(v + dev);
    for (std::string v : {"GIT_AUTHOR_EMAIL=", "GIT_COMMITTER_EMAIL="}) e.push_back(v + dev + "@example.org");
    return testsupport::run("/usr/bin/env", args, e, tmp / "logs", cwd.string());
  }
  void join(const std::string& dev) {
    auto token = hub->token("alice");  // two devices of one user
    ASSERT_TRUE(token) << token.error().message();
    auto o = varnix(dev, {"join", hub->url(), *token});
    ASSERT_EQ(o.code, 0) << o.err;
  }
  std::unique_ptr<Proc> start(const std::string& dev) {
    auto p = std::make_unique<Proc>(testsupport::varnixBinary(), std::vector<std::string>{"start"}, env(dev),
                                    tmp / "logs", dev + "-daemon");
    EXPECT_TRUE(eventually([&] { return fs::exists(tmp / dev / "varnix" / "control.sock"); }, 30s)) << p->err();
    return p;
  }
  // The share's newest snapshot id as dev sees it ("" before the first).
  std::string head(const std::string& dev, const std::string& share) {
    auto j = nlohmann::json::parse(varnix(dev, {"log", share, "--json", "--limit", "1"}).out, nullptr, false);
    return j.is_array() && !j.empty() ? j[0]["id"].get<std::string>() : "";
  }
  bool synced(const std::string& dev) {
    auto o = varnix(dev, {"status", "--json"});
    if (o.code != 0) return false;
    auto j = nlohmann::json::parse(o.out, nullptr, false);
    if (!j.is_object() || !j["live"].get<bool>() || j["mounts"].empty()) return false;
    for (auto& m : j["mounts"])
      if (!m.contains("last_sync_unix")) return false;
    return true;
  }

  // Device a publishes a (hello.txt holding "v1\n") as "web" and mounts it
  // two-way; device b mounts it read-only at b; both daemons run and have
  // synced once. `settings` is both devices' config.toml.
  std::pair<std::unique_ptr<Proc>, std::unique_ptr<Proc>> publishToReader(const fs::path& a, const fs::path& b,
                                                                          const std::string& settings = "") {
    fs::create_directories(a);
    std::ofstream(a / "hello.txt") << "v1\n";
    join("a");
    join("b");
    if (!settings.empty())
      for (auto dev : {"a", "b"}) std::ofstream(tmp / dev / "varnix" / "config.toml") << settings;
    EXPECT_EQ(varnix("a", {"publish", a.string(), "web"}).code, 0);
    EXPECT_EQ(varnix("a", {"mount", "web", a.string()}).code, 0);
    EXPECT_EQ(varnix("b", {"mount", "web", b.string(), "--ro"}).code, 0);
    auto da = start("a");
    auto db = start("b");
    EXPECT_TRUE(eventually([&] { return synced("a") && synced("b"); }, 60s));
    return {std::move(da), std::move(db)};
  }

  testsupport::TempDir tmp{"varnix-e2e-daemon"};
  std::unique_ptr<testsupport::Hub> hub;
};

TEST_F(TwoDevices, ConcurrentEditsConvergeWithConflictCopies) {
  fs::path a = tmp / "a-proj", b = tmp / "b-proj";
  fs::create_directories(a / "src");
  for (int i = 0; i < 4; i++) std::ofstream(a / "src" / ("f" + std::to_string(i) + ".txt")) << "base " << i << "\n";
  join("a");
  join("b");
  ASSERT_EQ(varnix("a", {"publish", a.string(), "team"}).code, 0);
  ASSERT_EQ(varnix("a", {"mount", "team", a.string()}).code, 0);
  auto m = varnix("b", {"mount", "team", b.string()});
  ASSERT_EQ(m.code, 0) << m.err;
  ASSERT_EQ(snapshotTree(a), snapshotTree(b));

  auto da = start("a");
  auto db = start("b");
  ASSERT_TRUE(eventually([&] { return synced("a") && synced("b"); }, 60s));

  // Both sides write the same files at once, plus one file of their own.
  for (int i = 0; i < 4; i++) {
    std::string name = "f" + std::to_string(i) + ".txt";
    std::ofstream(a / "src" / name) << "from A " << i << "\n";
    std::ofstream(b / "src" / name) << "from B " << i << "\n";
  }
  std::ofstream(a / "only-a.txt") << "A alone\n";
  std::ofstream(b / "only-b.txt") << "B alone\n";

  // Converged: both trees equal and staying equal for a while.
  auto converged = [&] {
    auto ta = snapshotTree(a);
    if (ta != snapshotTree(b)) return false;
    std::this_thread::sleep_for(1500ms);
    return ta == snapshotTree(a) && ta == snapshotTree(b);
  };
  ASSERT_TRUE(eventually(converged, 90s));

  auto tree = snapshotTree(a);
  std::multiset<std::string> contents;
  int copies = 0;
  for (auto& [path, body] : tree) {
    contents.insert(body);
    if (path.find(".conflict-") != std::string::npos) copies++;
  }
  for (int i = 0; i < 4; i++) {
    EXPECT_TRUE(contents.count("from A " + std::to_string(i) + "\n")) << "lost A's edit of f" << i;
    EXPECT_TRUE(contents.count("from B " + std::to_string(i) + "\n")) << "lost B's edit of f" << i;
  }
  EXPECT_GT(copies, 0);
  EXPECT_EQ(tree["only-a.txt"], "A alone\n");
  EXPECT_EQ(tree["only-b.txt"], "B alone\n");

  // The conflicts command lists the copies on either device.
  auto c = varnix("b", {"conflicts", "--json"});
  EXPECT_EQ(nlohmann::json::parse(c.out).size(), static_cast<size_t>(copies));

  da->signal(SIGTERM);
  db->signal(SIGTERM);
  Output ea, eb;
  ASSERT_TRUE(da->wait(30s, &ea));
  ASSERT_TRUE(db->wait(30s, &eb));
  EXPECT_EQ(ea.code, 0);
  EXPECT_EQ(eb.code, 0);
}

TEST_F(TwoDevices, EditArrivesThroughTheEventStream) {
  fs::path a = tmp / "a-proj", b = tmp / "b-proj";
  auto [da, db] = publishToReader(a, b);
  std::ofstream(a / ".env") << "TOKEN=1\n";
  std::ofstream(a / "hello.txt") << "v2\n";
  ASSERT_TRUE(eventually([&] { return testsupport::slurp(b / "hello.txt") == "v2\n"; }, 30s));
  std::ofstream(a / "second.txt") << "another sync\n";
  ASSERT_TRUE(eventually([&] { return fs::exists(b / "second.txt"); }, 30s));
  // The sender logs its pushes, and a secret kept out once, not on every sync.
  EXPECT_NE(da->err().find("📤 web: pushed "), std::string::npos) << da->err();
  std::string blocked = "🔐 web: .env blocked from upload (it looks like a secret)";
  auto at = da->err().find(blocked);
  EXPECT_NE(at, std::string::npos) << da->err();
  EXPECT_EQ(da->err().find(blocked, at + 1), std::string::npos) << da->err();
  EXPECT_FALSE(fs::exists(b / ".env"));
  // A read-only mount never pushes: its local edit stays local.
  std::ofstream(b / "local-only.txt") << "mine\n";
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(a / "local-only.txt"));
  auto log = da->err() + db->err();
  EXPECT_NE(db->err().find("📥 web: 1 written, 0 deleted, 0 conflicts, 0 skipped"), std::string::npos) << log;
  // Each daemon writes its stat cache once its mount is quiet, not only when it stops.
  for (const char* dev : {"a", "b"}) {
    fs::path cache = tmp / dev / "varnix" / "statcache";
    EXPECT_TRUE(eventually([&] { std::error_code ec; return !fs::is_empty(cache, ec) && !ec; }, 10s)) << dev;
  }
}

// Each mount keeps its base's manifest on disk: a daemon started again,
// and a mount command run again, ask the hub only for what changed since,
// and a damaged file costs only the whole manifest.
TEST_F(TwoDevices, BaseManifestOnDiskLetsARestartPullByDelta) {
  fs::path a = tmp / "a-proj", b = tmp / "b-proj";
  auto [da, db] = publishToReader(a, b);
  const fs::path kept = tmp / "b" / "varnix" / "manifests";
  ASSERT_TRUE(eventually([&] { std::error_code ec; return !fs::is_empty(kept, ec) && !ec; }, 10s));
  auto requests = [&](const char* endpoint) { return testsupport::metricByEndpoint(*hub)[endpoint]; };

  struct Case {
    const char* name;
    bool damage;
    bool byDaemon;  // else by `varnix mount` again
  } cases[] = {{"daemon restarted", false, true}, {"mount run again", false, false}, {"damaged file", true, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->signal(SIGTERM);
    Output out;
    ASSERT_TRUE(db->wait(30s, &out));
    std::string text = "v" + std::to_string(++n + 2) + "\n";
    std::ofstream(a / "hello.txt") << text;
    // a's daemon pushes each edit once.
    ASSERT_TRUE(eventually([&] {
      std::string log = da->err();
      long pushes = 0;
      for (auto at = log.find("📤 web: pushed "); at != std::string::npos; at = log.find("📤 web: pushed ", at + 1))
        ++pushes;
      return pushes >= n;
    }, 30s)) << da->err();
    if (c.damage)
      for (const auto& f : fs::directory_iterator(kept)) std::ofstream(f.path(), std::ios::app) << "x";
    // The new chunk comes alone or in a batch, as the hub offers.
    auto downloads = [&] { return requests("/v1/blob") + requests("/v1/blobs/get"); };
    const long deltasBefore = requests("/v1/delta"), blobsBefore = downloads();
    if (!c.byDaemon) ASSERT_EQ(varnix("b", {"mount", "web", b.string(), "--ro"}).code, 0);
    db = start("b");
    ASSERT_TRUE(eventually([&] { return testsupport::slurp(b / "hello.txt") == text; }, 30s)) << db->err();
    // What changed comes as a delta, and the one new chunk in one request;
    // a damaged file is no base, which then comes whole.
    EXPECT_EQ(requests("/v1/delta") - deltasBefore, 1);
    EXPECT_EQ(downloads() - blobsBefore, c.damage ? 2 : 1);
  }
}

// With its daemon running (as it does from login on), a device mounts a
// second share of a few thousand files, restores it and unmounts it: the
// commands and the daemon never sync the mount at once, so no conflict copy
// appears anywhere and every mount keeps its own base.
TEST_F(TwoDevices, CommandsBesideARunningDaemon) {
  fs::path a = tmp / "a-proj", b = tmp / "b-proj", big = tmp / "a-big", bigB = tmp / "b-big";
  auto [da, db] = publishToReader(a, b);
  const int files = 3000;
  for (int i = 0; i < files; i++) {
    fs::path p = big / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "file " << i << "\n";
  }
  ASSERT_EQ(varnix("a", {"publish", big.string(), "big"}).code, 0);
  auto o = varnix("b", {"mount", "big", bigB.string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "🔗 mounted \"big\" -> " + bigB.string() + " [rw]\n📥 " + std::to_string(files) +
                       " files, 0 conflicts\n▶️  run 'varnix start' to keep it live-synced\n");
  auto state = [&] {
    auto st = nlohmann::json::parse(testsupport::slurp(tmp / "b" / "varnix" / "state.json"));
    return std::pair<std::string, std::string>{st.value(std::string("web") + '\0' + '\0' + b.string(), ""),
                                               st.value(std::string("big") + '\0' + '\0' + bigB.string(), "")};
  };
  ASSERT_TRUE(eventually([&] { return db->err().find("🔗 big -> ") != std::string::npos; }, 10s));
  ASSERT_TRUE(eventually([&] { return synced("b"); }, 30s));
  std::this_thread::sleep_for(2s);  // room for a stray push to show
  auto [webBase, bigBase] = state();
  EXPECT_FALSE(webBase.empty());
  EXPECT_FALSE(bigBase.empty());
  EXPECT_EQ(snapshotTree(bigB), snapshotTree(big));
  EXPECT_EQ(db->err().find("conflict"), std::string::npos) << db->err();
  EXPECT_EQ(db->err().find("📤 big: pushed"), std::string::npos) << db->err();

  // An edit the daemon pushes, then a restore of the snapshot before it,
  // both while the daemon runs.
  std::ofstream(bigB / "d0" / "f0.txt") << "edited\n";
  ASSERT_TRUE(eventually([&] { return state().second != bigBase; }, 30s)) << db->err();
  o = varnix("b", {"restore", "big", bigBase.substr(0, 12)});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(testsupport::slurp(bigB / "d0" / "f0.txt"), "file 0\n");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(snapshotTree(bigB), snapshotTree(big));
  EXPECT_EQ(db->err().find("conflict"), std::string::npos) << db->err();

  o = varnix("b", {"unmount", "big"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_TRUE(eventually([&] { return db->err().find("⏏️  big -> ") != std::string::npos; }, 10s));
  std::ofstream(bigB / "d1" / "f1.txt") << "after the unmount\n";
  std::this_thread::sleep_for(2s);
  auto [webAfter, bigAfter] = state();
  EXPECT_EQ(webAfter, webBase);
  EXPECT_EQ(bigAfter, "");
  EXPECT_EQ(db->err().find("📤 big: pushed"), db->err().rfind("📤 big: pushed")) << "one push, the edit's";
}

// While the hub is down, an edit on one device waits and is retried; the
// other device's event stream is down too, so it learns of the new head only
// by the sync it runs as its stream comes back (rescans are an hour apart).
TEST_F(TwoDevices, EditMadeWhileTheHubIsDownArrivesAfterItReturns) {
  fs::path a = tmp / "a-proj", b = tmp / "b-proj";
  auto [da, db] = publishToReader(a, b, "[sync]\nrescan_seconds = 3600\n");

  ASSERT_TRUE(hub->stop());
  std::ofstream(a / "hello.txt") << "v2\n";
  std::this_thread::sleep_for(3s);  // a's sync fails, b's stream backs off
  ASSERT_TRUE(hub->restart());
  EXPECT_TRUE(eventually([&] { return testsupport::slurp(b / "hello.txt") == "v2\n"; }, 30s))
      << da->err() << db->err();
}

// Standard output of a command that must succeed.
std::string must(const Output& o) {
  EXPECT_EQ(o.code, 0) << o.err;
  return o.out;
}

// The README's code project on two machines, step by step with real git:
// varnix carries the working tree, git the history, and each machine keeps
// its own .git. Machine A shares its clone; machine B starts from nothing;
// commits go both ways and git never rewrites a file.
TEST_F(TwoDevices, CodeProjectWithGitOnTwoMachines) {
  fs::path origin = tmp / "origin.git", seed = tmp / "seed", a = tmp / "a-proj", b = tmp / "b-proj";
  // A repository both machines reach, and machine A's clone of it.
  must(git("a", tmp.path(), {"init", "-q", "--bare", "-b", "main", origin.string()}));
  fs::create_directories(seed / "src");
  std::ofstream(seed / "src" / "main.c") << "int main() { return 0; }\n";
  std::ofstream(seed / "README.md") << "# project\n";
  must(git("a", tmp.path(), {"init", "-q", "-b", "main", seed.string()}));
  must(git("a", seed, {"add", "-A"}));
  must(git("a", seed, {"commit", "-q", "-m", "first"}));
  must(git("a", seed, {"push", "-q", origin.string(), "main"}));
  must(git("a", tmp.path(), {"clone", "-q", origin.string(), a.string()}));
  join("a");
  join("b");

  // Machine A: .git stays out for every machine; then publish and mount.
  EXPECT_EQ(must(varnix("a", {"ignore", ".git"}, a)), "🙈 added \".git\" to ./.varnixignore (applies on next sync)\n");
  must(git("a", a, {"add", ".varnixignore"}));
  must(git("a", a, {"commit", "-q", "-m", "varnix: keep .git local"}));
  must(git("a", a, {"push", "-q"}));
  must(varnix("a", {"publish", a.string(), "project"}));
  must(varnix("a", {"mount", "project", a.string()}));
  auto da = start("a");
  ASSERT_TRUE(eventually([&] { return synced("a"); }, 60s));
  // Work in progress on A, not committed, is in the share when B arrives.
  std::string before = head("a", "project");
  std::ofstream(a / "src" / "main.c") << "int main() { return 1; }\n";
  ASSERT_TRUE(eventually([&] { return head("a", "project") != before; }, 30s));

  // Machine B: the files from varnix into a new folder, then a clone's .git
  // moved in; git's index from its last commit, the files untouched.
  must(varnix("b", {"mount", "project", b.string()}));
  EXPECT_FALSE(fs::exists(b / ".git"));
  must(git("b", tmp.path(), {"clone", "-q", "--no-checkout", origin.string(), (tmp / "b-proj-git").string()}));
  must(testsupport::run("/usr/bin/env", {"mv", (tmp / "b-proj-git" / ".git").string(), b.string() + "/"}, env("b"),
                        tmp / "logs"));
  must(testsupport::run("/usr/bin/env", {"rmdir", (tmp / "b-proj-git").string()}, env("b"), tmp / "logs"));
  must(git("b", b, {"reset", "-q"}));
  EXPECT_EQ(must(git("b", b, {"status", "--porcelain"})), " M src/main.c\n");  // A's work in progress
  EXPECT_EQ(testsupport::slurp(b / "src" / "main.c"), "int main() { return 1; }\n");
  auto db = start("b");

  // Every day, A to B: varnix has brought the files, so git pull refuses;
  // fetch and reset move B's branch without touching them.
  std::ofstream(a / "src" / "util.c") << "int util;\n";
  must(git("a", a, {"add", "-A"}));
  must(git("a", a, {"commit", "-q", "-m", "util"}));
  must(git("a", a, {"push", "-q"}));
  ASSERT_TRUE(eventually([&] { return testsupport::slurp(b / "src" / "util.c") == "int util;\n"; }, 30s));
  auto pull = git("b", b, {"pull", "--ff-only"});
  EXPECT_NE(pull.code, 0);
  EXPECT_NE(pull.err.find("would be overwritten"), std::string::npos) << pull.err;
  must(git("b", b, {"fetch", "-q"}));
  must(git("b", b, {"reset", "-q", "@{u}"}));
  EXPECT_EQ(must(git("b", b, {"status", "--porcelain"})), "");
  EXPECT_EQ(must(git("b", b, {"rev-parse", "HEAD"})), must(git("a", a, {"rev-parse", "HEAD"})));

  // And B to A.
  std::ofstream(b / "src" / "util.c") << "int util = 2;\n";
  must(git("b", b, {"add", "-A"}));
  must(git("b", b, {"commit", "-q", "-m", "util 2"}));
  must(git("b", b, {"push", "-q"}));
  ASSERT_TRUE(eventually([&] { return testsupport::slurp(a / "src" / "util.c") == "int util = 2;\n"; }, 30s));
  must(git("a", a, {"fetch", "-q"}));
  must(git("a", a, {"reset", "-q", "@{u}"}));
  EXPECT_EQ(must(git("a", a, {"status", "--porcelain"})), "");
  EXPECT_EQ(must(git("a", a, {"rev-parse", "HEAD"})), must(git("b", b, {"rev-parse", "HEAD"})));

  // Neither .git went into the share, and nothing clashed.
  for (const char* dev : {"a", "b"}) EXPECT_EQ(must(varnix(dev, {"conflicts", "--json"})), "[]\n") << dev;
  fs::path view = tmp / "view";
  must(varnix("b", {"mount", "project", view.string(), "--ro"}));
  EXPECT_FALSE(fs::exists(view / ".git"));
  EXPECT_EQ(testsupport::slurp(view / "src" / "util.c"), "int util = 2;\n");
}

// A repository synced live (.git not left out): commits made on both
// machines while syncing waits clash inside .git, the daemon and conflicts
// say what the branch copy is, and following their words merges it back.
TEST_F(TwoDevices, BranchCopyInASyncedRepositoryMergesBackAsTheNoteSays) {
  fs::path a = tmp / "a-proj", b = tmp / "b-proj";
  fs::create_directories(a);
  std::ofstream(a / "f.txt") << "f0\n";
  std::ofstream(a / "g.txt") << "g0\n";
  must(git("a", tmp.path(), {"init", "-q", "-b", "main", a.string()}));
  must(git("a", a, {"add", "-A"}));
  must(git("a", a, {"commit", "-q", "-m", "base"}));
  join("a");
  join("b");
  must(varnix("a", {"publish", a.string(), "repo"}));
  must(varnix("a", {"mount", "repo", a.string()}));
  must(varnix("b", {"mount", "repo", b.string()}));
  ASSERT_TRUE(fs::exists(b / ".git" / "HEAD"));
  auto da = start("a");
  auto db = start("b");
  ASSERT_TRUE(eventually([&] { return synced("a") && synced("b"); }, 60s));

  // Both commit while syncing waits; A's commit reaches the share first.
  must(varnix("a", {"pause"}));
  must(varnix("b", {"pause"}));
  std::ofstream(a / "f.txt") << "f1\n";
  must(git("a", a, {"commit", "-q", "-am", "from A"}));
  std::ofstream(b / "g.txt") << "g1\n";
  must(git("b", b, {"commit", "-q", "-am", "from B"}));
  std::string before = head("a", "repo");
  must(varnix("a", {"resume"}));
  ASSERT_TRUE(eventually([&] { return head("a", "repo") != before; }, 30s));
  must(varnix("b", {"resume"}));

  // B's own main is kept as a branch copy, and both say what it is.
  std::string copy, note;
  ASSERT_TRUE(eventually([&] {
    for (auto& c : nlohmann::json::parse(varnix("b", {"conflicts", "--json"}).out))
      if (c["path"].get<std::string>().starts_with(".git/refs/heads/main.conflict-")) {
        copy = c["path"];
        note = c.value("git", "");
      }
    return !copy.empty();
  }, 30s));
  std::string branch = copy.substr(std::string(".git/refs/heads/").size());
  EXPECT_TRUE(note.starts_with("git: branch " + branch + " is main as ")) << note;
  EXPECT_NE(must(varnix("b", {"conflicts"})).find("  💥 repo/" + copy + "\n     " + note + "\n"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return db->err().find("      " + note + "\n") != std::string::npos; }))
      << db->err();

  // The note's commands, run as written on B.
  std::string steps = note.substr(note.find("paused: ") + 8);
  for (std::size_t at = 0; at < steps.size();) {
    std::size_t end = std::min(steps.find("; ", at), steps.size());
    std::vector<std::string> words;
    for (std::size_t w = at; w < end;) {
      std::size_t sp = std::min(steps.find(' ', w), end);
      words.push_back(steps.substr(w, sp - w));
      w = sp + 1;
    }
    std::string tool = words[0];
    words.erase(words.begin());
    must(tool == "varnix" ? varnix("b", words) : git("b", b, words));
    at = end + 2;
  }

  // Both commits are on main, on both machines, with both edits.
  // (The two commits may carry the same second: their order is git's choice.)
  std::string log = must(git("b", b, {"log", "--format=%s", "main"}));
  EXPECT_TRUE(log.starts_with("Merge branch '" + branch + "'\n") && log.ends_with("\nbase\n")) << log;
  EXPECT_NE(log.find("\nfrom A\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nfrom B\n"), std::string::npos) << log;
  EXPECT_EQ(must(git("b", b, {"status", "--porcelain"})), "");
  std::string merged = must(git("b", b, {"rev-parse", "main"}));
  ASSERT_TRUE(eventually([&] { return testsupport::slurp(a / ".git" / "refs" / "heads" / "main") == merged; }, 30s));
  EXPECT_EQ(must(git("a", a, {"show", "main:f.txt"})) + must(git("a", a, {"show", "main:g.txt"})), "f1\ng1\n");
  EXPECT_TRUE(eventually([&] { return !fs::exists(a / copy); }, 30s));
}

// The hub's pack file with the highest number, or "" when there is none.
fs::path newestPack(const fs::path& hubData) {
  fs::path newest;
  std::error_code ec;
  for (fs::directory_iterator it(hubData / "blobs" / "packs", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".pack" && it->path().filename() > newest.filename()) newest = it->path();
  return newest;
}

// Daemons and the hub killed with SIGKILL at seeded moments while devices
// push and pull: once restarted, both sides hold exactly the last write of
// every file (no temporary file became content, nothing was lost), and a new
// device that mounts the share gets the same, so the head names a complete
// snapshot. A killed hub finds its newest pack torn at the end.
TEST_F(TwoDevices, DaemonsKilledMidSyncLoseNothing) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("VARNIX_CRASH_SEED")) seed = std::stoull(s);
  std::printf("crash seed %llu (replay with VARNIX_CRASH_SEED)\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("crash seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  fs::path dirs[2] = {tmp / "a-proj", tmp / "b-proj"};
  const char* devs[2] = {"a", "b"};
  std::map<std::string, std::string> want;
  auto content = [&](int round, int file) {
    std::string s = "round " + std::to_string(round) + " file " + std::to_string(file) + "\n";
    s.resize(256 * 1024, static_cast<char>('a' + (round + file) % 26));
    return s;
  };
  auto writeFiles = [&](const fs::path& dir, int round) {
    for (int k = 0; k < 12; k++) {
      int f = static_cast<int>(rng() % 40);
      std::string rel = "d" + std::to_string(f % 4) + "/f" + std::to_string(f) + ".bin";
      fs::create_directories((dir / rel).parent_path());
      std::ofstream(dir / rel, std::ios::binary | std::ios::trunc) << content(round, f);
      want[rel] = content(round, f);
    }
  };
  fs::create_directories(dirs[0]);
  writeFiles(dirs[0], 0);
  join("a");
  join("b");
  ASSERT_EQ(varnix("a", {"publish", dirs[0].string(), "web"}).code, 0);
  ASSERT_EQ(varnix("a", {"mount", "web", dirs[0].string()}).code, 0);
  ASSERT_EQ(varnix("b", {"mount", "web", dirs[1].string()}).code, 0);
  std::unique_ptr<Proc> daemons[2] = {start("a"), start("b")};
  auto converged = [&] {
    for (const auto& d : dirs) {
      // A temporary file of a killed daemon is gone once it runs again.
      if (snapshotTree(d) != want) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(converged, 60s));

  // A handful of rounds here; VARNIX_CRASH_ROUNDS asks for a long run.
  int rounds = 5;
  if (const char* s = std::getenv("VARNIX_CRASH_ROUNDS")) rounds = std::stoi(s);
  for (int round = 1; round <= rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The victim is either daemon or the hub.
    int writer = static_cast<int>(rng() % 2), victim = static_cast<int>(rng() % 3);
    writeFiles(dirs[writer], round);
    // The writer's push and the reader's pull run about here.
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + rng() % 700));
    if (victim == 2) {
      hub->kill();
      // As if the kill had cut a write short: the newest pack ends in bytes
      // that no index entry covers, which the hub cuts off when it starts.
      fs::path pack = newestPack(hub->dataDir());
      ASSERT_FALSE(pack.empty()) << "the hub packs chunks";
      auto before = fs::file_size(pack);
      std::string torn(1000 + rng() % 60000, '\0');
      for (auto& ch : torn) ch = static_cast<char>(rng());
      std::ofstream(pack, std::ios::binary | std::ios::app) << torn;
      ASSERT_TRUE(hub->restart());
      std::error_code ec;
      auto after = fs::file_size(pack, ec);  // gone when none of it was durable
      EXPECT_LE(ec ? 0 : after, before);
    } else {
      daemons[victim]->signal(SIGKILL);
      Output o;
      ASSERT_TRUE(daemons[victim]->wait(10s, &o));
      daemons[victim] = start(devs[victim]);
    }
    ASSERT_TRUE(eventually(converged, 60s)) << daemons[0]->err() << daemons[1]->err();
  }

  join("c");
  fs::path c = tmp / "c-proj";
  ASSERT_EQ(varnix("c", {"mount", "web", c.string(), "--ro"}).code, 0);
  EXPECT_TRUE(snapshotTree(c) == want);
}

}  // namespace
}  // namespace varnix
