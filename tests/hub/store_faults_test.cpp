// The hub on a disk that fails, in process, through the test file system: an
// upload that cannot be written is refused and leaves nothing behind, and a
// push whose blobs cannot be made durable is refused with the head left where
// it was; once the fault is gone the same push goes through.
#include <cerrno>
#include <filesystem>

#include "helpers.hpp"
#include "hub/api.hpp"
#include "hub/store.hpp"
#include "support/fault_fs.hpp"
#include "support/support.hpp"

namespace varnix::hubtest {
namespace {

namespace fs = std::filesystem;
using testsupport::FaultFs;

class InProcessHub {
 public:
  explicit InProcessHub(const fs::path& dir) {
    auto s = hub::Store::open(dir);
    EXPECT_TRUE(s) << s.error().message();
    store = std::move(*s);
    EXPECT_TRUE(store->meta().createLegacyShare("s"));
    api = std::make_unique<hub::Api>(*store, metrics);
    auto token = store->meta().mintJoinToken("", std::chrono::hours(1));
    EXPECT_TRUE(token);
    auto joined = proto::decodeAs<proto::JoinResponse>(call("POST", "/v1/join", joinBody(*token, newKey())).body);
    EXPECT_TRUE(joined);
    if (joined) bearer = joined->bearer;
  }

  hub::Response call(const std::string& method, const std::string& target, const std::string& body) {
    hub::Request req;
    req.method = method;
    req.target = target;
    req.body = body;
    if (!bearer.empty()) req.authorization = "Bearer " + bearer;
    return api->handle(req);
  }

  hub::Response push(const std::string& manifest) {
    proto::PushRequest p;
    p.share = "s";
    p.manifest_hash = manifest;
    return call("POST", "/v1/push", proto::encode(p));
  }

  hub::Metrics metrics;
  std::unique_ptr<hub::Store> store;
  std::unique_ptr<hub::Api> api;
  std::string bearer;
};

TEST(StoreFaults, AHeadNeverNamesABlobTheDiskDidNotKeep) {
  struct Case {
    FaultFs::Call call;
    int err;
    bool atUpload;  // else when the push makes the blobs durable
  };
  const Case cases[] = {
      {FaultFs::Call::Create, ENOSPC, true},
      {FaultFs::Call::Write, ENOSPC, true},
      {FaultFs::Call::Fsync, EIO, false},
      {FaultFs::Call::Link, EIO, false},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    const fs::path dir = tmp.path() / ("hub" + std::to_string(n++));
    InProcessHub hub(dir);
    ASSERT_FALSE(hub.bearer.empty());
    const std::string chunk = "the only chunk";
    const std::string manifest =
        R"({"Entries":[{"Path":"f","Mode":420,"Size":14,"Chunks":[")" + hashOf(chunk) + R"("]}]})";

    {
      FaultFs fault({{c.call, c.err}});
      auto up = hub.call("PUT", "/v1/blob/" + hashOf(chunk), chunk);
      auto upManifest = hub.call("PUT", "/v1/blob/" + hashOf(manifest), manifest);
      if (c.atUpload) {
        EXPECT_EQ(up.status, 500) << up.body;
        EXPECT_FALSE(hub.store->blobs().hasBlob(hashOf(chunk)));
      } else {
        ASSERT_LT(up.status, 300) << up.body;
        ASSERT_LT(upManifest.status, 300) << upManifest.body;
        auto pushed = hub.push(hashOf(manifest));
        EXPECT_EQ(pushed.status, 500) << pushed.body;
        // Still readable while pending, but never named by a head.
        EXPECT_EQ(hub.store->blobs().blobState(hashOf(chunk)), hub::BlobStore::BlobState::Pending);
      }
      EXPECT_GT(fault.failures(), 0);
      EXPECT_EQ(hub.store->meta().head("s").value_or("?"), "");
    }
    // Nothing half written under a blob's name.
    for (const auto& e : fs::recursive_directory_iterator(dir / "blobs"))
      if (e.is_regular_file()) EXPECT_TRUE(hub.store->blobs().readBlob(e.path().filename().string())) << e.path();

    // The fault has passed: the upload (where it failed) and the push go through.
    for (const auto& [h, bytes] : {std::pair{hashOf(chunk), chunk}, std::pair{hashOf(manifest), manifest}})
      if (!hub.store->blobs().hasBlob(h)) EXPECT_LT(hub.call("PUT", "/v1/blob/" + h, bytes).status, 300);
    auto pushed = hub.push(hashOf(manifest));
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_NE(hub.store->meta().head("s").value_or(""), "");
    EXPECT_EQ(hub.store->blobs().blobState(hashOf(chunk)), hub::BlobStore::BlobState::Durable);
    EXPECT_EQ(hub.store->blobs().readBlob(hashOf(chunk)).value_or(""), chunk);
  }
}

}  // namespace
}  // namespace varnix::hubtest
