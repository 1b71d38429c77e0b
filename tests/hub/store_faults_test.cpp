// The hub on a disk that fails, in process, through the test file system: an
// upload that cannot be written is refused and leaves nothing behind, and a
// push whose blobs cannot be made durable is refused with the head left where
// it was; once the fault is gone the same push goes through. The answers
// name the fault, and the hub's log names its cause once. And a blob store
// whose packs a crash cut short keeps every durable blob.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "helpers.hpp"
#include "hub/api.hpp"
#include "hub/dir_blobs.hpp"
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
    auto s = hub::openStore({.dataDir = dir, .disk = &disk.ops()});
    EXPECT_TRUE(s) << s.error().message();
    store = std::move(*s);
    EXPECT_TRUE(store->meta().createLegacyShare("s"));
    api = std::make_unique<hub::Api>(*store, metrics, "", true, [this](std::string_view l) { log.emplace_back(l); });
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

  FaultFs disk;  // what the store keeps its blobs on
  hub::Metrics metrics;
  std::unique_ptr<hub::Store> store;
  std::unique_ptr<hub::Api> api;
  std::string bearer;
  std::vector<std::string> log;  // the storage faults' lines
};

// The answer a device gets when the hub's disk fails with err.
void expectFaultAnswer(const hub::Response& got, int err) {
  auto want = err == EIO ? hub::errorResponse(503, "hub storage I/O error")
                         : hub::errorResponse(507, err == EROFS ? "hub storage is read-only" : "hub storage is full");
  EXPECT_EQ(got.status, want.status) << got.body;
  EXPECT_EQ(got.body, want.body);
}

TEST(StoreFaults, AHeadNeverNamesABlobTheDiskDidNotKeep) {
  using State = hub::BlobStore::BlobState;
  // Chunks are packed; a blob too large for a pack has a file of its own.
  const std::size_t kPacked = 14, kOwnFile = hub::kPackedBlobMax + 1;
  struct Case {
    FaultFs::Call call;
    int err;
    std::size_t chunkSize;
    bool atUpload;  // else when the push makes the blobs durable
    // The chunk after a failed push: a pack whose flush failed may have lost
    // it, so it is dropped to be uploaded again.
    State afterPush = State::Pending;
  };
  const Case cases[] = {
      {FaultFs::Call::Create, ENOSPC, kPacked, true},
      {FaultFs::Call::Create, ENOSPC, kOwnFile, true},
      {FaultFs::Call::Write, ENOSPC, kPacked, true},
      {FaultFs::Call::Write, ENOSPC, kOwnFile, true},
      {FaultFs::Call::Fsync, EIO, kPacked, false, State::Missing},
      {FaultFs::Call::Fsync, EIO, kOwnFile, false},
      {FaultFs::Call::Link, EIO, kOwnFile, false},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, chunk of {} bytes", std::strerror(c.err), c.chunkSize));
    const fs::path dir = tmp.path() / ("hub" + std::to_string(n++));
    InProcessHub hub(dir);
    ASSERT_FALSE(hub.bearer.empty());
    std::string chunk = "the only chunk";
    chunk.resize(c.chunkSize, 'x');
    const std::string manifest = fmt::format(R"({{"Entries":[{{"Path":"f","Mode":420,"Size":{},"Chunks":["{}"]}}]}})",
                                             chunk.size(), hashOf(chunk));

    {
      auto fault = hub.disk.arm({{c.call, c.err}});
      auto up = hub.call("PUT", "/v1/blob/" + hashOf(chunk), chunk);
      auto upManifest = hub.call("PUT", "/v1/blob/" + hashOf(manifest), manifest);
      if (c.atUpload) {
        expectFaultAnswer(up, c.err);
        EXPECT_FALSE(hub.store->blobs().hasBlob(hashOf(chunk)));
      } else {
        ASSERT_LT(up.status, 300) << up.body;
        ASSERT_LT(upManifest.status, 300) << upManifest.body;
        expectFaultAnswer(hub.push(hashOf(manifest)), c.err);
        // Never named by a head; still readable while pending.
        EXPECT_EQ(hub.store->blobs().blobState(hashOf(chunk)), c.afterPush);
        if (c.afterPush == State::Pending) {
          EXPECT_EQ(hub.store->blobs().readBlob(hashOf(chunk)).value_or(""), chunk);
        }
      }
      EXPECT_GT(hub.disk.failures(), 0);
      EXPECT_EQ(hub.store->meta().head("s").value_or("?"), "");
    }
    // Nothing half written under a blob's name.
    for (const auto& e : fs::recursive_directory_iterator(dir / "blobs")) {
      if (e.is_regular_file() && hub::validHash(e.path().filename().string())) {
        EXPECT_TRUE(hub.store->blobs().readBlob(e.path().filename().string())) << e.path();
      }
    }

    // The fault has passed: the upload (where it failed) and the push go through.
    for (const auto& [h, bytes] : {std::pair{hashOf(chunk), chunk}, std::pair{hashOf(manifest), manifest}})
      if (!hub.store->blobs().hasBlob(h)) EXPECT_LT(hub.call("PUT", "/v1/blob/" + h, bytes).status, 300);
    auto pushed = hub.push(hashOf(manifest));
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    EXPECT_NE(hub.store->meta().head("s").value_or(""), "");
    EXPECT_EQ(hub.store->blobs().blobState(hashOf(chunk)), State::Durable);
    EXPECT_EQ(hub.store->blobs().readBlob(hashOf(chunk)).value_or(""), chunk);
  }
}

// The same for a batch of blobs large enough to be written past the page
// cache: a write that fails stores none of them, and a flush that fails
// keeps the head where it was and drops the blobs to be uploaded again.
TEST(StoreFaults, ABatchTheDiskDidNotKeepIsNeverNamed) {
  struct Case {
    FaultFs::Call call;
    int err;
    bool atUpload;
  };
  const Case cases[] = {{FaultFs::Call::Write, ENOSPC, true}, {FaultFs::Call::Fsync, EIO, false}};
  testsupport::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    InProcessHub hub(tmp.path() / ("hub" + std::to_string(n++)));
    ASSERT_FALSE(hub.bearer.empty());
    std::string body, chunks;
    std::vector<std::string> hashes;
    for (int i = 0; i < 40; ++i) {
      std::string bytes = fmt::format("chunk {:04} ", i);
      bytes.resize(10000, static_cast<char>('a' + i % 26));
      hashes.push_back(hashOf(bytes));
      body += hashes.back() + " " + std::to_string(bytes.size()) + "\n" + bytes;
      chunks += fmt::format("{}\"{}\"", i ? "," : "", hashes.back());
    }
    const std::string manifest = R"({"Entries":[{"Path":"f","Mode":420,"Size":400000,"Chunks":[)" + chunks + "]}]}";
    {
      auto fault = hub.disk.arm({{c.call, c.err}});
      auto up = hub.call("POST", "/v1/blobs", body);
      if (c.atUpload) {
        expectFaultAnswer(up, c.err);
        for (const auto& h : hashes) EXPECT_FALSE(hub.store->blobs().hasBlob(h));
      } else {
        ASSERT_LT(up.status, 300) << up.body;
        ASSERT_LT(hub.call("PUT", "/v1/blob/" + hashOf(manifest), manifest).status, 300);
        expectFaultAnswer(hub.push(hashOf(manifest)), c.err);
        for (const auto& h : hashes) EXPECT_FALSE(hub.store->blobs().hasBlob(h));
      }
      EXPECT_GT(hub.disk.failures(), 0);
      EXPECT_EQ(hub.store->meta().head("s").value_or("?"), "");
    }
    EXPECT_LT(hub.call("POST", "/v1/blobs", body).status, 300);
    if (!hub.store->blobs().hasBlob(hashOf(manifest)))
      EXPECT_LT(hub.call("PUT", "/v1/blob/" + hashOf(manifest), manifest).status, 300);
    ASSERT_EQ(hub.push(hashOf(manifest)).status, 200);
    for (const auto& h : hashes) EXPECT_EQ(hub.store->blobs().blobState(h), hub::BlobStore::BlobState::Durable);
    EXPECT_EQ(hub.store->blobs().readBlob(hashes[7]).value_or("").substr(0, 11), "chunk 0007 ");
  }
}

// A disk that stays full fails every upload with the same answer, and the
// log says why once; a fault of another kind is logged when it begins, and
// after a store succeeded the same fault is news again.
TEST(StoreFaults, AStorageFaultIsLoggedOnceWhileItLasts) {
  testsupport::TempDir tmp;
  InProcessHub hub(tmp.path() / "hub");
  ASSERT_FALSE(hub.bearer.empty());
  int n = 0;
  auto upload = [&] {
    std::string bytes = fmt::format("blob {}", n++);
    return hub.call("PUT", "/v1/blob/" + hashOf(bytes), bytes);
  };
  auto lastLogged = [&](std::string_view words, std::string_view cause) {
    return !hub.log.empty() && hub.log.back().starts_with(fmt::format("{}: ", words)) &&
           hub.log.back().find(cause) != std::string::npos;
  };
  {
    auto full = hub.disk.arm({{FaultFs::Call::Write, ENOSPC}});
    for (int i = 0; i < 5; i++) expectFaultAnswer(upload(), ENOSPC);
  }
  ASSERT_EQ(hub.log.size(), 1u);
  EXPECT_TRUE(lastLogged("hub storage is full", "no space left on device")) << hub.log.back();
  {
    auto readOnly = hub.disk.arm({{FaultFs::Call::Write, EROFS}});
    for (int i = 0; i < 3; i++) expectFaultAnswer(upload(), EROFS);
  }
  ASSERT_EQ(hub.log.size(), 2u);
  EXPECT_TRUE(lastLogged("hub storage is read-only", "read-only file system")) << hub.log.back();
  // A read does not tell that the disk takes writes again; a store does.
  EXPECT_EQ(hub.call("GET", "/v1/head?share=s", "").status, 200);
  EXPECT_EQ(hub.log.size(), 2u);
  EXPECT_LT(upload().status, 300);
  ASSERT_EQ(hub.log.size(), 3u);
  EXPECT_EQ(hub.log.back(), "hub storage works again");
  {
    auto full = hub.disk.arm({{FaultFs::Call::Write, ENOSPC}});
    for (int i = 0; i < 2; i++) expectFaultAnswer(upload(), ENOSPC);
  }
  ASSERT_EQ(hub.log.size(), 4u);
  EXPECT_TRUE(lastLogged("hub storage is full", "no space left on device")) << hub.log.back();
}

// The pack files of the embedded store in dir.
std::set<fs::path> packFiles(const fs::path& dir) {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir / "blobs" / "packs"))
    if (e.path().extension() == ".pack") out.insert(e.path());
  return out;
}

// A crash leaves the newest pack with blobs that were never made durable
// and a torn write at its end. At the next start the pack is cut back to
// its durable blobs, those read back whole, the rest is missing (a client
// uploads it again), and new blobs go on to be stored. A blob an older hub
// kept as a file of its own is found beside the packed ones.
TEST(StoreFaults, APackCutShortByACrashKeepsItsDurableBlobs) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.path() / "hub";
  const std::string durable = "made durable before the crash";
  const std::string pending = "uploaded, never made durable";
  const std::string large(hub::kPackedBlobMax + 100, 'L');
  const std::string old = "kept as a file by an older hub";
  fs::path packFile;
  std::uintmax_t durableEnd = 0;
  {
    auto blobs = hub::DirBlobs::open(dir);
    ASSERT_TRUE(blobs) << blobs.error().message();
    auto d = upload(**blobs, durable);
    ASSERT_TRUE((*blobs)->makeDurable({d}));
    auto packs = packFiles(dir);
    ASSERT_EQ(packs.size(), 1u);
    packFile = *packs.begin();
    durableEnd = fs::file_size(packFile);
    EXPECT_GE(durableEnd, durable.size());
    upload(**blobs, pending);
    upload(**blobs, large);
    EXPECT_GT(fs::file_size(packFile), durableEnd);  // the pending blob follows
    std::ofstream(packFile, std::ios::binary | std::ios::app) << std::string(5000, '\x7f');
  }  // gone without a clean stop: pending blobs are lost as in a crash
  fs::create_directories(dir / "blobs" / hashOf(old).substr(0, 2));
  std::ofstream(dir / "blobs" / hashOf(old).substr(0, 2) / hashOf(old), std::ios::binary) << old;

  auto blobs = hub::DirBlobs::open(dir);
  ASSERT_TRUE(blobs) << blobs.error().message();
  (*blobs)->dropUnflushed();
  EXPECT_EQ(fs::file_size(packFile), durableEnd);
  EXPECT_EQ((*blobs)->blobState(hashOf(durable)), hub::BlobStore::BlobState::Durable);
  EXPECT_EQ((*blobs)->readBlob(hashOf(durable)).value_or(""), durable);
  EXPECT_EQ((*blobs)->blobState(hashOf(pending)), hub::BlobStore::BlobState::Missing);
  EXPECT_EQ((*blobs)->blobState(hashOf(large)), hub::BlobStore::BlobState::Missing);
  EXPECT_EQ((*blobs)->readBlob(hashOf(old)).value_or(""), old);

  // Stored again, into a new pack (and a file for the large one).
  for (const auto* bytes : {&pending, &large}) {
    auto h = upload(**blobs, *bytes);
    ASSERT_TRUE((*blobs)->makeDurable({h}));
    EXPECT_EQ((*blobs)->readBlob(h).value_or(""), *bytes);
  }
  EXPECT_EQ(fs::file_size(packFile), durableEnd);  // a new pack took it
  EXPECT_EQ(packFiles(dir).size(), 2u);
  std::set<std::string> listed;
  ASSERT_TRUE((*blobs)->forEach([&](std::string_view h) -> Result<void> {
    listed.emplace(h);
    return {};
  }));
  EXPECT_EQ(listed, (std::set<std::string>{hashOf(durable), hashOf(pending), hashOf(large), hashOf(old)}));
}

}  // namespace
}  // namespace varnix::hubtest
