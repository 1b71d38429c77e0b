// Blobs, presence checks and the compare-and-set push on a real hub.
#include <zlib.h>

#include <random>
#include <thread>

#include "common/gzip.hpp"
#include "helpers.hpp"

namespace varnix::hubtest {
namespace {

std::string gunzip(const std::string& data) {
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

class Blobs : public StoreFixture {};

TEST_P(Blobs, PutThenGetReturnsExactBytes) {
  Device d = enrol();
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  std::string h = putBlob(d, data);
  auto r = call("GET", "/v1/blob/" + h, "", d.bearer);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data);
  EXPECT_EQ(r.headers.count("content-encoding"), 0u);
  // Another device may not read it (no share of its names it), until it
  // uploads the same bytes itself.
  Device other = enrol();
  EXPECT_EQ(call("GET", "/v1/blob/" + h, "", other.bearer).status, 404);
  putBlob(other, data);
  EXPECT_TRUE(call("GET", "/v1/blob/" + h, "", other.bearer).body == data);
}

TEST_P(Blobs, GzipBothWays) {
  Device d = enrol();
  std::string data(100000, 'z');
  std::string h = hashOf(data);
  auto put = call("PUT", "/v1/blob/" + h, gzip(data), d.bearer, {"Content-Encoding: gzip"});
  ASSERT_TRUE(put.status == 200 || put.status == 201) << put.body;

  auto plain = call("GET", "/v1/blob/" + h, "", d.bearer);
  EXPECT_EQ(plain.body, data);
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);

  auto z = call("GET", "/v1/blob/" + h, "", d.bearer, {"Accept-Encoding: gzip"});
  EXPECT_EQ(z.headers["content-encoding"], "gzip");
  EXPECT_LT(z.body.size(), data.size());
  EXPECT_EQ(gunzip(z.body), data);
}

TEST_P(Blobs, RefusesWrongBytesAndBadHashes) {
  Device d = enrol();
  std::string h = hashOf("right");
  auto wrong = call("PUT", "/v1/blob/" + h, "wrong", d.bearer);
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(call("GET", "/v1/blob/" + h, "", d.bearer).status, 404);

  std::string upper = h;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, h.substr(1), h + "0", std::string("../../hub.db"), std::string(64, 'g')}) {
    EXPECT_EQ(call("PUT", "/v1/blob/" + bad, "right", d.bearer).status, 400) << bad;
    EXPECT_EQ(call("GET", "/v1/blob/" + bad, "", d.bearer).status, 400) << bad;
  }
  EXPECT_EQ(call("PUT", "/v1/blob/" + h, "not gzip", d.bearer, {"Content-Encoding: gzip"}).status, 400);
}

TEST_P(Blobs, HaveListsMissingInOrder) {
  Device d = enrol();
  std::string a = putBlob(d, "a"), c = putBlob(d, "c");
  std::string b = hashOf("b"), e = hashOf("e");
  proto::HaveRequest req;
  req.hashes = std::vector<std::string>{a, b, c, e};
  auto r = call("POST", "/v1/have", proto::encode(req), d.bearer);
  ASSERT_EQ(r.status, 200) << r.body;
  auto out = proto::decodeAs<proto::HaveResponse>(r.body);
  ASSERT_TRUE(out && out->missing);
  EXPECT_EQ(*out->missing, (std::vector<std::string>{b, e}));

  for (const char* body : {R"({"hashes":null})", R"({"hashes":[]})", "{}"}) {
    auto empty = call("POST", "/v1/have", body, d.bearer);
    EXPECT_EQ(empty.status, 200) << body;
    auto v = proto::decodeAs<proto::HaveResponse>(empty.body);
    ASSERT_TRUE(v);
    EXPECT_TRUE(!v->missing || v->missing->empty());
  }
  EXPECT_EQ(call("POST", "/v1/have", R"({"hashes":["nope"]})", d.bearer).status, 400);
  EXPECT_EQ(call("POST", "/v1/have", R"({"hashes":"x"})", d.bearer).status, 400);
  EXPECT_EQ(call("POST", "/v1/have", R"({"hashes":[1]})", d.bearer).status, 400);
  EXPECT_EQ(call("POST", "/v1/have", R"({"hashes":[)", d.bearer).status, 400);
}

// Blobs too large for a pack are files of their own: asked about before
// and after they are stored (the hub keeps their names in memory), and
// after a restart.
TEST_P(Blobs, HaveKnowsBlobsStoredAsFilesBeforeAndAfterARestart) {
  Device d = enrol();
  publish(d, "large");
  std::string big(200000, 'q'), other(150000, 'r');
  std::string b = hashOf(big), o = hashOf(other);
  EXPECT_EQ(missing(d, {b, o}), (std::vector<std::string>{b, o}));
  putBlob(d, big);
  ASSERT_FALSE(push(d, "large", "", putManifest(d, {b})).conflict);
  EXPECT_EQ(missing(d, {b, o}), std::vector<std::string>{o});
  // Sent again after it was found missing: still stored, and read back.
  auto again = call("POST", "/v1/blobs", o + " " + std::to_string(other.size()) + "\n" + other, d.bearer);
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_TRUE(call("GET", "/v1/blob/" + o, "", d.bearer).body == other);
  hub->kill();
  ASSERT_TRUE(hub->restart());
  EXPECT_EQ(missing(d, {b}), std::vector<std::string>{});
  EXPECT_TRUE(call("GET", "/v1/blob/" + b, "", d.bearer).body == big);
}

// A blob too large to be answered from memory (a large manifest) is read
// a piece at a time, pending or durable, and answered with its length ahead
// and its bytes exact; gzip when asked for and smaller, as a small blob is.
// On PostgreSQL it spans several parts.
TEST_P(Blobs, ALargeBlobIsSentAsItIsRead) {
  Device d = enrol();
  publish(d, "large");
  std::string patterned((2u << 20) + 777, '\0'), noise((1u << 20) + 4321, '\0');
  for (size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<char>((i * 7919) >> 5);
  std::mt19937 rng(5);
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string hashes[] = {putBlob(d, patterned), putBlob(d, noise)};
  auto expectServed = [&] {
    for (const auto* blob : {&patterned, &noise})
      for (bool gz : {false, true}) {
        SCOPED_TRACE(fmt::format("{} bytes, gzip {}", blob->size(), gz));
        std::vector<std::string> headers;
        if (gz) headers.push_back("Accept-Encoding: gzip");
        auto r = call("GET", "/v1/blob/" + hashOf(*blob), "", d.bearer, headers);
        EXPECT_EQ(r.status, 200);
        const bool zipped = gz && blob == &patterned;
        std::string want = zipped ? gzipBytes(*blob, kGzipFastLevel) : *blob;
        EXPECT_EQ(r.headers["content-encoding"], zipped ? "gzip" : "");
        EXPECT_EQ(r.headers["content-length"], std::to_string(want.size()));
        EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
        EXPECT_EQ(r.headers["vary"], "Accept-Encoding");
        EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
        EXPECT_TRUE(r.body == want) << r.body.size() << " bytes";
      }
  };
  expectServed();
  ASSERT_FALSE(push(d, "large", "", putManifest(d, {hashes[0], hashes[1]})).conflict);
  hub->kill();
  ASSERT_TRUE(hub->restart());
  expectServed();
}

// Many blobs in one request, offered by /v1/have answers and stored as
// one PUT each would store them.
TEST_P(Blobs, ABatchStoresEachBlobOrSaysWhichRecordIsWrong) {
  Device d = enrol();
  auto offer = call("POST", "/v1/have", R"({"hashes":null})", d.bearer);
  ASSERT_EQ(offer.status, 200);
  EXPECT_EQ(offer.headers["x-varnix-blob-batch"], "/v1/blobs");

  auto record = [](const std::string& bytes) { return hashOf(bytes) + " " + std::to_string(bytes.size()) + "\n" + bytes; };
  std::string big(100000, 'z');
  auto r = call("POST", "/v1/blobs", record("one") + record("") + record(big) + record("one"), d.bearer);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, R"({"stored":4})");
  for (const std::string& bytes : {std::string("one"), std::string(), big}) {
    auto g = call("GET", "/v1/blob/" + hashOf(bytes), "", d.bearer);
    EXPECT_EQ(g.status, 200);
    EXPECT_TRUE(g.body == bytes);
  }
  // Compressed like any upload; blobs the device could read already give 200.
  EXPECT_EQ(call("POST", "/v1/blobs", gzip(record("one")), d.bearer, {"Content-Encoding: gzip"}).status, 200);
  // Another device gets no access to them by a batch naming other bytes.
  Device other = enrol();
  EXPECT_EQ(call("GET", "/v1/blob/" + hashOf("one"), "", other.bearer).status, 404);

  struct Case {
    std::string body;
    std::string says;
  };
  const Case bad[] = {
      {hashOf("x") + " 1\ny" , "does not match its content"},
      {hashOf("x") + " 5\nx", "body ends within it"},
      {hashOf("x") + "  1\nx", "want"},
      {hashOf("x") + " 1x\nx", "want"},
      {hashOf("x") + " 1", "want"},
      {std::string(64, 'G') + " 1\nx", "invalid blob hash"},
  };
  for (const auto& c : bad) {
    auto e = call("POST", "/v1/blobs", record("before") + c.body, d.bearer);
    EXPECT_EQ(e.status, 400) << c.body;
    EXPECT_NE(e.body.find(c.says), std::string::npos) << e.body;
  }
  // Records before a bad one are stored.
  EXPECT_EQ(call("GET", "/v1/blob/" + hashOf("before"), "", d.bearer).status, 200);
  EXPECT_EQ(call("POST", "/v1/blobs", record("x"), "").status, 401);
  EXPECT_EQ(call("GET", "/v1/blobs", "", d.bearer).status, 405);
}

// Devices uploading at once, the same bytes and their own, by PUT and in
// batches: each upload makes the blob readable to its device and says so
// (201), whichever request stored the bytes, and every blob reads back.
TEST_P(Blobs, ConcurrentUploadsOfTheSameAndOtherBytesEachMakeThemReadable) {
  constexpr int kDevices = 8, kBlobs = 12;
  std::vector<Device> devices;
  for (int i = 0; i < kDevices; ++i) devices.push_back(enrol());
  auto bytesOf = [](const std::string& name) { return name + std::string(3000, static_cast<char>(name.size())); };
  std::vector<std::vector<long>> statuses(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kBlobs; ++k) {
        std::string shared = bytesOf("shared" + std::to_string(k)), own = bytesOf("own" + std::to_string(i * 100 + k));
        if ((i + k) % 2 == 0) {
          for (const auto* b : {&shared, &own})
            statuses[i].push_back(call("PUT", "/v1/blob/" + hashOf(*b), *b, devices[i].bearer).status);
        } else {
          std::string body;
          for (const auto* b : {&shared, &own}) body += hashOf(*b) + " " + std::to_string(b->size()) + "\n" + *b;
          statuses[i].push_back(call("POST", "/v1/blobs", body, devices[i].bearer).status);
        }
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kDevices; ++i) {
    for (long s : statuses[i]) EXPECT_EQ(s, 201) << "device " << i;
    for (int k = 0; k < kBlobs; ++k)
      for (const auto& b : {bytesOf("shared" + std::to_string(k)), bytesOf("own" + std::to_string(i * 100 + k))})
        EXPECT_TRUE(call("GET", "/v1/blob/" + hashOf(b), "", devices[i].bearer).body == b) << i << " " << k;
  }
  // Another device's own bytes stay out of reach.
  EXPECT_EQ(call("GET", "/v1/blob/" + hashOf(bytesOf("own0")), "", devices[1].bearer).status, 404);
}

// Batches large enough to be written past the page cache, between single
// uploads that are not: every blob reads back as sent, while pending and
// after a crash once a head names it.
TEST_P(Blobs, LargeBatchesAndSingleUploadsReadBackAfterACrash) {
  Device d = enrol();
  publish(d, "batches");
  std::mt19937 rng(11);
  std::vector<std::string> blobs;
  auto batch = [&](int n) {
    std::string body;
    for (int i = 0; i < n; ++i) {
      std::string bytes(1000 + rng() % 20000, '\0');
      for (auto& c : bytes) c = static_cast<char>(rng());
      body += hashOf(bytes) + " " + std::to_string(bytes.size()) + "\n" + bytes;
      blobs.push_back(std::move(bytes));
    }
    auto r = call("POST", "/v1/blobs", body, d.bearer);
    ASSERT_EQ(r.status, 201) << r.body;
  };
  batch(60);
  blobs.push_back("a single upload between batches");
  putBlob(d, blobs.back());
  batch(60);
  batch(1);
  std::vector<std::string> hashes;
  for (const auto& b : blobs) {
    hashes.push_back(hashOf(b));
    EXPECT_TRUE(call("GET", "/v1/blob/" + hashes.back(), "", d.bearer).body == b);
  }
  std::string m = putManifest(d, hashes);
  ASSERT_FALSE(push(d, "batches", "", m).conflict);
  hub->kill();
  ASSERT_TRUE(hub->restart());
  for (std::size_t i = 0; i < blobs.size(); ++i)
    EXPECT_TRUE(call("GET", "/v1/blob/" + hashes[i], "", d.bearer).body == blobs[i]) << i;
  // Stored again after the restart, into a new pack.
  blobs.clear();
  batch(30);
  for (const auto& b : blobs) EXPECT_TRUE(call("GET", "/v1/blob/" + hashOf(b), "", d.bearer).body == b);
}

TEST_P(Blobs, OversizeBodyIs413) {
  Device d = enrol();
  // 256 MiB + 1 zero bytes, sent gzip-compressed: the decoded size counts.
  std::string z = gzipZeros((256u << 20) + 1);
  // Without a bearer the body is refused before it is decoded.
  EXPECT_EQ(call("PUT", "/v1/blob/" + std::string(64, 'a'), z, "", {"Content-Encoding: gzip"}).status, 401);
  auto r = call("PUT", "/v1/blob/" + std::string(64, 'a'), z, d.bearer, {"Content-Encoding: gzip"});
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_NE(r.body.find("\"error\""), std::string::npos);
  // The hub is still fine.
  EXPECT_EQ(call("GET", "/healthz").status, 200);
}

class Push : public StoreFixture {};

TEST_P(Push, CompareAndSetAndLog) {
  Device d = enrol();
  publish(d, "proj");
  auto head0 = call("GET", "/v1/head?share=proj", "", d.bearer);
  EXPECT_EQ(head0.status, 200);
  EXPECT_EQ(head0.body, R"({"head":""})");

  std::string c1 = putBlob(d, "chunk one");
  std::string m1 = putManifest(d, {c1});
  auto p1 = push(d, "proj", "", m1);
  EXPECT_FALSE(p1.conflict);
  EXPECT_EQ(p1.snapshot, m1);
  EXPECT_EQ(p1.head, m1);

  std::string m2 = putManifest(d, {c1}, "g");
  auto stale = push(d, "proj", "", m2);  // parent is no longer the head
  EXPECT_TRUE(stale.conflict);
  EXPECT_EQ(stale.head, m1);

  auto p2 = push(d, "proj", m1, m2);
  EXPECT_FALSE(p2.conflict);
  EXPECT_EQ(p2.head, m2);

  // Pushing the head again changes nothing and is no conflict.
  auto same = push(d, "proj", m1, m2);
  EXPECT_FALSE(same.conflict);
  EXPECT_EQ(same.head, m2);

  auto log = call("GET", "/v1/log?share=proj", "", d.bearer);
  auto l = proto::decodeAs<proto::LogResponse>(log.body);
  ASSERT_TRUE(l && l->snapshots) << log.body;
  ASSERT_EQ(l->snapshots->size(), 2u);
  EXPECT_EQ((*l->snapshots)[0].id, m2);
  EXPECT_EQ((*l->snapshots)[0].parent, m1);
  EXPECT_EQ((*l->snapshots)[0].device, d.id);
  EXPECT_EQ((*l->snapshots)[1].id, m1);
  EXPECT_EQ((*l->snapshots)[1].parent, "");
  EXPECT_GT((*l->snapshots)[1].created_at, 1600000000);
}

TEST_P(Push, RefusesMissingBlobs) {
  Device d = enrol();
  publish(d, "proj");
  std::string absent = hashOf("never uploaded");
  // The manifest itself is missing.
  auto r1 = call("POST", "/v1/push", R"({"share":"proj","parent":"","manifest_hash":")" + absent + "\"}", d.bearer);
  EXPECT_EQ(r1.status, 400);
  EXPECT_NE(r1.body.find(absent), std::string::npos) << r1.body;
  // The manifest names a chunk that is missing.
  std::string m = putManifest(d, {putBlob(d, "here"), absent});
  auto r2 = call("POST", "/v1/push", R"({"share":"proj","parent":"","manifest_hash":")" + m + "\"}", d.bearer);
  EXPECT_EQ(r2.status, 400);
  EXPECT_NE(r2.body.find(absent), std::string::npos) << r2.body;
  // A blob that is no manifest.
  std::string junk = putBlob(d, "not json");
  EXPECT_EQ(call("POST", "/v1/push", R"({"share":"proj","parent":"","manifest_hash":")" + junk + "\"}", d.bearer).status,
            400);
  EXPECT_EQ(call("GET", "/v1/head?share=proj", "", d.bearer).body, R"({"head":""})");

  // On top of an accepted head, a chunk the parent did not name is still
  // checked, however many it shares with the parent.
  std::string c = putBlob(d, "named by the parent");
  std::string m1 = putManifest(d, {c});
  ASSERT_FALSE(push(d, "proj", "", m1).conflict);
  std::string m2 = putManifest(d, {c, absent}, "g");
  auto r3 = call("POST", "/v1/push", R"({"share":"proj","parent":")" + m1 + R"(","manifest_hash":")" + m2 + "\"}",
                 d.bearer);
  EXPECT_EQ(r3.status, 400);
  EXPECT_NE(r3.body.find(absent), std::string::npos) << r3.body;
  EXPECT_EQ(call("GET", "/v1/head?share=proj", "", d.bearer).body, R"({"head":")" + m1 + "\"}");

  // Blobs larger than any chunk are read as manifests as soon as they
  // arrive, while the push is on its way: the push gets the same answers.
  std::vector<std::string> many(2000, c);
  many.push_back(absent);
  std::string bigMissing = putManifest(d, many, "big");
  auto r4 = call("POST", "/v1/push", R"({"share":"proj","parent":")" + m1 + R"(","manifest_hash":")" + bigMissing + "\"}",
                 d.bearer);
  EXPECT_EQ(r4.status, 400);
  EXPECT_NE(r4.body.find(absent), std::string::npos) << r4.body;
  std::string bigJunk = putBlob(d, std::string(100000, 'j'));
  auto r5 = call("POST", "/v1/push", R"({"share":"proj","parent":")" + m1 + R"(","manifest_hash":")" + bigJunk + "\"}",
                 d.bearer);
  EXPECT_EQ(r5.status, 400);
  EXPECT_NE(r5.body.find("is not a manifest"), std::string::npos) << r5.body;
  // A good one, then a bad one read in its stead: each push is answered
  // for its own manifest.
  many.pop_back();
  std::string big = putManifest(d, many, "big");
  many.push_back(absent);
  std::string bad = putManifest(d, many, "bad");
  EXPECT_EQ(push(d, "proj", m1, big).head, big);
  auto r6 = call("POST", "/v1/push", R"({"share":"proj","parent":")" + big + R"(","manifest_hash":")" + bad + "\"}",
                 d.bearer);
  EXPECT_EQ(r6.status, 400);
  EXPECT_NE(r6.body.find(absent), std::string::npos) << r6.body;
}

TEST_P(Push, BadInput) {
  Device d = enrol();
  publish(d, "proj");
  std::string m = putManifest(d, {});
  std::string h(64, 'a');
  struct Case {
    const char* name;
    std::string body;
    long status;
  } cases[] = {
      {"malformed", "{\"share\":", 400},
      {"share type", R"({"share":5,"parent":"","manifest_hash":")" + m + "\"}", 400},
      {"bad share", R"({"share":"../x","parent":"","manifest_hash":")" + m + "\"}", 400},
      {"bad manifest hash", R"({"share":"proj","parent":"","manifest_hash":"ABC"})", 400},
      {"bad parent", R"({"share":"proj","parent":"zz","manifest_hash":")" + m + "\"}", 400},
      {"bad chunk", R"({"share":"proj","parent":"","manifest_hash":")" + m + R"(","chunks":[{"hash":"x","size":1}]})", 400},
      {"missing chunk ref", R"({"share":"proj","parent":"","manifest_hash":")" + m + R"(","chunks":[{"hash":")" + h +
                                R"(","size":1}]})", 400},
      {"unknown share", R"({"share":"other","parent":"","manifest_hash":")" + m + "\"}", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(call("POST", "/v1/push", c.body, d.bearer).status, c.status) << c.name;
  auto ok = call("POST", "/v1/push",
                 R"({"share":"proj","parent":"","manifest_hash":")" + m + R"(","chunks":null,"extra":{"x":[1]}})",
                 d.bearer);
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_P(Push, TwoConcurrentPushersOneWins) {
  Device a = enrol();
  publish(a, "race");
  auto inv = call("POST", "/v1/invite", R"({"share":"race","principal":"bob","role":"editor","reshare":false})",
                  a.bearer);
  ASSERT_EQ(inv.status, 200) << inv.body;
  Device bob = redeem(proto::decodeAs<proto::InviteResponse>(inv.body)->token);
  std::string base = putManifest(a, {}, "base");
  ASSERT_FALSE(push(a, "race", "", base).conflict);

  constexpr int kRounds = 20;
  int wins = 0, conflicts = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::string head = proto::decodeAs<proto::HeadResponse>(call("GET", "/v1/head?share=race", "", a.bearer).body)->head;
    std::string ma = putManifest(a, {}, "a" + std::to_string(i));
    std::string mb = putManifest(bob, {}, "b" + std::to_string(i));
    proto::PushResponse ra, rb;
    std::thread ta([&] { ra = push(a, "race", head, ma); });
    std::thread tb([&] { rb = push(bob, "race", head, mb); });
    ta.join();
    tb.join();
    EXPECT_NE(ra.conflict, rb.conflict) << "round " << i;
    wins += !ra.conflict + !rb.conflict;
    conflicts += ra.conflict + rb.conflict;
    std::string now = proto::decodeAs<proto::HeadResponse>(call("GET", "/v1/head?share=race", "", a.bearer).body)->head;
    EXPECT_EQ(now, ra.conflict ? mb : ma);
    EXPECT_EQ(ra.head, now);
    EXPECT_EQ(rb.head, now);
  }
  EXPECT_EQ(wins, kRounds);
  EXPECT_EQ(conflicts, kRounds);
  auto l = proto::decodeAs<proto::LogResponse>(call("GET", "/v1/log?share=race", "", a.bearer).body);
  EXPECT_EQ(l->snapshots->size(), static_cast<size_t>(kRounds + 1));
}

TEST_P(Push, SurvivesKillAndRestart) {
  Device d = enrol();
  publish(d, "keep");
  std::string c = putBlob(d, "payload");
  std::string m = putManifest(d, {c});
  ASSERT_FALSE(push(d, "keep", "", m).conflict);
  hub->kill();
  ASSERT_TRUE(hub->restart());
  EXPECT_EQ(call("GET", "/v1/head?share=keep", "", d.bearer).body, R"({"head":")" + m + "\"}");
  EXPECT_EQ(call("GET", "/v1/blob/" + c, "", d.bearer).body, "payload");
  auto l = proto::decodeAs<proto::LogResponse>(call("GET", "/v1/log?share=keep", "", d.bearer).body);
  EXPECT_EQ(l->snapshots->size(), 1u);
}

// Uploads are flushed to disk in batches, not one by one, and get their
// names only then: what a head names survives a crash; an upload no head
// names yet may be lost with it, and is then reported missing so that the
// client sends it again.
TEST_P(Push, AfterACrashWhatAHeadNamesIsThereAndLooseUploadsCanBeSentAgain) {
  Device d = enrol();
  publish(d, "crash");
  std::string c = putBlob(d, "named by the head");
  // Larger than what is answered from memory, and readable at once, while
  // it may not have a file name yet.
  std::string bigBytes(3 << 20, '\0');
  for (size_t i = 0; i < bigBytes.size(); ++i) bigBytes[i] = static_cast<char>((i * 131) >> 7);
  std::string big = putBlob(d, bigBytes);
  EXPECT_EQ(call("GET", "/v1/blob/" + big, "", d.bearer).body, bigBytes);
  std::string m = putManifest(d, {c, big});
  ASSERT_FALSE(push(d, "crash", "", m).conflict);
  std::string loose = putBlob(d, "uploaded, never pushed");
  hub->kill();
  ASSERT_TRUE(hub->restart());
  EXPECT_EQ(call("GET", "/v1/blob/" + c, "", d.bearer).body, "named by the head");
  EXPECT_EQ(call("GET", "/v1/blob/" + big, "", d.bearer).body, bigBytes);
  EXPECT_EQ(call("GET", "/v1/blob/" + m, "", d.bearer).status, 200);
  auto have = call("POST", "/v1/have", R"({"hashes":[")" + c + R"(",")" + loose + R"("]})", d.bearer);
  EXPECT_TRUE(have.body == R"({"missing":[")" + loose + R"("]})" || have.body == R"({"missing":[]})") << have.body;
  putBlob(d, "uploaded, never pushed");
  EXPECT_EQ(call("GET", "/v1/blob/" + loose, "", d.bearer).body, "uploaded, never pushed");

  // A clean stop loses no upload.
  std::string kept = putBlob(d, "uploaded just before a clean stop");
  ASSERT_TRUE(hub->stop());
  ASSERT_TRUE(hub->restart());
  EXPECT_EQ(call("GET", "/v1/blob/" + kept, "", d.bearer).body, "uploaded just before a clean stop");
}

}  // namespace
INSTANTIATE_TEST_SUITE_P(Stores, Blobs, everyStore(), storeName);
INSTANTIATE_TEST_SUITE_P(Stores, Push, everyStore(), storeName);

}  // namespace varnix::hubtest
