// The hub's manifest deltas: a push by delta is checked as a push is, and
// a delta is given only between snapshots of a share the device may read.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "hub/manifests.hpp"
#include "manifest/delta.hpp"

namespace varnix::hubtest {
namespace {

class Deltas : public StoreFixture {
 protected:
  // A manifest of files named by path, each of one chunk (hex hash).
  static manifest::Manifest tree(const std::vector<std::pair<std::string, std::string>>& files) {
    manifest::Manifest m;
    for (const auto& [path, hex] : files) {
      manifest::Entry e{path, 420, 1, {}};
      chunk::Digest d{};
      EXPECT_TRUE(chunk::parseDigest(hex, d));
      e.Chunks.push_back(d);
      m.Entries.push_back(std::move(e));
    }
    return m;
  }
  static std::string id(const manifest::Manifest& m) { return m.ID().value(); }
  static std::string deltaBody(const std::string& share, const std::string& parent, const std::string& manifestHash,
                               const std::string& delta) {
    return R"({"share":")" + share + R"(","parent":")" + parent + R"(","manifest_hash":")" + manifestHash +
           R"(","chunks":null,"delta":)" + delta + "}";
  }
  HttpResponse pushDelta(const Device& d, const std::string& share, const manifest::Manifest& from,
                         const manifest::Manifest& to, std::string manifestHash = "") {
    if (manifestHash.empty()) manifestHash = id(to);
    return call("POST", proto::DeltaPushPath,
                deltaBody(share, id(from), manifestHash, manifest::EncodeDelta(manifest::MakeDelta(from.Entries, to.Entries))),
                d.bearer);
  }
  std::string head(const Device& d, const std::string& share) {
    return proto::decodeAs<proto::HeadResponse>(call("GET", "/v1/head?share=" + share, "", d.bearer).body).value().head;
  }
};

TEST_P(Deltas, PushByDeltaIsCheckedAsAPushIs) {
  Device owner = enrol("owner");
  Device stranger = enrol("stranger");
  publish(owner, "proj");
  publish(stranger, "other");
  std::string a = putBlob(owner, "a"), b = putBlob(owner, "b");
  std::string theirs = putBlob(stranger, "only in the other share");
  manifest::Manifest m1 = tree({{"a", a}});
  ASSERT_EQ(putBlob(owner, m1.Marshal().value()), id(m1));
  ASSERT_FALSE(push(owner, "proj", "", id(m1)).conflict);

  std::string offerHeader = proto::ManifestDeltaHeader;
  for (auto& c : offerHeader) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("GET", "/v1/head?share=proj", "", owner.bearer).headers[offerHeader], "1");

  struct Case {
    const char* name;
    manifest::Manifest to;
    std::string manifestHash;  // "" for the manifest's own id
    long status;
    std::string says;
  } cases[] = {
      {"rebuilds another manifest", tree({{"a", a}, {"b", b}}), id(tree({{"a", a}})), proto::DeltaMismatchStatus,
       "rebuilds"},
      {"names a chunk never stored", tree({{"a", a}, {"x", hashOf("never stored")}}), "", 400, hashOf("never stored")},
      {"names another share's chunk", tree({{"a", a}, {"x", theirs}}), "", 400, theirs},
      {"holds a path no tree has", tree({{"a", a}, {"b//c", b}}), "", 400, "b//c"},
  };
  for (const auto& c : cases) {
    auto r = pushDelta(owner, "proj", m1, c.to, c.manifestHash);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.name << ": " << r.body;
    EXPECT_EQ(head(owner, "proj"), id(m1)) << c.name;
  }
  // A device that may not write, or not see, the share.
  EXPECT_EQ(pushDelta(stranger, "proj", m1, tree({{"a", a}, {"b", b}})).status, 403);

  // A good one: the hub stores the manifest's exact bytes under its id.
  manifest::Manifest m2 = tree({{"a", a}, {"b", b}});
  auto ok = pushDelta(owner, "proj", m1, m2);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto res = proto::decodeAs<proto::PushResponse>(ok.body).value();
  EXPECT_FALSE(res.conflict);
  EXPECT_EQ(res.snapshot, id(m2));
  EXPECT_EQ(res.head, id(m2));
  auto stored = call("GET", "/v1/blob/" + id(m2), "", owner.bearer);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, m2.Marshal().value());

  // On a parent that is no longer the head: the answer a full push gets.
  manifest::Manifest m3 = tree({{"b", b}});
  auto late = pushDelta(owner, "proj", m1, m3);
  ASSERT_EQ(late.status, 200) << late.body;
  ASSERT_EQ(putBlob(owner, m3.Marshal().value()), id(m3));
  proto::PushRequest full{"proj", id(m1), id(m3), std::nullopt};
  EXPECT_EQ(late.body, call("POST", "/v1/push", proto::encode(full), owner.bearer).body);
  EXPECT_TRUE(proto::decodeAs<proto::PushResponse>(late.body).value().conflict);
  EXPECT_EQ(head(owner, "proj"), id(m2));
}

TEST_P(Deltas, PullByDeltaOnlyBetweenSnapshotsOfAReadableShare) {
  Device owner = enrol("owner");
  Device stranger = enrol("stranger");
  publish(owner, "proj");
  publish(stranger, "other");
  std::string a = putBlob(owner, "a"), b = putBlob(owner, "b"), t = putBlob(stranger, "t");
  manifest::Manifest m1 = tree({{"a", a}}), m2 = tree({{"a", a}, {"b", b}}), mt = tree({{"t", t}});
  ASSERT_EQ(putBlob(owner, m1.Marshal().value()), id(m1));
  ASSERT_FALSE(push(owner, "proj", "", id(m1)).conflict);
  ASSERT_EQ(pushDelta(owner, "proj", m1, m2).status, 200);
  ASSERT_EQ(putBlob(stranger, mt.Marshal().value()), id(mt));
  ASSERT_FALSE(push(stranger, "other", "", id(mt)).conflict);

  auto ask = [&](const Device& d, const std::string& share, const std::string& from, const std::string& to) {
    return call("GET", std::string(proto::DeltaPath) + "?share=" + share + "&from=" + from + "&to=" + to, "", d.bearer);
  };
  auto got = ask(owner, "proj", id(m1), id(m2));
  ASSERT_EQ(got.status, 200) << got.body;
  auto d = manifest::DecodeDelta(got.body);
  ASSERT_TRUE(d) << d.error().message();
  auto rebuilt = manifest::ApplyDelta(m1.Entries, *d);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(id(manifest::Manifest{*rebuilt}), id(m2));

  EXPECT_EQ(ask(stranger, "proj", id(m1), id(m2)).status, 403);
  // Both ends must be snapshots of the share named, whatever else the
  // device may read.
  EXPECT_EQ(ask(stranger, "other", id(mt), id(m2)).status, 404);
  EXPECT_EQ(ask(owner, "proj", id(mt), id(m2)).status, 404);
  EXPECT_EQ(ask(owner, "proj", id(m1), a).status, 404);
  EXPECT_EQ(ask(owner, "proj", "nothex", id(m2)).status, 400);
}

// Delta answers waiting to be sent share one budget: a hold is given back
// when its last copy goes (the connection sending it may outlive the hub's
// own objects at shutdown), and what does not fit is refused.
TEST(AnswerBudget, HoldsUntilTheLastCopyGoes) {
  std::shared_ptr<const void> late;
  {
    hub::AnswerBudget b(100);
    auto x = b.take(60);
    ASSERT_TRUE(x);
    EXPECT_FALSE(b.take(41));
    auto y = b.take(40);
    ASSERT_TRUE(y);
    auto copy = x;
    x.reset();
    EXPECT_FALSE(b.take(1));
    copy.reset();
    EXPECT_TRUE(b.take(60));
    late = std::move(y);
  }
  late.reset();
}

INSTANTIATE_TEST_SUITE_P(Stores, Deltas, everyStore(), storeName);

}  // namespace
}  // namespace varnix::hubtest
