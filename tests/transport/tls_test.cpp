// The client and the hub over TLS: a certificate made by openssl for the
// test, trusted through VARNIX_CA_FILE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "chunk/chunk.hpp"
#include "common/process.hpp"
#include "identity/identity.hpp"
#include "manifest/manifest.hpp"
#include "support/support.hpp"
#include "transport/client.hpp"

namespace varnix::transport {
namespace {

using namespace std::chrono_literals;
using testsupport::Hub;

// A self-signed certificate for the loopback address and its key.
Result<void> makeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  ProcessOptions o;
  o.program = "openssl";
  o.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=varnix test hub",
            "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"};
  o.out = ProcessOutput::null();
  o.err = ProcessOutput::capture(4096);
  auto r = runProcess(o);
  // Separates two failures: openssl could not be run at all, or openssl ran and exited
  // unsuccessfully.
  if (!r) return fail(r.error());
  if (!r->success()) return failf("openssl req: {}: {}", r->statusText(), r->err);
  return {};
}

class TlsTest : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite and shared by every test. other.crt is a
  // second, unrelated self-signed certificate, used to show a CA file that does not vouch for the
  // hub.
  static void SetUpTestSuite() {
    dir = new testsupport::TempDir("varnix-tls");
    ASSERT_TRUE(makeCertificate(*dir / "hub.crt", *dir / "hub.key"));
    ASSERT_TRUE(makeCertificate(*dir / "other.crt", *dir / "other.key"));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // Sets VARNIX_CA_FILE for each test because the refusal test overwrites or unsets it. TearDown
  // clears it so it does not leak into other tests in the same process.
  void SetUp() override {
    ::setenv("VARNIX_CA_FILE", (*dir / "hub.crt").c_str(), 1);
    testsupport::HubOptions o;
    o.scheme = "https";
    // Metrics are switched on so the first test can poll the hub for its count of open event
    // streams.
    o.metrics = true;
    o.serveArgs = {"--tls-cert", (*dir / "hub.crt").string(), "--tls-key", (*dir / "hub.key").string()};
    auto h = Hub::start(o);
    ASSERT_TRUE(h) << h.error().message();
    hub = std::move(*h);
  }
  void TearDown() override { ::unsetenv("VARNIX_CA_FILE"); }

  // Joins with the hub's token and a freshly generated key pair, and returns the new device id. A
  // failure at any step comes back as that step's error, so the refusal test checks the message of
  // whichever step failed.
  Result<std::string> join(Client& c) {
    auto token = hub->token();
    if (!token) return fail(token.error());
    auto key = identity::Generate();
    if (!key) return fail(key.error());
    auto j = c.Join(*token, "tls-host", key->Public, key->Private);
    if (!j) return fail(j.error());
    return j->device_id;
  }

  static testsupport::TempDir* dir;
  std::unique_ptr<Hub> hub;
};
testsupport::TempDir* TlsTest::dir = nullptr;

TEST_F(TlsTest, DevicesPushPullAndFollowEventsOverHttps) {
  ASSERT_TRUE(hub->url().starts_with("https://"));
  auto a = Client::New(hub->url());
  ASSERT_TRUE(join(*a));
  ASSERT_TRUE(a->Publish("web"));

  // The share's event stream, held open over TLS on another thread.
  std::vector<std::string> seen;
  std::mutex mu;
  std::condition_variable cv;
  std::stop_source stop;
  // Events blocks until the stop token fires. The callback records each snapshot id under the
  // mutex and wakes the waiting thread. The result is ignored because a stop request is the
  // expected way for the call to end.
  std::jthread follower([&] {
    auto r = a->Events(stop.get_token(), "web", [&](const std::string&, const std::string& snap) {
      std::lock_guard lk(mu);
      seen.push_back(snap);
      cv.notify_all();
    });
    (void)r;
  });
  // Polls for up to 2000 × 10 ms, about 20 s, until the metrics show exactly one open stream. This
  // keeps the push below from racing ahead of the subscription, where its event would be missed.
  for (int i = 0;; ++i) {
    auto m = hub->metrics();
    ASSERT_TRUE(m) << m.error().message();
    if (m->find("varnix_hub_event_streams 1\n") != std::string::npos) break;
    ASSERT_LT(i, 2000) << "event stream never opened";
    std::this_thread::sleep_for(10ms);
  }

  // A body large enough to span many TLS records, sent gzip-compressed.
  std::string content(3 << 20, '\0');
  // The content is 3 MiB (3 << 20). Each byte is (i × 7919) >> 5 truncated to a char; for example,
  // i = 1 gives 247.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  a->SetCompress(true);
  std::string h = chunk::Hash(content);
  ASSERT_TRUE(a->PutBlob(h, content));
  manifest::Manifest m;
  // The manifest has a single entry, mode 0644, whose one chunk is the whole content. The manifest
  // is then stored as a blob under its own hash, and the push names it as the share's new head.
  m.Entries.push_back(manifest::Entry{"big.bin", 0644, static_cast<int64_t>(content.size()), {chunk::HashDigest(content)}});
  auto bytes = m.Marshal();
  ASSERT_TRUE(bytes);
  std::string id = chunk::Hash(*bytes);
  ASSERT_TRUE(a->PutBlob(id, *bytes));
  auto push = a->Push("web", "", id, {proto::ChunkRef{h, static_cast<int64_t>(content.size())}});
  ASSERT_TRUE(push) << push.error().message();
  EXPECT_EQ(push->head, id);

  {
    std::unique_lock lk(mu);
    // Waits up to 20 s for the first snapshot, which must be the id of the manifest just pushed.
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0], id);
  }
  // Stop must be requested before the join: without it, Events keeps the stream open and the join
  // would block.
  stop.request_stop();
  follower.join();

  // Reading the blob back checks that the bytes survive the compressed upload unchanged.
  auto back = a->GetBlob(h);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == content);
}

// Each way a device can get TLS wrong ends with an error that says which.
TEST_F(TlsTest, RefusalsSayWhatIsWrong) {
  struct Case {
    const char* name;
    std::string url;
    std::string caFile;  // VARNIX_CA_FILE; empty: unset
    std::string says;
  };
  std::string https = hub->url();
  // Uses the same host and port as the hub, but with the http scheme.
  std::string http = "http://" + hub->address();
  const Case cases[] = {
      {"the system store alone does not know a self-signed hub", https, "", "SSL certificate problem"},
      {"a CA file with another certificate", https, (*dir / "other.crt").string(), "SSL certificate problem"},
      {"a CA file that is not there", https, (*dir / "missing.crt").string(), "VARNIX_CA_FILE"},
      {"a CA file with no certificate in it", https, (*dir / "hub.key").string(), "no PEM certificate"},
      {"plain HTTP to the TLS port", http, (*dir / "hub.crt").string(), "this hub speaks HTTPS only"},
  };
  // Each case sets or unsets the CA variable, builds its own client and tries to join. The join
  // must fail, and its message must contain the case's fragment. The hub.key case names a file
  // that exists but holds a key rather than a certificate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.caFile.empty())
      ::unsetenv("VARNIX_CA_FILE");
    else
      ::setenv("VARNIX_CA_FILE", c.caFile.c_str(), 1);
    auto client = Client::New(c.url);
    auto r = join(*client);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
}

// The hub does not start on a key that is not the certificate's, nor on
// half a pair.
TEST(TlsServe, RefusesABadKeyPair) {
  testsupport::TempDir d("varnix-tls");
  ASSERT_TRUE(makeCertificate(d / "a.crt", d / "a.key"));
  ASSERT_TRUE(makeCertificate(d / "b.crt", d / "b.key"));
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--tls-cert", (d / "a.crt").string(), "--tls-key", (d / "b.key").string()}, "does not belong"},
      {{"--tls-cert", (d / "a.crt").string()}, "--tls-cert and --tls-key go together"},
      {{"--tls-cert", (d / "none.crt").string(), "--tls-key", (d / "a.key").string()}, "TLS certificate"},
  };
  // Runs the hub binary directly on port 0 with captured output and a 30 s limit, so a hub that
  // wrongly starts serving cannot hang the test.
  for (const auto& c : cases) {
    ProcessOptions o;
    o.program = testsupport::hubBinary();
    o.args = {"serve", "--data", (d / "data").string(), "--listen", "127.0.0.1:0"};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.out = ProcessOutput::capture(4096);
    o.err = ProcessOutput::capture(4096);
    o.timeout = 30s;
    auto r = runProcess(o);
    ASSERT_TRUE(r);
    // A case with 2 extra arguments (a certificate without a key) must exit with 2; the 4-argument
    // cases must exit with 1.
    EXPECT_EQ(r->exitCode, c.args.size() == 2 ? 2 : 1) << r->err;
    // The absence of "listening" shows the hub stopped before it began serving.
    EXPECT_EQ(r->out.find("listening"), std::string::npos) << r->out;
    EXPECT_NE(r->err.find(c.says), std::string::npos) << r->err;
  }
}

}  // namespace
}  // namespace varnix::transport
