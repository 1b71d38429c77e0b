// Two varnix-hub processes on one PostgreSQL database, as nodes behind a
// load balancer: a device on each node sees the other's edits, concurrent
// pushes through both nodes leave one winner, a node killed in the middle
// of pushes leaves a consistent history, and a node that loses the
// database ends its event streams and comes back by itself.
#include <atomic>
#include <thread>

#include "helpers.hpp"
#include "hub/pg.hpp"
#include "identity/identity.hpp"
#include "support/pg_cluster.hpp"

namespace varnix::hubtest {
namespace {

using testsupport::Hub;

class Cluster : public HubFixture {
 protected:
  Backend backend() const override { return Backend::Postgres; }

  // hub is node 1; node2 serves the same store. blobDir: a directory both
  // share for blobs, "" for blobs in the database.
  void startNodes(const std::string& blobDir = "") {
    HubFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    args_ = hub->stateArgs();
    auto store = std::find(args_.begin(), args_.end(), "--store");
    ASSERT_NE(store, args_.end());
    url_ = *(store + 1);
    if (!blobDir.empty()) {
      // Node 1 restarts on the shared directory too.
      ASSERT_TRUE(hub->stop());
      testsupport::HubOptions o;
      o.storeArgs = {"--store", url_};
      o.serveArgs = {"--blob-dir", blobDir};
      auto h = Hub::start(o);
      ASSERT_TRUE(h) << h.error().message();
      hub = std::move(*h);
    }
    testsupport::HubOptions o;
    o.storeArgs = {"--store", url_};
    if (!blobDir.empty()) o.serveArgs = {"--blob-dir", blobDir};
    auto h = Hub::start(o);
    ASSERT_TRUE(h) << h.error().message();
    node2 = std::move(*h);
    ASSERT_TRUE(hub->createLegacyShare("team"));
  }
  void SetUp() override {}  // each test starts its nodes
  void TearDown() override {
    via(nullptr);
    if (node2) (void)node2->stop();
    HubFixture::TearDown();
  }

  Device enrolVia(const Hub* node) {
    via(node);
    Device d = enrol();
    via(nullptr);
    return d;
  }
  std::string event(const std::string& snapshot) {
    return R"({"share":"team","snapshot":")" + snapshot + "\"}";
  }
  std::string headVia(const Hub* node, const Device& d) {
    via(node);
    auto r = call("GET", "/v1/head?share=team", "", d.bearer);
    via(nullptr);
    auto h = proto::decodeAs<proto::HeadResponse>(r.body);
    return h ? h->head : "?";
  }

  std::unique_ptr<Hub> node2;
  std::vector<std::string> args_;
  std::string url_;
};

TEST_F(Cluster, EditsArriveBothWaysWhereverTheBlobsAre) {
  testsupport::TempDir shared("varnix-blobs");
  for (std::string blobDir : {std::string(), shared.path().string()}) {
    SCOPED_TRACE(blobDir.empty() ? "blobs in the database" : "blobs in a shared directory");
    startNodes(blobDir);
    if (IsSkipped() || HasFatalFailure()) return;
    Device a = enrolVia(hub.get());
    Device b = enrolVia(node2.get());
    EventReader onNode1(hub->url() + "/v1/events?share=team", a.bearer);
    EventReader onNode2(node2->url() + "/v1/events?share=team", b.bearer);
    ASSERT_EQ(onNode1.waitOpen(), 200);
    ASSERT_EQ(onNode2.waitOpen(), 200);

    // A edits through node 1; B hears of it on node 2 and reads it there.
    const std::string bytesA = "written on A " + blobDir;
    std::string chunkA = putBlob(a, bytesA);
    std::string m1 = putManifest(a, {chunkA}, "a.txt");
    ASSERT_FALSE(push(a, "team", "", m1).conflict);
    EXPECT_EQ(onNode2.waitLines(1), std::vector<std::string>{event(m1)});
    EXPECT_EQ(headVia(node2.get(), b), m1);
    via(node2.get());
    EXPECT_EQ(call("GET", "/v1/blob/" + chunkA, "", b.bearer).body, bytesA);

    // B edits on top through node 2; A hears of it on node 1.
    const std::string bytesB = "written on B " + blobDir;
    std::string chunkB = putBlob(b, bytesB);
    std::string m2 = putManifest(b, {chunkB}, "b.txt");
    ASSERT_FALSE(push(b, "team", m1, m2).conflict);
    via(nullptr);
    auto lines = onNode1.waitLines(2);
    EXPECT_EQ(lines, (std::vector<std::string>{event(m1), event(m2)}));
    EXPECT_EQ(call("GET", "/v1/blob/" + chunkB, "", a.bearer).body, bytesB);
    TearDown();
    hub.reset();
    node2.reset();
  }
}

TEST_F(Cluster, ConcurrentPushesThroughBothNodesLeaveExactlyOneWinner) {
  startNodes();
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr int kDevices = 8;
  std::vector<Device> devs;
  std::vector<std::string> manifests;
  for (int i = 0; i < kDevices; ++i) {
    const Hub* node = i % 2 ? node2.get() : hub.get();
    devs.push_back(enrolVia(node));
    via(node);
    manifests.push_back(putManifest(devs.back(), {}, "f" + std::to_string(i)));
    via(nullptr);
  }
  std::atomic<int> winners{0}, conflicts{0}, failures{0};
  std::vector<std::thread> pushers;
  for (int i = 0; i < kDevices; ++i)
    pushers.emplace_back([&, i] {
      proto::PushRequest p;
      p.share = "team";
      p.manifest_hash = manifests[i];
      auto r = testsupport::httpRequest("POST", (i % 2 ? node2 : hub)->url() + "/v1/push", proto::encode(p),
                                        {"Authorization: Bearer " + devs[i].bearer});
      auto out = r ? proto::decodeAs<proto::PushResponse>(r->body) : Result<proto::PushResponse>(fail(r.error()));
      if (!r || r->status != 200 || !out) ++failures;
      else if (out->conflict) ++conflicts;
      else ++winners;
    });
  for (auto& t : pushers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(conflicts, kDevices - 1);
  std::string head = headVia(hub.get(), devs[0]);
  EXPECT_EQ(headVia(node2.get(), devs[1]), head);
  auto log = proto::decodeAs<proto::LogResponse>(call("GET", "/v1/log?share=team", "", devs[0].bearer).body);
  ASSERT_TRUE(log && log->snapshots);
  ASSERT_EQ(log->snapshots->size(), 1u);
  EXPECT_EQ((*log->snapshots)[0].id, head);
}

TEST_F(Cluster, ANodeKilledInTheMiddleOfPushesLeavesAConsistentHead) {
  startNodes();
  if (IsSkipped() || HasFatalFailure()) return;
  Device a = enrolVia(hub.get());
  Device b = enrolVia(node2.get());
  // A pushes one snapshot after another through node 1 until it dies.
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  const std::string url1 = hub->url();
  std::thread pusher([&] {
    std::string parent;
    for (int i = 0; !stop; ++i) {
      std::string chunk = "version " + std::to_string(i);
      std::string h = hashOf(chunk);
      auto put = testsupport::httpRequest("PUT", url1 + "/v1/blob/" + h, chunk, {"Authorization: Bearer " + a.bearer});
      std::string m = R"({"Entries":[{"Path":"f","Mode":420,"Size":1,"Chunks":[")" + h + R"("]}]})";
      auto putM = testsupport::httpRequest("PUT", url1 + "/v1/blob/" + hashOf(m), m,
                                           {"Authorization: Bearer " + a.bearer});
      proto::PushRequest p;
      p.share = "team";
      p.parent = parent;
      p.manifest_hash = hashOf(m);
      auto r = testsupport::httpRequest("POST", url1 + "/v1/push", proto::encode(p),
                                        {"Authorization: Bearer " + a.bearer}, std::chrono::seconds(5));
      if (!put || !putM || !r || r->status != 200) break;
      auto out = proto::decodeAs<proto::PushResponse>(r->body);
      if (!out || out->conflict) break;
      parent = out->head;
      ++accepted;
    }
  });
  while (accepted < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  hub->kill();
  stop = true;
  pusher.join();

  // Through node 2: the history is one chain, and the head is its newest
  // snapshot, whose blobs are all there.
  via(node2.get());
  auto log = proto::decodeAs<proto::LogResponse>(call("GET", "/v1/log?share=team", "", b.bearer).body);
  ASSERT_TRUE(log && log->snapshots);
  const auto& snaps = *log->snapshots;
  ASSERT_GE(snaps.size(), 5u);
  for (size_t i = 0; i + 1 < snaps.size(); ++i) EXPECT_EQ(snaps[i].parent, snaps[i + 1].id) << i;
  EXPECT_EQ(snaps.back().parent, "");
  std::string head = headVia(node2.get(), b);
  EXPECT_EQ(head, snaps.front().id);
  via(node2.get());
  auto manifest = call("GET", "/v1/blob/" + head, "", b.bearer);
  ASSERT_EQ(manifest.status, 200);
  auto named = hashOf("version " + std::to_string(snaps.size() - 1));
  EXPECT_NE(manifest.body.find(named), std::string::npos) << manifest.body;
  EXPECT_EQ(call("GET", "/v1/blob/" + named, "", b.bearer).status, 200);
  // And B goes on from there.
  std::string next = putManifest(b, {}, "after");
  EXPECT_FALSE(push(b, "team", head, next).conflict);
}

TEST_F(Cluster, ANodeThatLosesTheDatabaseEndsItsStreamsAndComesBack) {
  startNodes();
  if (IsSkipped() || HasFatalFailure()) return;
  Device a = enrolVia(hub.get());
  Device b = enrolVia(node2.get());
  {
    EventReader before(hub->url() + "/v1/events?share=team", a.bearer);
    ASSERT_EQ(before.waitOpen(), 200);
    std::string why;
    auto* pg = testsupport::PgCluster::shared(&why);
    ASSERT_NE(pg, nullptr) << why;
    // Every connection of both nodes goes, as in a database failover.
    ASSERT_TRUE(pg->dropConnections(url_));
    for (int i = 0; i < 300 && !before.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(before.ended()) << "the stream outlived the node's database connection";
  }
  // The node connects again by itself: a new stream is admitted and hears
  // a push made through the other node.
  std::unique_ptr<EventReader> after;
  for (int i = 0; i < 100; ++i) {
    after = std::make_unique<EventReader>(hub->url() + "/v1/events?share=team", a.bearer);
    if (after->waitOpen() == 200) break;
    after.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(after, nullptr) << hub->log();
  via(node2.get());
  std::string m = putManifest(b, {}, "after-failover");
  ASSERT_FALSE(push(b, "team", "", m).conflict);
  EXPECT_EQ(after->waitLines(1), std::vector<std::string>{event(m)});
}

class Migrate : public HubFixture {};

TEST_F(Migrate, AnEmbeddedHubMovesWholeAndItsDevicesKeepTheirBearers) {
  if (!testsupport::PgCluster::installed()) GTEST_SKIP() << kNoPostgres;
  // An embedded hub with a member share, content, history and an open invite.
  Device owner = enrol("olivia");
  publish(owner, "s");
  std::string chunk = putBlob(owner, "the content");
  std::string m1 = putManifest(owner, {chunk}, "a");
  ASSERT_FALSE(push(owner, "s", "", m1).conflict);
  std::string m2 = putManifest(owner, {chunk}, "b");
  ASSERT_FALSE(push(owner, "s", m1, m2).conflict);
  proto::InviteRequest inv;
  inv.share = "s";
  inv.principal = "vic";
  inv.role = "viewer";
  auto invite = proto::decodeAs<proto::InviteResponse>(call("POST", "/v1/invite", proto::encode(inv), owner.bearer).body);
  ASSERT_TRUE(invite);
  std::string logBefore = call("GET", "/v1/log?share=s", "", owner.bearer).body;
  ASSERT_TRUE(hub->stop());

  auto store = pgStoreArgs();
  ASSERT_TRUE(store) << store.error().message();
  const std::string url = (*store)[1];
  auto moved = hubCmd({"migrate", "--from", hub->dataDir().string(), "--to", url});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_NE(moved.out.find("1 devices"), std::string::npos) << moved.out;
  EXPECT_NE(moved.out.find("2 snapshots"), std::string::npos) << moved.out;
  // The device keeps its id and key: the list shows both from the database.
  auto devices = hubCmd({"device", "list", "--store", url});
  ASSERT_EQ(devices.code, 0) << devices.err;
  EXPECT_NE(devices.out.find(owner.id + "  " + identity::FingerprintOf(owner.pub) + "  olivia"), std::string::npos)
      << devices.out;

  testsupport::HubOptions o;
  o.storeArgs = *store;
  auto h = Hub::start(o);
  ASSERT_TRUE(h) << h.error().message();
  auto embedded = std::move(hub);  // its data directory stays for another try
  hub = std::move(*h);
  // The same bearer, the same history, the same bytes; the invite redeems
  // on the new store, and history goes on from the copied head.
  EXPECT_EQ(call("GET", "/v1/log?share=s", "", owner.bearer).body, logBefore);
  EXPECT_EQ(call("GET", "/v1/blob/" + chunk, "", owner.bearer).body, "the content");
  Device vic = redeem(invite->token);
  EXPECT_EQ(call("GET", "/v1/head?share=s", "", vic.bearer).status, 200);
  std::string m3 = putManifest(owner, {chunk}, "c");
  EXPECT_FALSE(push(owner, "s", m2, m3).conflict);
  auto log = proto::decodeAs<proto::LogResponse>(call("GET", "/v1/log?share=s", "", owner.bearer).body);
  ASSERT_TRUE(log && log->snapshots);
  EXPECT_EQ(log->snapshots->size(), 3u);

  // A target that holds a hub is refused and left as it was.
  auto again = hubCmd({"migrate", "--from", embedded->dataDir().string(), "--to", url});
  EXPECT_NE(again.code, 0);
  EXPECT_NE(again.err.find("already holds a hub"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("password"), std::string::npos);
  auto after = proto::decodeAs<proto::LogResponse>(call("GET", "/v1/log?share=s", "", owner.bearer).body);
  ASSERT_TRUE(after && after->snapshots);
  EXPECT_EQ(after->snapshots->size(), 3u);
}

// What the hub shows of a connection string: never its password.
TEST(PgUrl, DescribeNeverShowsAPassword) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"postgres://hub:s3cret@db.example:5433/varnix", "postgres://hub@db.example:5433/varnix"},
      {"postgresql://hub@db.example/varnix?password=s3cret&sslmode=require", "postgres://hub@db.example/varnix"},
      {"postgresql:///varnix?host=/run/postgresql&user=hub&password=s3cret",
       "postgres://hub@/varnix (socket in /run/postgresql)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub::pg::describe(c.url), c.want);
    EXPECT_EQ(hub::pg::describe(c.url).find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace varnix::hubtest
