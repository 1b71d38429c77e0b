// Pushes and pulls by manifest delta against real hubs: one that offers
// deltas and one that plays a hub of an older release (no offer). Whatever
// travels, both hubs end up with the same snapshots, byte for byte.
#include <sys/stat.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "chunk/chunk.hpp"
#include "chunk/digest_table.hpp"
#include "manifest/build.hpp"
#include "manifest/delta.hpp"
#include "proto/proto.hpp"
#include "secret/secret.hpp"
#include "syncer/internal.hpp"
#include "syncer/syncer.hpp"
#include "engine_support.hpp"

namespace varnix::syncer {
namespace {

using namespace enginetest;
using testsupport::Hub;
using testsupport::metricByEndpoint;
using testsupport::TempDir;

constexpr int64_t stamp = 1234;

// One hub, a share on it and two devices with what they keep between syncs.
struct Side {
  Hub* hub = nullptr;
  std::unique_ptr<transport::Client> a, b;
  ManifestMemo memoA, memoB;
  std::string baseA, baseB;
};

class DeltaSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::HubOptions opts;
    opts.metrics = true;
    auto h = Hub::start(opts);
    ASSERT_TRUE(h) << h.error().message();
    new_ = std::move(*h);
    ::setenv("VARNIX_HUB_NO_DELTAS", "1", 1);
    auto o = Hub::start(opts);
    ::unsetenv("VARNIX_HUB_NO_DELTAS");
    ASSERT_TRUE(o) << o.error().message();
    old_ = std::move(*o);
  }
  static void TearDownTestSuite() {
    new_.reset();
    old_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(new_ && old_);
    static int n = 0;
    share_ = "delta" + std::to_string(++n);
    for (Side* s : {&newSide_, &oldSide_}) {
      s->hub = s == &newSide_ ? new_.get() : old_.get();
      ASSERT_TRUE(s->hub->createLegacyShare(share_));
      auto a = joinDevice(*s->hub, "laptop");
      auto b = joinDevice(*s->hub, "desktop");
      ASSERT_TRUE(a && b);
      s->a = std::move(*a);
      s->b = std::move(*b);
    }
    fs::create_directories(rootA_);
    fs::create_directories(rootB_);
  }

  // Syncs dir as device A (or B) of side s, keeping its memo and base.
  std::string sync(Side& s, bool deviceA = true) {
    auto& client = deviceA ? *s.a : *s.b;
    Carry carry;
    carry.Manifests = deviceA ? &s.memoA : &s.memoB;
    std::string& base = deviceA ? s.baseA : s.baseB;
    auto r =
        Sync({.client = client, .root = deviceA ? rootA_ : rootB_, .share = share_, .guard = &guard_, .host = "host"},
             base, {.stamp = stamp, .carry = carry});
    EXPECT_TRUE(r) << r.error().message();
    if (r) base = r->Base;
    return base;
  }
  std::string storedManifest(Side& s, const std::string& id) {
    auto blob = s.a->GetBlob(id);
    EXPECT_TRUE(blob) << blob.error().message();
    return blob ? *blob : "";
  }
  // The local tree's manifest as a push proposes it on top of nothing.
  std::string treeID(const fs::path& root) {
    auto built = manifest::Build(root, nullptr, &guard_);
    EXPECT_TRUE(built);
    return built ? built->manifest.ID().value() : "";
  }

  static inline std::unique_ptr<Hub> new_, old_;
  static inline secret::Guard guard_;
  std::string share_;
  Side newSide_, oldSide_;
  TempDir tmp_{"varnix-delta"};
  fs::path rootA_ = tmp_ / "a", rootB_ = tmp_ / "b";
};

void fillTree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i)
    writeFile(root / ("d" + std::to_string(i % 7)) / ("e" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt"),
              "line one of " + std::to_string(i) + "\nline two\n");
}

// Every kind of change goes out by delta to the hub that offers it and in
// full to the one that does not; the snapshots are the same on both.
TEST_F(DeltaSync, EveryChangeMakesTheSameSnapshotByDeltaAndInFull) {
  fillTree(rootA_, 300);
  const fs::path edited = rootA_ / "d1" / "e1" / "f1.txt";
  // Steps whose delta would be no smaller than the manifest go in full.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool byDelta;
  } steps[] = {
      {"first push", [] {}, false},
      {"one line edited", [&] { writeFile(edited, "line one of 1\nline two, edited\n"); }, true},
      {"file added", [&] { writeFile(rootA_ / "new" / "n.txt", "new"); }, true},
      {"file removed", [&] { fs::remove(rootA_ / "d2" / "e2" / "f2.txt"); }, true},
      {"mode changed", [&] { ::chmod((rootA_ / "d3" / "e0" / "f3.txt").c_str(), 0600); }, true},
      {"file emptied", [&] { writeFile(rootA_ / "d4" / "e1" / "f4.txt", ""); }, true},
      {"nothing left",
       [&] {
         for (const auto& e : fs::directory_iterator(rootA_)) fs::remove_all(e.path());
       },
       false},
      {"something again", [&] { writeFile(rootA_ / "x", "x"); }, false},
  };
  long editDelta = 0, editFull = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto bytesBefore = metricByEndpoint(*new_, "varnix_hub_request_bytes_total", "in");
    auto fullBefore = metricByEndpoint(*old_, "varnix_hub_request_bytes_total", "in");
    auto before = requestsByEndpoint(*new_);
    std::string byDelta = sync(newSide_);
    std::string inFull = sync(oldSide_);
    auto after = requestsByEndpoint(*new_);
    auto bytesAfter = metricByEndpoint(*new_, "varnix_hub_request_bytes_total", "in");
    auto fullAfter = metricByEndpoint(*old_, "varnix_hub_request_bytes_total", "in");
    EXPECT_EQ(byDelta, inFull);
    EXPECT_EQ(byDelta, treeID(rootA_));
    EXPECT_EQ(storedManifest(newSide_, byDelta), storedManifest(oldSide_, inFull));
    EXPECT_EQ(after["/v1/push/delta"] - before["/v1/push/delta"], step.byDelta ? 1 : 0);
    EXPECT_EQ(after["/v1/push"] - before["/v1/push"], step.byDelta ? 0 : 1);
    if (std::string_view(step.name) == "one line edited") {
      editDelta = bytesAfter["/v1/push/delta"] - bytesBefore["/v1/push/delta"];
      editFull = fullAfter["/v1/push"] - fullBefore["/v1/push"] + fullAfter["/v1/blob"] - fullBefore["/v1/blob"];
    }
  }
  // The device of the old hub never tried what that hub does not offer.
  auto oldRequests = requestsByEndpoint(*old_);
  EXPECT_EQ(oldRequests["/v1/push/delta"] + oldRequests["/v1/delta"] + oldRequests["other"], 0);
  // A one-line edit sends a few hundred bytes instead of every chunk
  // reference and the whole manifest.
  EXPECT_LT(editDelta, 1024);
  EXPECT_GT(editFull, 20 * editDelta);
}

// A delta the hub cannot rebuild into the manifest it names (here the
// device's memo of the parent was wrong) is refused, and the push goes
// out in full: the stored manifest is the one a full push stores.
TEST_F(DeltaSync, ADeltaThatDoesNotRebuildTheManifestFallsBackToAFullPush) {
  writeFile(rootA_ / "z.txt", "v1");
  // The content z.txt gets next is on the hub already: the wrong memo
  // makes the push think so of z.txt too.
  writeFile(rootA_ / "y.txt", "v2");
  std::string p = sync(newSide_);
  ASSERT_EQ(sync(oldSide_), p);
  writeFile(rootA_ / "z.txt", "v2");
  // The memo claims the parent already held z.txt as it is now: the delta
  // then leaves z.txt out, and the hub keeps the parent's.
  auto built = manifest::Build(rootA_, nullptr, &guard_);
  ASSERT_TRUE(built);
  newSide_.memoA = ManifestMemo{p, std::make_shared<const std::vector<manifest::Entry>>(built->manifest.Entries), {}};
  auto before = metricByEndpoint(*new_);
  auto r = Push({.client = *newSide_.a, .root = rootA_, .share = share_, .guard = &guard_}, p,
                {.carry = Carry{.Manifests = &newSide_.memoA}});
  ASSERT_TRUE(r) << r.error().message();
  auto after = metricByEndpoint(*new_);
  EXPECT_FALSE(r->Conflict);
  EXPECT_EQ(r->Snapshot, treeID(rootA_));
  EXPECT_EQ(after["/v1/push/delta"] - before["/v1/push/delta"], 1);
  EXPECT_EQ(after["/v1/push"] - before["/v1/push"], 1);
  EXPECT_EQ(sync(oldSide_), r->Snapshot);
  EXPECT_EQ(storedManifest(newSide_, r->Snapshot), storedManifest(oldSide_, r->Snapshot));
  EXPECT_EQ(newSide_.a->Head(share_).value(), r->Snapshot);
}

// A push by delta on a parent that is no longer the head is a conflict as
// a full push's is, and Sync's retry then lands both edits.
TEST_F(DeltaSync, AConflictByDeltaIsReportedAsAFullPushReportsIt) {
  std::map<std::string, PushResult> results;
  for (Side* s : {&newSide_, &oldSide_}) {
    TempDir dirs{"varnix-delta-conflict"};
    fs::path a = dirs / "a", b = dirs / "b";
    writeFile(a / "shared.txt", "base");
    auto p = Push({.client = *s->a, .root = a, .share = share_, .guard = &guard_}, "");
    ASSERT_TRUE(p);
    writeFile(b / "shared.txt", "base");
    writeFile(b / "from-b.txt", "b");
    auto q = Push({.client = *s->b, .root = b, .share = share_, .guard = &guard_}, p->Snapshot);
    ASSERT_TRUE(q && !q->Conflict);
    writeFile(a / "from-a.txt", "a");
    auto late = Push({.client = *s->a, .root = a, .share = share_, .guard = &guard_}, p->Snapshot);
    ASSERT_TRUE(late) << late.error().message();
    EXPECT_TRUE(late->Conflict);
    EXPECT_EQ(late->Head, q->Snapshot);
    EXPECT_EQ(late->Snapshot, "");
    results[s == &newSide_ ? "new" : "old"] = *late;

    ManifestMemo memo;
    Carry carry{.Manifests = &memo};
    auto synced = Sync({.client = *s->a, .root = a, .share = share_, .guard = &guard_, .host = "host"}, p->Snapshot,
                       {.stamp = stamp, .carry = carry});
    ASSERT_TRUE(synced) << synced.error().message();
    EXPECT_EQ(files(a), (std::vector<std::string>{"from-a.txt", "from-b.txt", "shared.txt"}));
    EXPECT_EQ(s->a->Head(share_).value(), synced->Base);
    EXPECT_EQ(synced->Base, treeID(a));
  }
  EXPECT_EQ(results["new"].Head, results["old"].Head);
  EXPECT_EQ(results["new"].Uploaded, results["old"].Uploaded);
  EXPECT_GE(requestsByEndpoint(*new_)["/v1/push/delta"], 2);
}

// One byte changed in the middle of a large file: the push names only the
// chunks that changed, as an edit of the file's chunk list.
TEST_F(DeltaSync, OneByteInALargeFileSendsOnlyTheChangedChunks) {
  std::mt19937_64 rng(11);
  std::string big(8 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  writeFile(rootA_ / "big.bin", big);
  std::string p = sync(newSide_);
  ASSERT_EQ(sync(oldSide_), p);
  auto oldEntries = newSide_.memoA.entries;
  ASSERT_TRUE(oldEntries);
  big[big.size() / 2] ^= 1;
  writeFile(rootA_ / "big.bin", big);

  auto before = metricByEndpoint(*new_, "varnix_hub_request_bytes_total", "in");
  auto fullBefore = metricByEndpoint(*old_, "varnix_hub_request_bytes_total", "in");
  std::string q = sync(newSide_);
  ASSERT_EQ(sync(oldSide_), q);
  auto after = metricByEndpoint(*new_, "varnix_hub_request_bytes_total", "in");
  auto fullAfter = metricByEndpoint(*old_, "varnix_hub_request_bytes_total", "in");

  // The delta itself: one edit whose own hashes are exactly the new chunks.
  manifest::Delta d = manifest::MakeDelta(*oldEntries, *newSide_.memoA.entries);
  ASSERT_EQ(d.Entries.size(), 1u);
  ASSERT_TRUE(d.Entries[0].Edit);
  chunk::DigestTable<chunk::Digest> known;
  for (const auto& e : *oldEntries)
    for (const auto& c : e.Chunks) known.insert(c);
  std::vector<chunk::Digest> own, fresh;
  for (const auto& op : d.Entries[0].Ops)
    if (op.Count == 0) own.push_back(op.Hash);
  for (const auto& c : (*newSide_.memoA.entries)[0].Chunks)
    if (known.find(c) == nullptr) fresh.push_back(c);
  EXPECT_EQ(own, fresh);
  EXPECT_GE(own.size(), 1u);
  EXPECT_LE(own.size(), 3u);
  // On the wire: the push is a few hundred bytes; in full it carries the
  // file's hundreds of chunk hashes twice (manifest and references).
  const long pushed = after["/v1/push/delta"] - before["/v1/push/delta"];
  EXPECT_LT(pushed, 1024);
  // Nor does the push ask the hub after the chunks its parent already named.
  EXPECT_LT(after["/v1/have"] - before["/v1/have"], 1024);
  EXPECT_GT(fullAfter["/v1/push"] - fullBefore["/v1/push"], 20 * pushed);
}

// A pull of a head asks for the delta from the base the device holds; a
// memo that is not what it claims, or a hub without deltas, costs the
// whole manifest and gives the same tree.
TEST_F(DeltaSync, PullByDeltaAndItsFallbacks) {
  fillTree(rootA_, 100);
  for (Side* s : {&newSide_, &oldSide_}) {
    SCOPED_TRACE(s == &newSide_ ? "new hub" : "old hub");
    TempDir dir{"varnix-delta-pull"};
    fs::path b = dir / "b";
    fs::create_directories(b);
    s->memoA = {};
    s->baseA.clear();
    std::string p = sync(*s);
    std::vector<std::string> seen;
    std::mutex mu;
    s->b->SetObserver([&](std::string_view method, std::string_view path) {
      std::lock_guard lk(mu);
      seen.push_back(std::string(method) + " " + std::string(path.substr(0, path.find('?'))));
    });
    ManifestMemo memo;
    auto pull = [&](std::string_view base) {
      seen.clear();
      auto r = Pull({.client = *s->b, .root = b, .share = share_, .guard = &guard_, .host = "host"}, base,
                    {.stamp = stamp, .carry = Carry{.Manifests = &memo}});
      EXPECT_TRUE(r) << r.error().message();
      return r ? r->Snapshot : "";
    };
    ASSERT_EQ(pull(""), p);
    ASSERT_EQ(memo.id, p);
    auto count = [&](const std::string& what) { return std::count(seen.begin(), seen.end(), what); };

    struct Case {
      const char* name;
      bool damage;  // the memo of the base holds other entries than the base's
    } cases[] = {{"memo of the base", false}, {"damaged memo", true}};
    std::string base = p;
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      writeFile(rootA_ / "d1" / "e1" / "f1.txt", "edit " + std::to_string(++n) + "\n");
      std::string q = sync(*s);
      if (c.damage) {
        auto wrong = *memo.entries;
        wrong.erase(wrong.begin());
        memo.entries = std::make_shared<const std::vector<manifest::Entry>>(std::move(wrong));
      }
      ASSERT_EQ(pull(base), q);
      EXPECT_EQ(readFile(b / "d1" / "e1" / "f1.txt"), readFile(rootA_ / "d1" / "e1" / "f1.txt"));
      EXPECT_EQ(files(b), files(rootA_));
      const bool byDelta = s == &newSide_;
      EXPECT_EQ(count("GET " + std::string(proto::DeltaPath)), byDelta ? 1 : 0);
      EXPECT_EQ(count("GET /v1/blob/" + q), byDelta && !c.damage ? 0 : 1);
      base = q;
    }
  }
}

// The base's manifest kept on disk reads back only for that snapshot and
// only whole.
TEST_F(DeltaSync, TheManifestFileIsOnlyACache) {
  writeFile(rootA_ / "a.txt", "a");
  std::string p = sync(newSide_);
  const std::string file = (tmp_ / "cache" / "manifests" / "key").string();
  std::string saved;
  ASSERT_TRUE(SaveManifest(file, newSide_.memoA, saved));
  EXPECT_EQ(saved, p);
  auto loaded = LoadManifest(file, p);
  ASSERT_TRUE(loaded.entries);
  EXPECT_EQ(*loaded.entries, *newSide_.memoA.entries);
  EXPECT_EQ(loaded.id, p);

  std::string bytes = readFile(file);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string base;
  } cases[] = {
      {"another snapshot", [] {}, chunk::Hash("another")},
      {"no base", [] {}, ""},
      {"damaged", [&] { writeFile(file, bytes.substr(0, bytes.size() - 1) + "x"); }, p},
      {"cut short", [&] { writeFile(file, bytes.substr(0, bytes.size() / 2)); }, p},
      {"missing", [&] { fs::remove(file); }, p},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto m = LoadManifest(file, c.base);
    EXPECT_TRUE(m.id.empty()) << c.name;
    EXPECT_FALSE(m.entries) << c.name;
  }
}

// A device that pushes only through /v1/have and /v1/push after others pushed
// by delta: its full push is taken on top, with the id every device
// computes for that tree, and deltas go on from there.
TEST_F(DeltaSync, AFullPushAfterDeltaPushesAgrees) {
  fillTree(rootA_, 50);
  sync(newSide_);
  writeFile(rootA_ / "d0" / "e0" / "f0.txt", "by delta\n");
  std::string head = sync(newSide_);
  ASSERT_GE(requestsByEndpoint(*new_)["/v1/push/delta"], 1);

  // As a client of an older release: the whole manifest uploaded as a
  // blob, every chunk referenced, through /v1/have, /v1/blob and /v1/push.
  writeFile(rootA_ / "d0" / "e0" / "f0.txt", "in full\n");
  auto built = manifest::Build(rootA_, nullptr, &guard_);
  ASSERT_TRUE(built);
  std::string encoded = built->manifest.Marshal().value();
  std::string id = chunk::Hash(encoded);
  ASSERT_TRUE(newSide_.b->PutBlob(id, encoded));
  ASSERT_TRUE(newSide_.b->PutBlob(chunk::Hash(std::string_view("in full\n")), "in full\n"));
  std::vector<proto::ChunkRef> refs;
  for (const auto& e : built->manifest.Entries)
    for (const auto& c : e.Chunks) refs.push_back(proto::ChunkRef{chunk::hexOf(c), 0});
  auto pushed = newSide_.b->Push(share_, head, id, refs);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_FALSE(pushed->conflict);
  EXPECT_EQ(pushed->snapshot, id);

  // The device that pushes by delta pulls it, finds its tree the same,
  // and pushes its next edit by delta on top of it.
  EXPECT_EQ(sync(newSide_), id);
  writeFile(rootA_ / "d0" / "e0" / "f0.txt", "by delta again\n");
  auto before = requestsByEndpoint(*new_);
  std::string next = sync(newSide_);
  EXPECT_EQ(requestsByEndpoint(*new_)["/v1/push/delta"] - before["/v1/push/delta"], 1);
  EXPECT_EQ(next, treeID(rootA_));
  EXPECT_EQ(storedManifest(newSide_, next), manifest::Build(rootA_, nullptr, &guard_)->manifest.Marshal().value());
}

}  // namespace
}  // namespace varnix::syncer
