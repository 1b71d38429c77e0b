// Every client operation against the real varnix-hub on a loopback port.
#include <gtest/gtest.h>

#include <thread>

#include "chunk/chunk.hpp"
#include "identity/identity.hpp"
#include "manifest/manifest.hpp"
#include "support/support.hpp"
#include "transport/client.hpp"

namespace varnix::transport {
namespace {

using namespace std::chrono_literals;
using testsupport::Hub;

// Pairs a client with the device id the hub issued at join; the id stays empty when the join
// failed.
struct Device {
  std::unique_ptr<Client> client;
  std::string id;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Metrics are switched on so BlobsPushHeadLogAndEvents can poll the hub's count of open event
    // streams.
    testsupport::HubOptions o;
    o.metrics = true;
    auto h = Hub::start(o);
    ASSERT_TRUE(h) << h.error().message();
    hub = std::move(*h);
  }

  // A client enrolled with token (a fresh hub token when empty).
  Device join(std::string token = "") {
    // EXPECT rather than ASSERT is used because gtest's ASSERT only works in void functions; on
    // failure an empty token is passed on, the join fails and the id stays empty.
    if (token.empty()) {
      auto t = hub->token();
      EXPECT_TRUE(t) << t.error().message();
      token = t.value_or("");
    }
    auto key = identity::Generate();
    EXPECT_TRUE(key);
    Device d{Client::New(hub->url()), ""};
    auto j = d.client->Join(token, "test-host", key->Public, key->Private);
    EXPECT_TRUE(j) << j.error().message();
    if (j) d.id = j->device_id;
    return d;
  }

  // Uploads one file's chunk and a manifest naming it; returns the manifest id.
  std::string uploadSnapshot(Client& c, const std::string& content, std::vector<proto::ChunkRef>* chunks) {
    // Stores the whole content as one chunk under its hash, then a manifest with a single entry
    // a.txt (mode 0644, the content size, the content's digest), stored under the hash of its
    // marshalled bytes, which is the returned id.
    std::string h = chunk::Hash(content);
    EXPECT_TRUE(c.PutBlob(h, content));
    manifest::Manifest m;
    m.Entries.push_back(manifest::Entry{"a.txt", 0644, static_cast<int64_t>(content.size()), {chunk::HashDigest(content)}});
    auto bytes = m.Marshal();
    EXPECT_TRUE(bytes);
    std::string id = chunk::Hash(*bytes);
    EXPECT_TRUE(c.PutBlob(id, *bytes));
    // Records the chunk's hash and size so a later Push can list it.
    chunks->push_back(proto::ChunkRef{h, static_cast<int64_t>(content.size())});
    return id;
  }

  std::unique_ptr<Hub> hub;
};

TEST_F(HubTest, JoinStoresBearerAndRefusedJoinLeavesItAlone) {
  auto key = identity::Generate();
  ASSERT_TRUE(key);
  // The base URL carries a trailing slash, yet the later join through this client still succeeds.
  auto c = Client::New(hub->url() + "/");
  c->SetBearer("before");
  // A refused join must leave the bearer set beforehand untouched; only a successful one replaces
  // it.
  auto refused = c->Join("not-a-token", "h", key->Public, key->Private);
  ASSERT_FALSE(refused);
  // Only the status class is checked: the message holds "(status 4" followed by any 4xx digits.
  EXPECT_NE(refused.error().message().find("(status 4"), std::string::npos) << refused.error().message();
  EXPECT_EQ(c->Bearer(), "before");

  auto token = hub->token();
  ASSERT_TRUE(token);
  auto joined = c->Join(*token, "h", key->Public, key->Private);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_FALSE(joined->device_id.empty());
  EXPECT_EQ(c->Bearer(), joined->bearer);

  // A redeemed token cannot enrol a second time.
  auto again = Client::New(hub->url())->Join(*token, "h", key->Public, key->Private);
  EXPECT_FALSE(again);
}

TEST_F(HubTest, UnknownBearerIsRefusedWith401) {
  auto c = Client::New(hub->url());
  c->SetBearer("no-such-bearer");
  // Both a read and an upload report the hub's 401 through the error code, not only in the message
  // text.
  auto head = c->Head("web");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code(), 401) << head.error().message();
  auto put = c->PutBlob(chunk::Hash("x"), "x");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code(), 401);
}

TEST_F(HubTest, BlobsPushHeadLogAndEvents) {
  Device a = join();
  Device b = join();
  ASSERT_TRUE(a.client->Publish("web"));
  // A fresh share has no head and an empty history.
  auto head = a.client->Head("web");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(*head, "");

  // a follows the share's stream on another thread while it pushes.
  std::vector<std::pair<std::string, std::string>> seen;
  std::mutex mu;
  std::condition_variable cv;
  std::stop_source stop;
  Result<void> streamEnd;
  // Events blocks on this thread until the stop token fires; each event is appended under mu and
  // wakes the waiter further down.
  std::jthread follower([&] {
    streamEnd = a.client->Events(stop.get_token(), "web", [&](const std::string& s, const std::string& snap) {
      std::lock_guard lk(mu);
      seen.emplace_back(s, snap);
      cv.notify_all();
    });
  });

  std::string content(200000, 'c');
  std::vector<proto::ChunkRef> chunks;
  a.client->SetCompress(true);
  std::string id = uploadSnapshot(*a.client, content, &chunks);
  // Have answers with the hashes the hub lacks: the chunk and manifest just uploaded are present,
  // so only the never-uploaded hash comes back.
  auto missing = a.client->Have({chunks[0].hash, id, chunk::Hash("never uploaded")});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, std::vector<std::string>{chunk::Hash("never uploaded")});
  auto none = a.client->Have({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Push only once the hub counts the stream as open, so its event is due.
  for (int i = 0;; ++i) {
    auto m = hub->metrics();
    ASSERT_TRUE(m) << m.error().message();
    if (m->find("varnix_hub_event_streams 1\n") != std::string::npos) break;
    ASSERT_LT(i, 2000) << "event stream never opened";
    std::this_thread::sleep_for(10ms);
  }
  // Parent "" makes this the share's first snapshot, after which the head is id.
  auto push = a.client->Push("web", "", id, chunks);
  ASSERT_TRUE(push) << push.error().message();
  EXPECT_FALSE(push->conflict);
  EXPECT_EQ(push->snapshot, id);
  EXPECT_EQ(push->head, id);

  // Repeating the same push with the old parent still succeeds and reports the head as id.
  auto stale = a.client->Push("web", "", id, chunks);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->head, id);

  std::vector<proto::ChunkRef> chunks2;
  std::string id2 = uploadSnapshot(*a.client, "other content", &chunks2);
  // A different snapshot on the stale parent "" is answered as a conflict rather than an error,
  // and the head stays id.
  auto conflict = a.client->Push("web", "", id2, chunks2);
  ASSERT_TRUE(conflict);
  EXPECT_TRUE(conflict->conflict);
  EXPECT_EQ(conflict->head, id);

  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0], std::make_pair(std::string("web"), id));
  }
  // Stopping the token ends Events with a Canceled error rather than success.
  stop.request_stop();
  follower.join();
  ASSERT_FALSE(streamEnd);
  EXPECT_TRUE(streamEnd.error().isKind(ErrorKind::Canceled));

  auto log = a.client->Log("web");
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_TRUE(log->snapshots.has_value());
  ASSERT_EQ(log->snapshots->size(), 1u);
  EXPECT_EQ(log->snapshots->at(0).id, id);
  EXPECT_EQ(log->snapshots->at(0).parent, "");
  EXPECT_EQ(log->snapshots->at(0).device, a.id);
  EXPECT_GT(log->snapshots->at(0).created_at, 1600000000);

  // Blobs come back the same with and without gzip on the wire.
  for (bool compress : {true, false}) {
    a.client->SetCompress(compress);
    auto got = a.client->GetBlob(chunks[0].hash);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, content);
  }
  // A device outside the share finds its blobs as absent as unknown ones.
  for (const std::string& h : {chunks[0].hash, chunk::Hash("never uploaded")}) {
    auto unknown = b.client->GetBlob(h);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), 404);
  }
}

TEST_F(HubTest, InvitesMembersAndRevocation) {
  Device owner = join();
  ASSERT_TRUE(owner.client->Publish("docs"));
  auto members = owner.client->Members("docs");
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_FALSE(members->legacy);
  ASSERT_TRUE(members->members.has_value());
  ASSERT_EQ(members->members->size(), 1u);
  EXPECT_EQ(members->members->at(0).role, "owner");

  // The returned invite token is then used to join; the final true shows up below as can_reshare.
  auto invite = owner.client->Invite("docs", "carol", "editor", true);
  ASSERT_TRUE(invite) << invite.error().message();
  Device carol = join(*invite);
  ASSERT_FALSE(carol.id.empty());
  auto head = carol.client->Head("docs");
  EXPECT_TRUE(head) << head.error().message();

  members = owner.client->Members("docs");
  ASSERT_TRUE(members);
  bool found = false;
  for (const auto& m : members->members.value_or(std::vector<proto::Member>{}))
    if (m.principal == "carol") {
      found = true;
      EXPECT_EQ(m.role, "editor");
      EXPECT_TRUE(m.can_reshare);
    }
  EXPECT_TRUE(found);

  auto revoked = owner.client->Invite("docs", "dave", "viewer", false);
  ASSERT_TRUE(revoked);
  // A revoked invite token can no longer enrol a device.
  ASSERT_TRUE(owner.client->RevokeInvite(*revoked));
  auto key = identity::Generate();
  auto dave = Client::New(hub->url())->Join(*revoked, "h", key->Public, key->Private);
  EXPECT_FALSE(dave);

  // A viewer-less outsider is refused.
  Device outsider = join();
  auto refused = outsider.client->Members("docs");
  ASSERT_FALSE(refused);
  // Any 4xx code counts as refused; the exact status is not fixed.
  EXPECT_GE(refused.error().code(), 400);
  EXPECT_LT(refused.error().code(), 500);

  ASSERT_TRUE(hub->createLegacyShare("team"));
  // A legacy share answers even an outsider's Members call, flagged legacy.
  auto legacy = outsider.client->Members("team");
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_TRUE(legacy->legacy);
}

TEST_F(HubTest, HubDateIsCloseToOurClock) {
  // HubDate needs no bearer; the hub's Date header must lie within 60 seconds of the local clock
  // at seconds precision.
  auto t = Client::New(hub->url())->HubDate();
  ASSERT_TRUE(t) << t.error().message();
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_LT(std::chrono::abs(now - *t), 60s);
}

}  // namespace
}  // namespace varnix::transport
