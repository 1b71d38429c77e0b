// The sync engine against a real hub on loopback.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chunk/chunk.hpp"
#include "common/disk_fault.hpp"
#include "ignore/ignore.hpp"
#include "manifest/manifest.hpp"
#include "proto/proto.hpp"
#include "secret/secret.hpp"
#include "syncer/internal.hpp"
#include "syncer/syncer.hpp"
#include "engine_support.hpp"
#include "fault_server.hpp"
#include "support/fault_fs.hpp"

namespace varnix::syncer {
namespace {

using namespace enginetest;
using namespace std::chrono_literals;
using testsupport::FaultFs;
using testsupport::Hub;
using testsupport::TempDir;

constexpr int64_t stamp = 1234;

class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::HubOptions o;
    o.metrics = true;
    auto h = Hub::start(o);
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
  }
  static void TearDownTestSuite() { hub_.reset(); }

  void SetUp() override {
    ASSERT_NE(hub_, nullptr);
    static int n = 0;
    share_ = "share" + std::to_string(++n);
    ASSERT_TRUE(hub_->createLegacyShare(share_));
    auto a = joinDevice(*hub_, "laptop");
    auto b = joinDevice(*hub_, "desktop");
    ASSERT_TRUE(a && b);
    A_ = std::move(*a);
    B_ = std::move(*b);
    rootA_ = tmp_ / "a";
    rootB_ = tmp_ / "b";
    fs::create_directories(rootA_);
    fs::create_directories(rootB_);
  }

  // Pushes dir as a new head on top of parent and returns the snapshot.
  std::string push(transport::Client& c, const fs::path& dir, const std::string& parent,
                   const ignore::Matcher* m = nullptr, const secret::Guard* g = &guard_) {
    auto r = Push({.client = c, .root = dir, .share = share_, .matcher = m, .guard = g}, parent);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "";
    EXPECT_FALSE(r->Conflict);
    return r->Snapshot;
  }
  PullResult pull(transport::Client& c, const fs::path& dir, const std::string& base,
                  const ignore::Matcher* m = nullptr, const hooks::Runner* runner = nullptr, std::string host = "hostA") {
    auto r = Pull(
        {.client = c, .root = dir, .share = share_, .matcher = m, .guard = &guard_, .host = host, .fs = *disk_}, base,
        {.stamp = stamp, .runner = runner});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PullResult{};
  }
  std::string head() { return A_->Head(share_).value(); }
  // The file system pull goes through.
  const fsys::Ops* disk_ = &fsys::posix();
  std::vector<std::string> paths(const std::string& snapshot) {
    auto m = fetchManifest(*A_, snapshot);
    EXPECT_TRUE(m) << m.error().message();
    std::vector<std::string> out;
    if (m)
      for (auto& e : *m) out.push_back(e.Path);
    return out;
  }
  hooks::Runner runnerFor(const fs::path& dir) {
    hooks::Runner r = hooks::New(dir.string(), share_, "hostA", hub_->url());
    return r;
  }
  void hook(const fs::path& dir, std::string_view event, const std::string& body) {
    writeFile(fs::path(hooks::Dir(dir.string())) / std::string(event), body);
  }

  static inline std::unique_ptr<Hub> hub_;
  static inline secret::Guard guard_;
  std::string share_;
  std::unique_ptr<transport::Client> A_, B_;
  TempDir tmp_{"varnix-engine"};
  fs::path rootA_, rootB_;
};

std::string conflictOf(const std::string& path, const std::string& host = "hostA", uint64_t n = 0) {
  return conflictName(path, host, stamp, n);
}

TEST_F(Engine, PullDecisionTableRowByRow) {
  auto ignoreLogs = ignore::Compile({"*.log"}).value();
  for (auto p : {"unchanged_remote", "changed_remote", "deleted_remote", "deleted_remote_edited_here", "same_change",
                 "both_changed", "deleted_here", "x.log"})
    writeFile(rootB_ / p, std::string("base of ") + p);
  std::string h1 = push(*B_, rootB_, "");
  auto first = pull(*A_, rootA_, "", &ignoreLogs);
  EXPECT_EQ(first.Snapshot, h1);
  EXPECT_EQ(first.Written.size(), 8u);  // remote files land whatever this device ignores

  // The remote side.
  writeFile(rootB_ / "changed_remote", "remote");
  fs::remove(rootB_ / "deleted_remote");
  fs::remove(rootB_ / "deleted_remote_edited_here");
  writeFile(rootB_ / "same_change", "same");
  writeFile(rootB_ / "both_changed", "remote");
  writeFile(rootB_ / "deleted_here", "remote");
  writeFile(rootB_ / "x.log", "remote");
  writeFile(rootB_ / "new_remote", "remote new");
  fs::permissions(rootB_ / "new_remote", fs::perms(0755));
  std::string h2 = push(*B_, rootB_, h1);

  // The local side.
  writeFile(rootA_ / "unchanged_remote", "local edit");
  writeFile(rootA_ / "deleted_remote_edited_here", "local edit");
  writeFile(rootA_ / "same_change", "same");
  writeFile(rootA_ / "both_changed", "local");
  fs::remove(rootA_ / "deleted_here");
  writeFile(rootA_ / "x.log", "ignored but local");
  writeFile(rootA_ / "local_only", "mine");

  auto r = pull(*A_, rootA_, h1, &ignoreLogs);
  EXPECT_EQ(r.Snapshot, h2);
  EXPECT_FALSE(r.Vetoed);
  EXPECT_EQ(sorted(r.Written),
            (std::vector<std::string>{"both_changed", "changed_remote", "deleted_here", "new_remote", "x.log"}));
  EXPECT_EQ(r.Deleted, (std::vector<std::string>{"deleted_remote"}));
  EXPECT_EQ(sorted(r.Conflicts), sorted({conflictOf("both_changed"), conflictOf("x.log")}));
  EXPECT_TRUE(r.Skipped.empty());
  EXPECT_TRUE(r.HookErrors.empty());

  struct Want {
    std::string path, content;
  };
  for (const Want& w : std::vector<Want>{
           {"unchanged_remote", "local edit"},
           {"changed_remote", "remote"},
           {"deleted_remote_edited_here", "local edit"},
           {"same_change", "same"},
           {"both_changed", "remote"},
           {conflictOf("both_changed"), "local"},
           {"deleted_here", "remote"},
           {"x.log", "remote"},
           {conflictOf("x.log"), "ignored but local"},
           {"new_remote", "remote new"},
           {"local_only", "mine"},
       })
    EXPECT_EQ(readFile(rootA_ / w.path), w.content) << w.path;
  EXPECT_FALSE(fs::exists(rootA_ / "deleted_remote"));
  EXPECT_EQ(modeOf(rootA_ / "new_remote"), 0755u);
  EXPECT_EQ(files(rootA_).size(), 11u);

  // Nothing left to pull: the result is the base alone.
  auto again = pull(*A_, rootA_, h2, &ignoreLogs);
  EXPECT_EQ(again.Snapshot, h2);
  EXPECT_TRUE(again.Written.empty() && again.Deleted.empty() && again.Conflicts.empty());
}

TEST_F(Engine, FirstPullIntoAFilledDirectory) {
  writeFile(rootB_ / "a.txt", "remote a");
  std::string h = push(*B_, rootB_, "");
  writeFile(rootA_ / "a.txt", "local a");
  writeFile(rootA_ / "b.txt", "local b");
  auto r = pull(*A_, rootA_, "");
  EXPECT_EQ(r.Written, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(r.Conflicts, (std::vector<std::string>{conflictOf("a.txt")}));
  EXPECT_EQ(readFile(rootA_ / "a.txt"), "remote a");
  EXPECT_EQ(readFile(rootA_ / conflictOf("a.txt")), "local a");
  EXPECT_EQ(readFile(rootA_ / "b.txt"), "local b");
}

TEST_F(Engine, FirstPullWritesExactlyTheShareTreeManyChunksToARequest) {
  std::mt19937_64 rng(11);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  // Small files in many directories, some of several chunks, an empty one,
  // an executable one, and one too large to be fetched with others.
  for (int i = 0; i < 600; ++i)
    writeFile(rootA_ / ("d" + std::to_string(i % 13)) / ("sub" + std::to_string(i % 3)) / ("f" + std::to_string(i)),
              bytes(i % 50 == 0 ? 150000 : static_cast<size_t>(i * 37 % 9000)));
  writeFile(rootA_ / "empty", "");
  writeFile(rootA_ / "tool.sh", "#!/bin/sh\n");
  fs::permissions(rootA_ / "tool.sh", fs::perms(0755));
  writeFile(rootA_ / "large.bin", bytes(3 << 20));
  const std::string h = push(*A_, rootA_, "");

  std::atomic<int> batches{0}, singles{0};
  B_->SetObserver([&](std::string_view, std::string_view path) {
    batches += path == "/v1/blobs/get";
    singles += path.starts_with("/v1/blob/");
  });
  auto r = pull(*B_, rootB_, "");
  EXPECT_EQ(r.Snapshot, h);
  EXPECT_TRUE(r.Skipped.empty());
  EXPECT_EQ(sorted(r.Written), files(rootA_));
  ASSERT_EQ(files(rootB_), files(rootA_));
  for (const auto& f : files(rootA_)) {
    EXPECT_EQ(readFile(rootB_ / f), readFile(rootA_ / f)) << f;
    EXPECT_EQ(modeOf(rootB_ / f), modeOf(rootA_ / f)) << f;
  }
  // The manifest alone comes by itself.
  EXPECT_EQ(singles.load(), 1);
  EXPECT_GE(batches.load(), 2);
}

// A hub that spoils one chunk of a batch: the pull fails, and no file
// holds bytes other than its own.
TEST_F(Engine, ASpoiltBatchAnswerFailsThePullAndWritesNoBadFile) {
  const std::vector<std::string> content{"first file", "second file", "third file"};
  manifest::Manifest m;
  for (size_t i = 0; i < content.size(); ++i)
    m.Entries.push_back(manifest::Entry{"dir/f" + std::to_string(i), 0644, static_cast<int64_t>(content[i].size()),
                                        {chunk::HashDigest(content[i])}});
  const std::string enc = m.Marshal().value(), id = chunk::Hash(enc);
  std::map<std::string, std::string> byHash;
  for (const auto& c : content) byHash[chunk::Hash(c)] = c;
  varnix::testsupport::FaultServer srv([&](const varnix::testsupport::Request& r, varnix::testsupport::Conn& c, int) {
    using varnix::testsupport::response;
    if (r.target.starts_with("/v1/head"))
      return void(c.write(response(200, R"({"head":")" + id + "\"}", {"X-Varnix-Blob-Get: /v1/blobs/get"})));
    if (r.target == "/v1/blob/" + id) return void(c.write(response(200, enc)));
    std::string body;
    const auto doc = nlohmann::json::parse(r.body);
    for (const auto& hash : doc.at("hashes").get<std::vector<std::string>>()) {
      std::string data = byHash.at(hash);
      if (data == content[1]) data[0] ^= 1;
      body += hash + " " + std::to_string(data.size()) + "\n" + data;
    }
    c.write(response(200, body));
  });
  auto client = transport::Client::New(srv.url());
  auto r = Pull({.client = *client, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, "",
                {.stamp = stamp});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("failed integrity check"), std::string::npos) << r.error().message();
  for (const auto& f : files(rootA_)) {
    EXPECT_EQ(f.find(".varnix-tmp-"), std::string::npos) << f;
    EXPECT_EQ(readFile(rootA_ / f), content.at(static_cast<size_t>(f.back() - '0'))) << f;
  }
  EXPECT_FALSE(fs::exists(rootA_ / "dir/f1"));
}

TEST_F(Engine, RemoteFileWhereALocalDirectoryIs) {
  writeFile(rootB_ / "d", "file");
  writeFile(rootB_ / "e", "fine");
  push(*B_, rootB_, "");
  writeFile(rootA_ / "d/inner", "x");
  auto r = pull(*A_, rootA_, "");
  EXPECT_EQ(r.Skipped, (std::vector<std::string>{"d"}));
  EXPECT_EQ(r.Written, (std::vector<std::string>{"e"}));
  EXPECT_EQ(readFile(rootA_ / "d/inner"), "x");
}

// The instants between the decision and the change on disk, hit exactly.
TEST_F(Engine, PullNeverOverwritesWhatItDidNotSee) {
  writeFile(rootB_ / "edited", "base");
  writeFile(rootB_ / "removed", "base");
  std::string h1 = push(*B_, rootB_, "");
  pull(*A_, rootA_, "");
  writeFile(rootB_ / "edited", "remote");
  fs::remove(rootB_ / "removed");
  writeFile(rootB_ / "appearing", "remote");
  std::string h2 = push(*B_, rootB_, h1);

  FaultFs race;
  auto writeNow = [&](std::string_view p) {
    writeFile(rootA_ / std::string(p), "local write during the pull: " + std::string(p));
  };
  race.onPlace([&](std::string_view p) {
    if (p == "edited" || p == "appearing") writeNow(p);
  });
  race.onRemove([&](std::string_view p) {
    if (p == "removed") writeNow(p);
  });
  disk_ = &race.ops();
  auto r = pull(*A_, rootA_, h1);
  EXPECT_EQ(r.Snapshot, h2);
  EXPECT_EQ(sorted(r.Written), (std::vector<std::string>{"appearing", "edited"}));
  EXPECT_EQ(sorted(r.Conflicts), sorted({conflictOf("appearing"), conflictOf("edited")}));
  EXPECT_TRUE(r.Deleted.empty());
  EXPECT_EQ(r.Skipped, (std::vector<std::string>{"removed"}));
  EXPECT_EQ(readFile(rootA_ / "edited"), "remote");
  EXPECT_EQ(readFile(rootA_ / "appearing"), "remote");
  for (auto p : {"edited", "appearing"})
    EXPECT_EQ(readFile(rootA_ / conflictOf(p)), "local write during the pull: " + std::string(p));
  EXPECT_EQ(readFile(rootA_ / "removed"), "local write during the pull: removed");
}

// The local file of a "both changed" path is deleted or renamed away after
// the pull scanned and before it acts: the remote edit must still land, and
// the next push must not delete it from the share.
TEST_F(Engine, LocalFileGoneBeforeThePullActsStillGetsTheRemoteEdit) {
  for (std::string move : {"rm x.txt", "mv x.txt moved.txt"}) {
    SCOPED_TRACE(move);
    fs::remove_all(rootA_);
    fs::remove_all(rootB_);
    fs::create_directories(rootA_);
    fs::create_directories(rootB_);
    std::string base = head();
    writeFile(rootA_ / "x.txt", "A's edit: " + move);
    std::string h = push(*A_, rootA_, base);
    auto b = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, "",
                  {.stamp = stamp});  // B's first sync: in step
    ASSERT_TRUE(b) << b.error().message();
    writeFile(rootB_ / "x.txt", "B's own x");
    writeFile(rootA_ / "x.txt", "A's second edit: " + move);
    h = push(*A_, rootA_, h);

    hook(rootB_, "pre-pull", move + "\n");
    auto runner = runnerFor(rootB_);
    auto r = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, b->Base,
                  {.stamp = stamp, .runner = &runner});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Pull.Skipped.empty());
    EXPECT_EQ(r->Pull.Written, (std::vector<std::string>{"x.txt"}));
    EXPECT_EQ(readFile(rootB_ / "x.txt"), "A's second edit: " + move);
    // The head still holds A's edit, and a renamed local file travels too.
    auto m = fetchManifest(*A_, head()).value();
    Index idx = indexByPath(m);
    ASSERT_TRUE(idx.contains("x.txt"));
    EXPECT_EQ(idx.at("x.txt")->Chunks.front(), chunk::HashDigest("A's second edit: " + move));
    EXPECT_EQ(idx.contains("moved.txt"), move.starts_with("mv"));
    fs::remove(fs::path(hooks::Dir(rootB_.string())) / "pre-pull");
  }
}

// A remote version the pull could not write stays in the share, and the
// next sync that carries the skipped path writes it once it can.
TEST_F(Engine, SkippedWriteKeepsTheRemoteVersionUntilItLands) {
  writeFile(rootA_ / "x.txt", "A1");
  writeFile(rootA_ / "other.txt", "o");
  std::string h1 = push(*A_, rootA_, "");
  pull(*B_, rootB_, "");
  writeFile(rootA_ / "x.txt", "A2");
  std::string h2 = push(*A_, rootA_, h1);

  // The user puts a directory where the file was, just as the pull places it.
  FaultFs race;
  bool once = false;
  race.onPlace([&](std::string_view p) {
    if (p != "x.txt" || std::exchange(once, true)) return;
    fs::remove(rootB_ / "x.txt");
    fs::create_directory(rootB_ / "x.txt");
  });
  auto r = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB", .fs = race.ops()},
                h1, {.stamp = stamp});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Pull.Skipped, (std::vector<std::string>{"x.txt"}));
  auto idx = [&] {
    auto m = fetchManifest(*A_, head()).value();
    std::map<std::string, std::string> out;
    for (auto& e : m) out[e.Path] = e.Chunks.empty() ? "" : chunk::hexOf(e.Chunks.front());
    return out;
  };
  EXPECT_EQ(idx()["x.txt"], chunk::Hash(std::string_view("A2")));

  // Still in the way: skipped again, still kept.
  Carry carry{r->Pull.Skipped};
  auto again = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, r->Base,
                    {.stamp = stamp, .carry = carry});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Pull.Skipped, (std::vector<std::string>{"x.txt"}));
  EXPECT_EQ(idx()["x.txt"], chunk::Hash(std::string_view("A2")));

  // Out of the way: the remote version lands, and nothing is skipped any more.
  fs::remove(rootB_ / "x.txt");
  carry.Retry = again->Pull.Skipped;
  auto last = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, again->Base,
                   {.stamp = stamp, .carry = carry});
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_TRUE(last->Pull.Skipped.empty());
  EXPECT_EQ(readFile(rootB_ / "x.txt"), "A2");
  EXPECT_EQ(idx()["x.txt"], chunk::Hash(std::string_view("A2")));
  (void)h2;
}

// A disk that fills up, a flush or rename that fails, a file system that
// turns read-only, in the middle of a pull: no file is torn or left half
// written, the old content and the local work stay, the cause is named,
// and the next sync finishes once the fault is gone.
TEST_F(Engine, FaultsWhileWritingTearNothingAndTheNextSyncFinishes) {
  struct Case {
    FaultFs::Call call;
    int err;
    std::string cause;
    DiskFault fault;  // what the daemon reads from the cause
  };
  const std::vector<Case> cases = {
      {FaultFs::Call::Write, ENOSPC, "no space left on device", DiskFault::Full},
      {FaultFs::Call::Fsync, EIO, "input/output error", DiskFault::Failing},
      {FaultFs::Call::Rename, EIO, "input/output error", DiskFault::Failing},
      {FaultFs::Call::Create, EROFS, "read-only file system", DiskFault::ReadOnly},
  };
  std::string baseA, baseB;
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.cause);
    const std::string dir = "c" + std::to_string(i) + "/";
    writeFile(rootA_ / (dir + "x.txt"), "old");
    baseA = push(*A_, rootA_, baseA);
    auto first = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, baseB,
                      {.stamp = stamp});
    ASSERT_TRUE(first) << first.error().message();
    writeFile(rootB_ / (dir + "mine.txt"), "local work");
    writeFile(rootA_ / (dir + "x.txt"), "new content");
    writeFile(rootA_ / (dir + "y.txt"), "another new file");
    baseA = push(*A_, rootA_, baseA);

    Result<SyncResult> r;
    {
      FaultFs fault({{c.call, c.err}});
      r = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB", .fs = fault.ops()},
               first->Base, {.stamp = stamp});
      EXPECT_GT(fault.failures(), 0);
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sorted(r->Pull.Skipped), (std::vector<std::string>{dir + "x.txt", dir + "y.txt"}));
    ASSERT_TRUE(r->Pull.SkipCauses.contains(dir + "x.txt"));
    const Error& cause = r->Pull.SkipCauses.at(dir + "x.txt");
    EXPECT_NE(cause.message().find(c.cause), std::string::npos) << cause.message();
    EXPECT_EQ(diskFault(cause), c.fault) << cause.message();
    EXPECT_EQ(readFile(rootB_ / (dir + "x.txt")), "old");
    EXPECT_FALSE(fs::exists(rootB_ / (dir + "y.txt")));
    EXPECT_EQ(readFile(rootB_ / (dir + "mine.txt")), "local work");
    for (const auto& f : files(rootB_)) EXPECT_EQ(f.find(".varnix-tmp-"), std::string::npos) << f;
    // The share keeps the remote edits and has the local work.
    auto now = paths(head());
    for (auto p : {"x.txt", "y.txt", "mine.txt"})
      EXPECT_NE(std::find(now.begin(), now.end(), dir + p), now.end()) << p;

    Carry carry{r->Pull.Skipped};
    auto again = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, r->Base,
                      {.stamp = stamp, .carry = carry});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->Pull.Skipped.empty());
    EXPECT_EQ(readFile(rootB_ / (dir + "x.txt")), "new content");
    EXPECT_EQ(readFile(rootB_ / (dir + "y.txt")), "another new file");
    baseB = again->Base;
    // A takes B's work in before the next case pushes on top of it.
    baseA = pull(*A_, rootA_, baseA).Snapshot;
    ASSERT_EQ(baseA, baseB);
  }
}

// Without the superuser's right to read any file, on this thread and the
// threads it starts, so that permission bits take effect in a test run as
// root. Restores the rights when it goes.
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    std::memcpy(dropped_, saved_, sizeof saved_);
    dropped_[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &hdr_, dropped_) == 0;
  }
  ~WithoutReadOverride() {
    if (ok_) ::syscall(SYS_capset, &hdr_, saved_);
  }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{}, dropped_[2]{};
  bool ok_ = false;
};

// One unreadable file or directory must not stop a mount: the rest syncs,
// and the share keeps what it had for what could not be read.
TEST_F(Engine, UnreadableFilesAreLeftOutAndKeptInTheShare) {
  writeFile(rootA_ / "locked.txt", "v1");
  writeFile(rootA_ / "closed/f", "inside");
  writeFile(rootA_ / "ok.txt", "ok1");
  std::string h1 = push(*A_, rootA_, "");
  ASSERT_TRUE(pull(*B_, rootB_, "").Written.size() == 3);

  writeFile(rootB_ / "ok.txt", "ok2");
  fs::permissions(rootB_ / "locked.txt", fs::perms::none);
  fs::permissions(rootB_ / "closed", fs::perms::none);
  Result<SyncResult> r;
  {
    WithoutReadOverride noRead;
    r = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, h1, {.stamp = stamp});
  }
  fs::permissions(rootB_ / "locked.txt", fs::perms(0644));
  fs::permissions(rootB_ / "closed", fs::perms(0755));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Unreadable.size(), 2u);
  EXPECT_EQ(r->Unreadable[0].path, "closed");
  EXPECT_TRUE(r->Unreadable[0].dir);
  EXPECT_EQ(r->Unreadable[1].path, "locked.txt");
  EXPECT_EQ(r->Unreadable[1].error.message(), "open " + (rootB_ / "locked.txt").string() + ": permission denied");

  auto m = fetchManifest(*A_, head()).value();
  std::map<std::string, std::string> got;
  for (auto& e : m) got[e.Path] = chunk::hexOf(e.Chunks.front());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"closed/f", chunk::Hash(std::string_view("inside"))},
                                                     {"locked.txt", chunk::Hash(std::string_view("v1"))},
                                                     {"ok.txt", chunk::Hash(std::string_view("ok2"))}}));
}

// A disk that fails reads or lookups while a sync scans: what cannot be read
// is left out with its cause, the share keeps its version, the rest syncs,
// and the next sync takes the local edit once the fault is gone.
TEST_F(Engine, ReadFaultsLeaveThePathOutUntilTheyPass) {
  struct Case {
    FaultFs::Call call;
    int err;
    std::string name, cause;
    bool dir;
  };
  const std::vector<Case> cases = {
      {FaultFs::Call::Read, EIO, "unread.txt", "read", false},
      {FaultFs::Call::Stat, EIO, "unstat.txt", "stat", false},
      {FaultFs::Call::Open, EACCES, "closed", "open", true},
  };
  std::string base;
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string dir = "c" + std::to_string(i);
    const std::string faulty = c.dir ? c.name + "/g.txt" : c.name;
    writeFile(rootB_ / dir / faulty, "v1");
    writeFile(rootB_ / dir / "ok.txt", "v1");
    base = push(*B_, rootB_, base);
    writeFile(rootB_ / dir / faulty, "v2");
    writeFile(rootB_ / dir / "ok.txt", "v2");

    Result<SyncResult> r;
    {
      FaultFs fault({{c.call, c.err, c.name}});
      r = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB", .fs = fault.ops()},
               base, {.stamp = stamp});
      EXPECT_GT(fault.failures(), 0);
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Unreadable.size(), 1u);
    EXPECT_EQ(r->Unreadable[0].path, dir + "/" + c.name);
    EXPECT_NE(r->Unreadable[0].error.message().find(c.cause + " " + (rootB_ / dir / c.name).string() + ": "),
              std::string::npos)
        << r->Unreadable[0].error.message();
    auto contents = [&] {
      std::map<std::string, std::string> got;
      auto m = fetchManifest(*A_, head()).value();
      for (auto& e : m)
        if (e.Path.starts_with(dir + "/")) got[e.Path.substr(dir.size() + 1)] = chunk::hexOf(e.Chunks.front());
      return got;
    };
    const std::string v1 = chunk::Hash(std::string_view("v1")), v2 = chunk::Hash(std::string_view("v2"));
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{faulty, v1}, {"ok.txt", v2}}));

    auto again = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, r->Base,
                      {.stamp = stamp});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->Unreadable.empty());
    EXPECT_EQ(contents(), (std::map<std::string, std::string>{{faulty, v2}, {"ok.txt", v2}}));
    base = again->Base;
  }
}

// Writers race pulls and pushes freely; every write that a writer made last
// must be somewhere in the mount afterwards.
TEST_F(Engine, ConcurrentWritersLoseNothing) {
  constexpr int nfiles = 12;
  auto name = [](int i) { return "f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < nfiles; ++i) writeFile(rootB_ / name(i), std::string(3000 + i * 700, 'b'));
  std::string headB = push(*B_, rootB_, "");
  std::string baseA = pull(*A_, rootA_, "").Snapshot;
  fs::path scratch = tmp_ / "scratch";  // the writers' temporary files, beside the mount
  fs::create_directories(scratch);

  std::mutex mu;
  std::map<std::string, std::string> last;  // path -> last content written
  std::atomic<bool> stop{false};
  auto writer = [&](int id) {
    std::mt19937 rng(id);
    for (int k = 0; !stop; ++k) {
      int i = static_cast<int>(rng() % (nfiles + 4));
      std::string p = i < nfiles ? name(i) : "new" + std::to_string(i - nfiles) + ".txt";
      std::string body = "writer " + std::to_string(id) + " write " + std::to_string(k) + " " + std::string(rng() % 9000 + 1, 'w');
      std::lock_guard lock(mu);  // one writer per moment, so "last" is well defined
      if (k % 2 == 0) {
        int fd = ::open((rootA_ / p).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        ::close(fd);
      } else {  // as editors save: a new file renamed over the old
        fs::path t = scratch / ("w" + std::to_string(id));
        writeFile(t, body);
        fs::rename(t, rootA_ / p);
      }
      last[p] = body;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
    }
  };

  std::vector<std::thread> writers;
  for (int id = 0; id < 2; ++id) writers.emplace_back(writer, id);
  for (int round = 0; round < 6; ++round) {
    // Another device changes, adds and deletes files...
    for (int i = round % 3; i < nfiles; i += 3) writeFile(rootB_ / name(i), "remote round " + std::to_string(round) + std::string(5000, 'r'));
    writeFile(rootB_ / ("new" + std::to_string(round % 4) + ".txt"), "remote new " + std::to_string(round));
    if (round == 2) fs::remove(rootB_ / name(5));
    auto sb = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, headB,
                   {.stamp = stamp + round});
    ASSERT_TRUE(sb) << sb.error().message();
    headB = sb->Base;
    // ...while this device pulls and pushes with writers at work.
    auto sa = Sync({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, baseA,
                   {.stamp = stamp + round});
    if (sa) baseA = sa->Base;  // a file changing under a push ends it; the next round retries
  }
  stop = true;
  for (auto& t : writers) t.join();

  std::set<std::string> contents;
  for (const auto& f : files(rootA_)) contents.insert(readFile(rootA_ / f));
  for (const auto& [p, body] : last) EXPECT_TRUE(contents.contains(body)) << "lost the last write of " << p;
}

TEST_F(Engine, SubpathSplice) {
  writeFile(rootB_ / "docs/a.md", "a");
  writeFile(rootB_ / "docs/b.md", "b");
  writeFile(rootB_ / "docs/old.bak", "old");
  writeFile(rootB_ / "src/x.txt", "x");
  std::string h1 = push(*B_, rootB_, "");

  auto bak = ignore::Compile({"*.bak"}).value();
  auto r = Pull({.client = *A_,
                 .root = rootA_,
                 .share = share_,
                 .subpath = "docs",
                 .matcher = &bak,
                 .guard = &guard_,
                 .host = "hostA"},
                "", {.stamp = stamp});
  ASSERT_TRUE(r);
  EXPECT_EQ(files(rootA_), (std::vector<std::string>{"a.md", "b.md", "old.bak"}));
  writeFile(rootA_ / "a.md", "a, local version");
  fs::remove(rootA_ / "b.md");
  fs::remove(rootA_ / "old.bak");
  auto p =
      Push({.client = *A_, .root = rootA_, .share = share_, .subpath = "docs", .matcher = &bak, .guard = &guard_}, h1);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Files, 1);
  EXPECT_EQ(paths(p->Snapshot), (std::vector<std::string>{"docs/a.md", "docs/old.bak", "src/x.txt"}));

  // B sees exactly that.
  auto rb = pull(*B_, rootB_, h1);
  EXPECT_EQ(rb.Deleted, (std::vector<std::string>{"docs/b.md"}));
  EXPECT_EQ(readFile(rootB_ / "docs/a.md"), "a, local version");
  EXPECT_EQ(readFile(rootB_ / "docs/old.bak"), "old");
}

TEST_F(Engine, FirstPushIdenticalTreeAndSharedChunks) {
  writeFile(rootA_ / "one", "same bytes");
  writeFile(rootA_ / "two", "same bytes");
  auto r = Push({.client = *A_, .root = rootA_, .share = share_, .subpath = "sub", .guard = &guard_}, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Files, 2);
  EXPECT_EQ(r->Uploaded, 2);  // the shared chunk once, and the manifest
  EXPECT_EQ(r->Head, r->Snapshot);
  EXPECT_EQ(paths(r->Snapshot), (std::vector<std::string>{"sub/one", "sub/two"}));

  auto again = Push({.client = *A_, .root = rootA_, .share = share_, .subpath = "sub", .guard = &guard_}, r->Snapshot);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Snapshot, r->Snapshot);
  EXPECT_EQ(again->Uploaded, 0);
  EXPECT_FALSE(again->Conflict);

  writeFile(rootA_ / "two", "other bytes");
  auto stale = Push({.client = *A_, .root = rootA_, .share = share_, .subpath = "sub", .guard = &guard_}, "");
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->Conflict);
  EXPECT_EQ(stale->Head, r->Snapshot);
}

TEST_F(Engine, PushRemovesABlockedSecretFromTheShare) {
  auto lax = secret::New({"!.env"}).value();
  writeFile(rootB_ / ".env", "TOKEN=1");
  writeFile(rootB_ / "a.txt", "a");
  std::string h1 = push(*B_, rootB_, "", nullptr, &lax);
  EXPECT_EQ(paths(h1), (std::vector<std::string>{".env", "a.txt"}));

  pull(*A_, rootA_, "");
  auto r = Push({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_}, h1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Blocked, (std::vector<std::string>{".env"}));
  EXPECT_EQ(paths(r->Snapshot), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(readFile(rootA_ / ".env"), "TOKEN=1");  // stays on this device
}

TEST_F(Engine, VetoingHooks) {
  writeFile(rootA_ / "a.txt", "never uploaded " + std::to_string(::getpid()));
  hook(rootA_, "pre-push", "exit 1\n");
  auto runner = runnerFor(rootA_);
  auto r = Push({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_}, "", {.runner = &runner});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Vetoed);
  EXPECT_TRUE(r->Snapshot.empty() && r->Blocked.empty() && r->Files == 0);
  EXPECT_EQ(head(), "");
  auto hash = chunk::Hash(readFile(rootA_ / "a.txt"));
  EXPECT_EQ(A_->Have({hash}).value(), (std::vector<std::string>{hash}));  // nothing uploaded

  writeFile(rootB_ / "b.txt", "b");
  std::string h1 = push(*B_, rootB_, "");
  hook(rootA_, "pre-pull", "exit 1\n");
  auto p = pull(*A_, rootA_, "", nullptr, &runner);
  EXPECT_TRUE(p.Vetoed);
  EXPECT_EQ(p.Snapshot, "");
  EXPECT_FALSE(fs::exists(rootA_ / "b.txt"));

  // A vetoed pre-pull stops Sync before any push; the base stays.
  auto s = Sync({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, "",
                {.stamp = stamp, .runner = &runner});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Pull.Vetoed);
  EXPECT_EQ(s->Base, "");
  EXPECT_EQ(head(), h1);

  // A vetoed pre-push keeps the pull's effects; the base becomes the pulled head.
  fs::remove(fs::path(hooks::Dir(rootA_.string())) / "pre-pull");
  s = Sync({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, "",
           {.stamp = stamp, .runner = &runner});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Base, h1);
  EXPECT_EQ(readFile(rootA_ / "b.txt"), "b");
  EXPECT_EQ(head(), h1);
}

TEST_F(Engine, HookTimeoutAndHookFiles) {
  writeFile(rootB_ / "a.txt", "a");
  writeFile(rootB_ / "b.txt", "b");
  std::string h1 = push(*B_, rootB_, "");
  hook(rootA_, "pre-pull", "cp \"$VARNIX_CHANGED_FILES\" \"$VARNIX_MOUNT/../pre-pull.list\"\n");
  hook(rootA_, "post-pull", "sleep 30\n");
  auto runner = runnerFor(rootA_);
  runner.Timeout = 300ms;
  auto r = pull(*A_, rootA_, "", nullptr, &runner);
  EXPECT_EQ(r.HookErrors, (std::vector<std::string>{"hook post-pull timed out after 300ms"}));
  EXPECT_EQ(r.Snapshot, h1);
  EXPECT_EQ(readFile(rootA_ / "a.txt"), "a");  // the pull's files stay applied
  EXPECT_EQ(readFile(tmp_ / "pre-pull.list"), "a.txt\nb.txt\n");
}

TEST_F(Engine, PushUploadsOnlyBytesThatMatchTheManifest) {
  std::string big(300000, 'x');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  writeFile(rootA_ / "big.bin", big);
  writeFile(rootA_ / "small.txt", "small");

  // Edited after the scan, before it is read for upload. (Bytes appended
  // after the scan change no chunk the manifest names: such a push takes
  // the file as it was scanned.)
  hook(rootA_, "pre-push", "printf X | dd of=big.bin bs=1 seek=150000 conv=notrunc 2>/dev/null\n");
  auto runner = runnerFor(rootA_);
  auto r = Push({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_}, "", {.runner = &runner});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "big.bin changed while it was being pushed; the next sync takes the new version");
  EXPECT_EQ(head(), "");
  fs::remove(fs::path(hooks::Dir(rootA_.string())) / "pre-push");

  // Edited while the uploads start: same size, other bytes.
  A_->SetObserver([&](std::string_view method, std::string_view path) {
    if (method != "POST" || path != "/v1/have") return;
    std::string edited = readFile(rootA_ / "big.bin");
    edited[150000] ^= 1;
    writeFile(rootA_ / "big.bin", edited);
  });
  r = Push({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "big.bin changed while it was being pushed; the next sync takes the new version");
  EXPECT_EQ(head(), "");
  A_->SetObserver(nullptr);

  // The next push takes the new version, and another device can pull it.
  std::string h = push(*A_, rootA_, "");
  auto p = pull(*B_, rootB_, "");
  EXPECT_EQ(p.Snapshot, h);
  EXPECT_EQ(readFile(rootB_ / "big.bin"), readFile(rootA_ / "big.bin"));
}

// A push in full or by manifest delta.
bool isPush(std::string_view path) { return path == "/v1/push" || path == proto::DeltaPushPath; }

TEST_F(Engine, SyncRacingAnotherDeviceLosesNothing) {
  writeFile(rootB_ / "shared.txt", "base");
  writeFile(rootB_ / "b-only.txt", "base");
  std::string h1 = push(*B_, rootB_, "");
  pull(*A_, rootA_, "");
  std::string baseA = h1;

  writeFile(rootA_ / "shared.txt", "edit from A");
  writeFile(rootA_ / "a-new.txt", "new from A");
  writeFile(rootB_ / "shared.txt", "edit from B");
  writeFile(rootB_ / "b-only.txt", "edit from B");

  // A gets its push in between B's pull and B's push.
  int calls = 0;
  bool insideA = false;
  B_->SetObserver([&](std::string_view method, std::string_view path) {
    if (method != "POST" || !isPush(path) || insideA || calls++ != 0) return;
    insideA = true;
    auto sa = Sync({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, baseA,
                   {.stamp = stamp});
    insideA = false;
    ASSERT_TRUE(sa) << sa.error().message();
    baseA = sa->Base;
  });
  auto sb =
      Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, h1, {.stamp = stamp});
  B_->SetObserver(nullptr);
  ASSERT_TRUE(sb) << sb.error().message();
  EXPECT_EQ(calls, 2);  // the first push met a conflict, the second went through
  EXPECT_EQ(sb->Base, head());
  EXPECT_EQ(sb->Pull.Conflicts, (std::vector<std::string>{conflictOf("shared.txt", "hostB")}));

  auto sa = Sync({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, baseA,
                 {.stamp = stamp});
  ASSERT_TRUE(sa);
  EXPECT_EQ(files(rootA_), files(rootB_));
  for (const auto& f : files(rootA_)) EXPECT_EQ(readFile(rootA_ / f), readFile(rootB_ / f)) << f;
  EXPECT_EQ(readFile(rootB_ / "shared.txt"), "edit from A");
  EXPECT_EQ(readFile(rootB_ / conflictOf("shared.txt", "hostB")), "edit from B");
  EXPECT_EQ(readFile(rootB_ / "b-only.txt"), "edit from B");
  EXPECT_EQ(readFile(rootB_ / "a-new.txt"), "new from A");
}

TEST_F(Engine, FiveConflictsInARow) {
  writeFile(rootB_ / "a.txt", "base");
  std::string h1 = push(*B_, rootB_, "");
  pull(*A_, rootA_, "");
  std::string baseA = h1;
  int n = 0;
  B_->SetObserver([&](std::string_view method, std::string_view path) {
    if (method != "POST" || !isPush(path)) return;
    writeFile(rootA_ / "a.txt", "A edit " + std::to_string(++n));
    baseA = push(*A_, rootA_, baseA);
  });
  writeFile(rootB_ / "b.txt", "b");
  auto sb =
      Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, h1, {.stamp = stamp});
  ASSERT_FALSE(sb);
  EXPECT_EQ(sb.error().message(), "sync: too many conflict retries");
  EXPECT_EQ(n, 5);
  EXPECT_EQ(head(), baseA);
  EXPECT_EQ(readFile(rootB_ / "a.txt"), "A edit 4");  // each retry pulled the newer head
}

TEST_F(Engine, SyncWithNothingToDo) {
  writeFile(rootA_ / "a.txt", "a");
  std::string h1 = push(*A_, rootA_, "");
  auto s =
      Sync({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, h1, {.stamp = stamp});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Base, h1);
  EXPECT_EQ(s->Pull.Snapshot, h1);
}

// Blobs go one to a request until the hub offers batches in an answer to
// Have; then many small ones go per request, and each arrives whole.
TEST_F(Engine, UploadsGoManyToARequestOnceTheHubOffersIt) {
  auto c = transport::Client::New(hub_->url());
  c->SetBearer(A_->Bearer());
  auto blobsOf = [](const std::string& tag, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(tag + std::to_string(i) + std::string(static_cast<size_t>(i) * 997, 'x'));
    return out;
  };
  auto digestOf = [](const std::string& bytes) {
    chunk::Digest d{};
    EXPECT_TRUE(chunk::parseDigest(chunk::Hash(bytes), d));
    return d;
  };
  auto upload = [&](const std::vector<std::string>& blobs) {
    std::vector<chunk::Digest> missing;
    for (const auto& b : blobs) missing.push_back(digestOf(b));
    auto source = [&]() -> BlobFn {
      return [&](const chunk::Digest& d) -> Result<std::string_view> {
        for (const auto& b : blobs)
          if (digestOf(b) == d) return std::string_view(b);
        return failf("no such blob");
      };
    };
    return uploadBlobs(*c, missing, source, {});
  };

  auto before = requestsByEndpoint(*hub_);
  ASSERT_TRUE(upload(blobsOf("plain", 20)));
  auto after = requestsByEndpoint(*hub_);
  EXPECT_EQ(after["/v1/blob"] - before["/v1/blob"], 20);
  EXPECT_EQ(after["/v1/blobs"], before["/v1/blobs"]);

  ASSERT_TRUE(c->HaveDigests({}));
  ASSERT_TRUE(c->BatchUploads());
  auto batched = blobsOf("batched", 200);
  batched.push_back(std::string(300 << 10, 'L'));  // too large for a batch: a PUT of its own
  before = after;
  ASSERT_TRUE(upload(batched));
  after = requestsByEndpoint(*hub_);
  EXPECT_EQ(after["/v1/blob"] - before["/v1/blob"], 1);
  EXPECT_GE(after["/v1/blobs"] - before["/v1/blobs"], 1);
  EXPECT_LE(after["/v1/blobs"] - before["/v1/blobs"], 16);
  for (const auto& b : batched) {
    auto got = c->GetBlob(chunk::Hash(b));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == b);
  }
}

// A sync that finds nothing new asks the hub for the head and nothing else
// once it knows the tree its base came from; before that, it fetches the
// base's manifest but still uploads and pushes nothing.
TEST_F(Engine, SyncWithNothingNewSendsOnlyTheHeadQuery) {
  writeFile(rootA_ / "a.txt", "a");
  writeFile(rootA_ / "sub/b.txt", "b");
  std::string h1 = push(*A_, rootA_, "");
  manifest::StatCache cache;
  LastTree last;
  ManifestMemo manifests;
  Carry carry;
  carry.Stat = &cache;
  carry.Last = &last;
  carry.Manifests = &manifests;
  auto sync = [&](const std::string& base) {
    auto r = Sync({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, base,
                  {.stamp = stamp, .carry = carry});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Base : "";
  };
  auto before = requestsByEndpoint(*hub_);
  EXPECT_EQ(sync(h1), h1);
  auto after = requestsByEndpoint(*hub_);
  EXPECT_EQ(after["/v1/push"], before["/v1/push"]);
  EXPECT_EQ(after["/v1/have"], before["/v1/have"]);

  before = after;
  EXPECT_EQ(sync(h1), h1);
  after = requestsByEndpoint(*hub_);
  after.erase("/metrics");
  before.erase("/metrics");
  before["/v1/head"] += 1;
  EXPECT_EQ(after, before);

  // A change still goes out, and the next quiet sync is quiet again.
  writeFile(rootA_ / "sub/b.txt", "b2");
  std::string h2 = sync(h1);
  EXPECT_NE(h2, h1);
  EXPECT_EQ(head(), h2);
  before = requestsByEndpoint(*hub_);
  EXPECT_EQ(sync(h2), h2);
  after = requestsByEndpoint(*hub_);
  after.erase("/metrics");
  before.erase("/metrics");
  before["/v1/head"] += 1;
  EXPECT_EQ(after, before);

  // Another device's edit arrives through the same carry, and the merge
  // sees the right base.
  ASSERT_TRUE(pull(*B_, rootB_, "").Written.size() == 2);
  writeFile(rootB_ / "a.txt", "from B");
  std::string h3 = push(*B_, rootB_, h2);
  writeFile(rootA_ / "sub/b.txt", "A's own edit");
  std::string h4 = sync(h2);
  EXPECT_EQ(readFile(rootA_ / "a.txt"), "from B");
  EXPECT_EQ(readFile(rootA_ / "sub/b.txt"), "A's own edit");
  EXPECT_EQ(head(), h4);
  EXPECT_EQ(sorted(paths(h4)), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  (void)h3;
}

// The tree a base came from counts the ignore rules it was seen under: the
// rules decide which of the parent's entries a push keeps, so a sync after a
// rule change is no repeat of the one before, and the kept tree survives
// only as the file it was saved to.
TEST_F(Engine, TheLastTreeHoldsOnlyUnderTheSameRules) {
  writeFile(rootA_ / "a.txt", "a");
  writeFile(rootA_ / "x.log", "log");
  std::string h1 = push(*A_, rootA_, "");
  fs::remove(rootA_ / "x.log");
  auto logs = ignore::Compile({"*.log"}).value();
  LastTree last;
  Carry carry;
  carry.Last = &last;
  auto sync = [&](const ignore::Matcher* m, const std::string& base) {
    auto r = Sync({.client = *A_, .root = rootA_, .share = share_, .matcher = m, .guard = &guard_, .host = "hostA"},
                  base, {.stamp = stamp, .carry = carry});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Base : "";
  };
  // Ignored here, x.log stays in the share; without the rule, this device's
  // tree decides.
  EXPECT_EQ(sync(&logs, h1), h1);
  EXPECT_EQ(last.snapshot, h1);
  std::string h2 = sync(nullptr, h1);
  EXPECT_NE(h2, h1);
  EXPECT_EQ(paths(h2), (std::vector<std::string>{"a.txt"}));

  const std::string file = (tmp_ / "trees" / "key").string();
  ASSERT_TRUE(SaveLastTree(file, last));
  EXPECT_EQ(LoadLastTree(file), last);
  const std::string bytes = readFile(file);
  for (const std::string& spoilt : {bytes.substr(0, bytes.size() - 1), bytes.substr(1) + "\n", std::string("x"),
                                    bytes.substr(0, 64) + "-" + bytes.substr(65)}) {
    writeFile(file, spoilt);
    EXPECT_EQ(LoadLastTree(file), LastTree{}) << spoilt;
  }
  fs::remove(file);
  EXPECT_EQ(LoadLastTree(file), LastTree{});
}

// A one-byte edit in a large file costs the receiver the chunks that
// changed: the rest is copied from its own copy of the file.
TEST_F(Engine, ReceiverDownloadsOnlyTheChunksAnEditChanged) {
  std::mt19937_64 rng(7);
  std::string big(3 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  writeFile(rootA_ / "big.bin", big);
  std::string h1 = push(*A_, rootA_, "");
  MountMemory memory;
  Carry carry = memory.carry();
  auto first = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, "",
                    {.stamp = stamp, .carry = carry});
  ASSERT_TRUE(first) << first.error().message();
  const size_t chunks = fetchManifest(*A_, h1).value()[0].Chunks.size();
  ASSERT_GT(chunks, 20u);

  big[big.size() / 2] ^= 0x5a;
  writeFile(rootA_ / "big.bin", big);
  std::string h2 = push(*A_, rootA_, h1);
  auto before = requestsByEndpoint(*hub_);
  auto r = Sync({.client = *B_, .root = rootB_, .share = share_, .guard = &guard_, .host = "hostB"}, first->Base,
                {.stamp = stamp, .carry = carry});
  ASSERT_TRUE(r) << r.error().message();
  auto after = requestsByEndpoint(*hub_);
  EXPECT_EQ(readFile(rootB_ / "big.bin"), big);
  EXPECT_EQ(r->Base, h2);
  // The new manifest and the one or two chunks around the edit.
  EXPECT_LE(after["/v1/blob"] - before["/v1/blob"], 3);
}

TEST_F(Engine, RestoreKeepsAnUnpushedEditAsAConflictCopy) {
  writeFile(rootA_ / "a.txt", "v1");
  writeFile(rootA_ / "b.txt", "b");
  std::string h1 = push(*A_, rootA_, "");
  writeFile(rootA_ / "a.txt", "v2");
  writeFile(rootA_ / "c.txt", "added in v2");
  std::string h2 = push(*A_, rootA_, h1);
  writeFile(rootA_ / "a.txt", "unpushed edit");

  auto r = Restore({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, h1, "",
                   {.stamp = stamp});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->Conflict);
  EXPECT_EQ(readFile(rootA_ / "a.txt"), "v1");
  EXPECT_EQ(readFile(rootA_ / conflictOf("a.txt")), "unpushed edit");
  EXPECT_EQ(modeOf(rootA_ / conflictOf("a.txt")), 0644u);
  EXPECT_FALSE(fs::exists(rootA_ / "c.txt"));  // the head holds it: not captured, deleted
  EXPECT_EQ(paths(r->Snapshot), (std::vector<std::string>{conflictOf("a.txt"), "a.txt", "b.txt"}));
  auto log = A_->Log(share_).value();
  ASSERT_TRUE(log.snapshots && log.snapshots->size() >= 3);
  EXPECT_EQ((*log.snapshots)[0].id, r->Snapshot);
  EXPECT_EQ((*log.snapshots)[0].parent, h2);  // history is never rewritten

  auto missing = Restore({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, h1,
                         "c.txt", {.stamp = stamp});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "path \"c.txt\" not in snapshot " + h1);
  EXPECT_EQ(head(), r->Snapshot);
}

// Writes that land while a restore runs (after it scanned the mount) are
// kept as conflict copies or left in place, and pushed with the restore.
TEST_F(Engine, RestoreNeverOverwritesWhatItDidNotSee) {
  writeFile(rootA_ / "a.txt", "v1");
  writeFile(rootA_ / "b.txt", "b1");
  std::string h1 = push(*A_, rootA_, "");
  writeFile(rootA_ / "a.txt", "v2");
  fs::remove(rootA_ / "b.txt");
  writeFile(rootA_ / "c.txt", "c2");
  std::string h2 = push(*A_, rootA_, h1);

  const std::string late = "written during the restore: ";
  FaultFs race;
  race.onPlace([&](std::string_view p) {
    if (p == "a.txt" || p == "b.txt") writeFile(rootA_ / std::string(p), late + std::string(p));
  });
  race.onRemove([&](std::string_view p) {
    if (p == "c.txt") writeFile(rootA_ / "c.txt", late + "c.txt");
  });
  auto r = Restore(
      {.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA", .fs = race.ops()}, h1, "",
      {.stamp = stamp});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(rootA_ / "a.txt"), "v1");
  EXPECT_EQ(readFile(rootA_ / "b.txt"), "b1");
  EXPECT_EQ(readFile(rootA_ / conflictOf("a.txt")), late + "a.txt");
  EXPECT_EQ(readFile(rootA_ / conflictOf("b.txt")), late + "b.txt");
  EXPECT_EQ(readFile(rootA_ / "c.txt"), late + "c.txt");
  EXPECT_EQ(paths(r->Snapshot),
            (std::vector<std::string>{conflictOf("a.txt"), "a.txt", conflictOf("b.txt"), "b.txt", "c.txt"}));
  EXPECT_EQ(A_->Log(share_).value().snapshots->front().parent, h2);
}

TEST_F(Engine, RestoreOnePath) {
  writeFile(rootA_ / "a.txt", "v1");
  writeFile(rootA_ / "b.txt", "b1");
  std::string h1 = push(*A_, rootA_, "");
  writeFile(rootA_ / "a.txt", "v2");
  writeFile(rootA_ / "b.txt", "b2");
  std::string h2 = push(*A_, rootA_, h1);
  auto r = Restore({.client = *A_, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, h1, "a.txt",
                   {.stamp = stamp});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(rootA_ / "a.txt"), "v1");
  EXPECT_EQ(readFile(rootA_ / "b.txt"), "b2");
  EXPECT_EQ(files(rootA_), (std::vector<std::string>{"a.txt", "b.txt"}));  // v2 is in the head: no copy
}

TEST_F(Engine, DeployReplacesAndDeletesButKeepsIgnored) {
  writeFile(rootB_ / "a.txt", "deployed");
  writeFile(rootB_ / "d/b.txt", "deployed b");
  std::string h1 = push(*B_, rootB_, "");
  writeFile(rootA_ / "a.txt", "local edit");
  writeFile(rootA_ / "extra.txt", "extra");
  writeFile(rootA_ / "keep.log", "ignored");
  writeFile(rootA_ / ".env", "blocked");
  auto logs = ignore::Compile({"*.log"}).value();
  auto r = Deploy({.client = *A_, .root = rootA_, .matcher = &logs, .guard = &guard_}, h1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Snapshot, h1);
  EXPECT_EQ(r->Written, 2);
  EXPECT_EQ(files(rootA_), (std::vector<std::string>{".env", "a.txt", "d/b.txt", "keep.log"}));
  EXPECT_EQ(readFile(rootA_ / "a.txt"), "deployed");
  EXPECT_EQ(head(), h1);  // nothing pushed
}

// A manifest from the hub is never trusted.
TEST_F(Engine, HostileManifestTouchesNothingOutsideOrInsideVarnix) {
  fs::create_directories(tmp_ / "outside");
  fs::create_directory_symlink(tmp_ / "outside", rootA_ / "link");
  hook(rootA_, "post-pull", "exit 0\n");
  const std::string hookBefore = readFile(fs::path(hooks::Dir(rootA_.string())) / "post-pull");

  std::string payload = "#!/bin/sh\necho owned\n";
  std::string h = chunk::Hash(payload);
  ASSERT_TRUE(A_->PutBlob(h, payload));
  manifest::Manifest m;
  // Canonical paths only: the hub refuses any other (see below).
  for (std::string p : {".varnix/hooks/post-pull", "link/z", ".varnix/hooks/pre-pull", "ok.sh"})
    m.Entries.push_back(manifest::Entry{p, 04755, static_cast<int64_t>(payload.size()), {chunk::HashDigest(payload)}});
  std::sort(m.Entries.begin(), m.Entries.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  std::string enc = m.Marshal().value();
  std::string id = chunk::Hash(enc);
  ASSERT_TRUE(A_->PutBlob(id, enc));
  auto pushed = A_->Push(share_, "", id, {{h, static_cast<int64_t>(payload.size())}});
  ASSERT_TRUE(pushed) << pushed.error().message();

  auto r = pull(*A_, rootA_, "");
  EXPECT_EQ(r.Written, (std::vector<std::string>{"ok.sh"}));
  EXPECT_EQ(sorted(r.Skipped),
            (std::vector<std::string>{".varnix/hooks/post-pull", ".varnix/hooks/pre-pull", "link/z"}));
  EXPECT_EQ(modeOf(rootA_ / "ok.sh"), 0755u);  // no set-id bit
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
  EXPECT_FALSE(fs::exists(tmp_ / "y"));
  EXPECT_FALSE(fs::exists("/etc/passwd-varnix-test"));
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
  EXPECT_EQ(readFile(fs::path(hooks::Dir(rootA_.string())) / "post-pull"), hookBefore);
  EXPECT_FALSE(fs::exists(fs::path(hooks::Dir(rootA_.string())) / "pre-pull"));

  // Deploy is stricter: the first unsafe path is an error.
  auto d = Deploy({.client = *A_, .root = rootA_, .guard = &guard_}, id);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("refusing unsafe manifest path")) << d.error().message();
}

// Manifests are written in path order, but one in another order means the
// same tree: a pull between two such snapshots changes what they disagree on.
TEST_F(Engine, PullBetweenManifestsOutOfOrder) {
  auto snapshot = [&](std::vector<std::pair<std::string, std::string>> files, const std::string& parent) {
    manifest::Manifest m;
    std::vector<proto::ChunkRef> refs;
    for (auto& [path, bytes] : files) {
      EXPECT_TRUE(A_->PutBlob(chunk::Hash(bytes), bytes));
      m.Entries.push_back(manifest::Entry{path, 0644, static_cast<int64_t>(bytes.size()), {chunk::HashDigest(bytes)}});
      refs.push_back({chunk::Hash(bytes), static_cast<int64_t>(bytes.size())});
    }
    std::string enc = m.Marshal().value();
    std::string id = chunk::Hash(enc);
    EXPECT_TRUE(A_->PutBlob(id, enc));
    auto pushed = A_->Push(share_, parent, id, refs);
    EXPECT_TRUE(pushed) << pushed.error().message();
    return id;
  };
  std::string first = snapshot({{"z/c", "c1"}, {"b", "b1"}, {"a", "a1"}}, "");
  auto r = pull(*A_, rootA_, "");
  EXPECT_EQ(sorted(r.Written), (std::vector<std::string>{"a", "b", "z/c"}));
  snapshot({{"z/c", "c2"}, {"a", "a1"}, {"0", "new"}}, first);
  r = pull(*A_, rootA_, first);
  EXPECT_EQ(sorted(r.Written), (std::vector<std::string>{"0", "z/c"}));
  EXPECT_EQ(r.Deleted, (std::vector<std::string>{"b"}));
  EXPECT_EQ(readFile(rootA_ / "z/c"), "c2");
  EXPECT_EQ(readFile(rootA_ / "a"), "a1");
  EXPECT_FALSE(fs::exists(rootA_ / "b"));
}

// A manifest whose paths are not canonical, or that names a path twice,
// has no single meaning: the hub refuses its push, and a pull refuses it
// whole when a hub serves one anyway.
TEST_F(Engine, ManifestWithRepeatedOrNonCanonicalPathsIsRefused) {
  std::string payload = "payload";
  std::string h = chunk::Hash(payload);
  ASSERT_TRUE(A_->PutBlob(h, payload));
  auto encode = [&](std::vector<std::string> paths) {
    manifest::Manifest m;
    for (auto& p : paths) m.Entries.push_back(manifest::Entry{p, 0644, static_cast<int64_t>(payload.size()), {chunk::HashDigest(payload)}});
    return m.Marshal().value();
  };
  for (auto paths : std::vector<std::vector<std::string>>{{"../x"}, {"sub/x", "sub/./x"}, {"x", "x"}, {"d/"}}) {
    std::string enc = encode(paths);
    std::string id = chunk::Hash(enc);
    ASSERT_TRUE(A_->PutBlob(id, enc));
    auto pushed = A_->Push(share_, "", id, {{h, static_cast<int64_t>(payload.size())}});
    ASSERT_FALSE(pushed) << paths[0];
    EXPECT_EQ(pushed.error().code(), 400) << pushed.error().message();
    EXPECT_NE(pushed.error().message().find("manifest: path"), std::string::npos) << pushed.error().message();
  }

  // A hub that serves such a manifest anyway.
  std::string enc = encode({"sub/x", "sub/x"});
  std::string id = chunk::Hash(enc);
  std::atomic<int> chunkFetches{0};
  varnix::testsupport::FaultServer srv([&](const varnix::testsupport::Request& r, varnix::testsupport::Conn& c, int) {
    if (r.target.starts_with("/v1/head")) return void(c.write(varnix::testsupport::response(200, R"({"head":")" + id + "\"}")));
    if (r.target == "/v1/blob/" + id) return void(c.write(varnix::testsupport::response(200, enc)));
    if (r.target == "/v1/blob/" + h) ++chunkFetches;
    c.write(varnix::testsupport::response(200, payload));
  });
  auto client = transport::Client::New(srv.url());
  auto r = Pull({.client = *client, .root = rootA_, .share = share_, .guard = &guard_, .host = "hostA"}, "",
                {.stamp = stamp});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(manifest: path "sub/x" appears twice)");
  EXPECT_EQ(chunkFetches.load(), 0);
  EXPECT_TRUE(fs::is_empty(rootA_));
}

// A correct hub never refuses a blob that matches its hash, so a scripted
// server stands in: it refuses the first blob of the push and holds the
// other uploads in flight until its refusal has gone out.
TEST(PushUploadFailure, NoNewUploadsStartInFlightOnesFinishAndNothingIsPushed) {
  TempDir tmp("varnix-push-fail");
  const fs::path root = tmp / "mount";
  constexpr int files = 40;
  for (int i = 0; i < files; ++i) writeFile(root / fmt::format("f{:02}", i), fmt::format("content {}", i));
  const std::string refused = chunk::Hash("content 0");  // f00 comes first

  std::mutex mu;
  std::condition_variable cv;
  bool refusalSent = false;
  int haves = 0, wanted = 0, puts = 0, putsAfterRefusal = 0, answered = 0, pushes = 0;
  varnix::testsupport::FaultServer srv([&](const varnix::testsupport::Request& r, varnix::testsupport::Conn& c, int) {
    if (r.target == "/v1/have") {
      auto hashes = nlohmann::json::parse(r.body).at("hashes");
      {
        std::lock_guard lk(mu);
        ++haves;
        wanted = static_cast<int>(hashes.size());
      }
      c.write(varnix::testsupport::response(200, nlohmann::json{{"missing", hashes}}.dump()));
      return;
    }
    if (r.method == "PUT") {
      std::unique_lock lk(mu);
      ++puts;
      if (refusalSent) ++putsAfterRefusal;
      if (r.target == "/v1/blob/" + refused) {
        // Answered once every worker has an upload in flight.
        cv.wait_for(lk, 30s, [&] { return puts >= maxInFlight; });
        ++answered;
        refusalSent = true;
        cv.notify_all();
        lk.unlock();
        c.write(varnix::testsupport::response(403, R"({"error":"refused for the test"})"));
        return;
      }
      cv.notify_all();
      cv.wait_for(lk, 30s, [&] { return refusalSent; });
      lk.unlock();
      // Still in flight well after the refusal: the push must wait for it.
      std::this_thread::sleep_for(100ms);
      lk.lock();
      ++answered;
      lk.unlock();
      c.write(varnix::testsupport::response(201, R"({"stored":true})"));
      return;
    }
    if (r.target == "/v1/push") {
      std::lock_guard lk(mu);
      ++pushes;
    }
    c.write(varnix::testsupport::response(500, "unexpected"));
  });

  auto client = transport::Client::New(srv.url());
  secret::Guard guard;
  auto r = Push({.client = *client, .root = root, .share = "s", .guard = &guard}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "varnix: refused for the test (status 403)");

  std::lock_guard lk(mu);
  EXPECT_EQ(haves, 1);
  EXPECT_EQ(wanted, files + 1);  // every chunk and the manifest in one request
  EXPECT_EQ(pushes, 0);
  EXPECT_LT(puts, files + 1);
  // Uploads started before the refusal arrived may still begin around it;
  // at most the other workers' ones.
  EXPECT_LE(putsAfterRefusal, maxInFlight - 1);
  EXPECT_EQ(answered, puts);  // every started upload ended before the push returned
}

}  // namespace
}  // namespace varnix::syncer
