// A hub facing hostile or broken peers: bounded request bodies, time limits
// on slow connections, blobs scoped to shares, manifests with one meaning,
// and a log an operator can keep.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "helpers.hpp"
#include "hub/api.hpp"
#include "hub/content.hpp"
#include "hub/wire.hpp"
#include "manifest/manifest.hpp"

namespace varnix::hubtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Peak resident size of a process in KiB (VmHWM).
long peakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect failed";
    return -1;
  }
  return fd;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the peer has closed the connection (after what it sent, which is
// read and dropped); waits up to `wait`.
bool peerClosed(int fd, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::max<long>(left, 0)));
    if (rc <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Reads one answer (header and a Content-Length body) from fd.
std::string readAnswer(int fd, std::chrono::milliseconds wait = 10000ms) {
  std::string got;
  auto deadline = Clock::now() + wait;
  char buf[4096];
  while (Clock::now() < deadline) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + len) return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// One counter of the hub's /metrics text; -1 when absent. (Its value line,
// not the "# HELP" line that names it too.)
long long metric(const std::string& text, const std::string& series) {
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + 1 + series.size() + 1);
}

// A manifest blob listing one file per path (duplicates and all), each of
// the one chunk.
std::string manifestWith(const std::vector<std::string>& paths, const std::string& chunk) {
  std::string m = R"({"Entries":[)";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) m += ',';
    m += R"({"Path":")" + paths[i] + R"(","Mode":420,"Size":1,"Chunks":[")" + chunk + "\"]}";
  }
  return m + "]}";
}

// ---- bodies -------------------------------------------------------------

class Bodies : public HubFixture {};

TEST_F(Bodies, JoinBodiesAreSmallAndNeverDecompressed) {
  auto token = hub->token();
  ASSERT_TRUE(token) << token.error().message();
  KeyPair k = newKey();

  auto big = call("POST", "/v1/join", joinBody(*token, k, std::string(9000, 'n')));
  EXPECT_EQ(big.status, 413) << big.body;

  // Compressed join bodies are refused from the header, whatever they hold.
  auto z = call("POST", "/v1/join", gzip(joinBody(*token, k)), "", {"Content-Encoding: gzip"});
  EXPECT_EQ(z.status, 400) << z.body;
  EXPECT_NE(z.body.find("Content-Encoding"), std::string::npos) << z.body;

  // Four 256 MiB bombs at once, marked as gzip or not: nothing is decoded,
  // and the hub holds none of it.
  call("GET", "/healthz");
  long before = peakRssKiB(hub->pid());
  std::string bomb = gzipZeros(256u << 20);
  std::vector<std::thread> senders;
  std::vector<long> statuses(4);
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&, i] {
      std::vector<std::string> h = {"Content-Type: application/json"};
      if (i % 2 == 0) h.push_back("Content-Encoding: gzip");
      auto r = testsupport::httpRequest("POST", hub->url() + "/v1/join", bomb, h);
      statuses[i] = r ? r->status : 0;
    });
  for (auto& t : senders) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(statuses[i], i % 2 == 0 ? 400 : 413) << i;
  long after = peakRssKiB(hub->pid());
  EXPECT_LT(after - before, 16 * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";

  // None of that used up the token.
  EXPECT_EQ(call("POST", "/v1/join", joinBody(*token, k)).status, 200);
}

TEST_F(Bodies, AGzipBombWithABearerIsDecodedAsAStreamUpToItsLimit) {
  Device d = enrol();
  call("GET", "/healthz");
  std::string z = gzipZeros((256u << 20) + 1);
  // A blob upload goes to a file as it arrives: nothing of it is held.
  long before = peakRssKiB(hub->pid());
  auto r = call("PUT", "/v1/blob/" + std::string(64, 'a'), z, d.bearer, {"Content-Encoding: gzip"});
  EXPECT_EQ(r.status, 413) << r.body;
  long after = peakRssKiB(hub->pid());
  EXPECT_LT(after - before, 16 * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
  // A request decoded into memory holds its limit and a read buffer at
  // most; never the compressed copy and the decoded one beside it.
  auto h = call("POST", "/v1/have", z, d.bearer, {"Content-Encoding: gzip"});
  EXPECT_EQ(h.status, 413) << h.body;
  after = peakRssKiB(hub->pid());
  EXPECT_LT(after - before, (256 + 32) * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";

  // Endpoints with small bodies take small bodies, however compressed.
  std::string pad(100000, 'a');
  auto p = call("POST", "/v1/publish", gzip(R"({"share":"x","pad":")" + pad + "\"}"), d.bearer,
                {"Content-Encoding: gzip"});
  EXPECT_EQ(p.status, 413) << p.body;
  // Other codings than gzip, and broken gzip, are refused.
  EXPECT_EQ(call("POST", "/v1/publish", R"({"share":"x"})", d.bearer, {"Content-Encoding: br"}).status, 400);
  EXPECT_EQ(call("POST", "/v1/have", "\x1f\x8b junk", d.bearer, {"Content-Encoding: gzip"}).status, 400);
  std::string whole = gzip(R"({"hashes":null})");
  EXPECT_EQ(call("POST", "/v1/have", whole.substr(0, whole.size() - 4), d.bearer, {"Content-Encoding: gzip"}).status,
            400);
  // A compressed request that fits goes through, in several gzip members.
  auto ok = call("POST", "/v1/have", gzip(R"({"hashes":)") + gzip("null}"), d.bearer, {"Content-Encoding: gzip"});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// Several bombs at once share one budget for bodies in memory: the hub
// holds about the largest body once, not once per request.
TEST_F(Bodies, ConcurrentBombsShareOneBudget) {
  Device d = enrol();
  call("GET", "/healthz");
  std::string z = gzipZeros((256u << 20) + 1);
  long before = peakRssKiB(hub->pid());
  std::vector<long> statuses(4);
  {
    std::vector<std::jthread> senders;
    for (auto& st : statuses)
      senders.emplace_back([&, out = &st] {
        *out = call("POST", "/v1/have", z, d.bearer, {"Content-Encoding: gzip"}).status;
      });
  }
  long after = peakRssKiB(hub->pid());
  for (long st : statuses) EXPECT_TRUE(st == 413 || st == 503) << st;
  EXPECT_LT(after - before, (256 + 32) * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
  // The budget is whole again: a request that fits goes through.
  EXPECT_EQ(call("POST", "/v1/have", R"({"hashes":null})", d.bearer).status, 200);
}

TEST(BodyBudget, AFullBudgetRefusesLargeBodiesOnlyUntilItIsGivenBack) {
  using namespace varnix::hub;
  BodyCharge held;
  ASSERT_TRUE(held.raise(kMaxBodiesInMemory - 1000));
  std::string piece(4096, 'x');
  BodyDecoder large;
  large.start(BodyRule{kMaxBody, false}, false);
  auto refused = large.feed(piece);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 503) << refused.error().message();
  // Small bodies are not counted against it.
  BodyDecoder small;
  small.start(BodyRule{kMaxSmallBody, false}, false);
  EXPECT_TRUE(small.feed(piece));
  held.reset();
  large.start(BodyRule{kMaxBody, false}, false);
  EXPECT_TRUE(large.feed(piece));
  {
    BodyDecoder moved = std::move(large);  // the charge moves with it, once
    EXPECT_TRUE(held.raise(kMaxBodiesInMemory - 2 * piece.size()));
    held.reset();
  }
  EXPECT_TRUE(held.raise(kMaxBodiesInMemory));
}

// ---- slow connections ---------------------------------------------------

// A hub whose stall time is 2 s instead of 30.
class Stalls : public HubFixture {
 protected:
  void SetUp() override {
    ::setenv("VARNIX_STALL_SECONDS", "2", 1);
    HubFixture::SetUp();
    ::unsetenv("VARNIX_STALL_SECONDS");
  }
};

TEST_F(Stalls, AHeaderMustArriveWithinTheStallTime) {
  Fd c{connectTo(hub->port())};
  // A byte every 200 ms is faster than a byte a second, but this header
  // would take 30 s.
  std::string req = "GET /healthz HTTP/1.1\r\nHost: hub\r\nX-Pad: " + std::string(150, 'a') + "\r\n\r\n";
  auto start = Clock::now();
  bool closed = false;
  for (char ch : req) {
    if (!sendAll(c.fd, std::string_view(&ch, 1)) || peerClosed(c.fd, 200ms)) {
      closed = true;
      break;
    }
  }
  auto took = Clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 6s);
}

TEST_F(Stalls, AnIdleKeepAliveConnectionOutlivesTheStallTime) {
  Fd c{connectTo(hub->port())};
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: hub\r\n\r\n";
  ASSERT_TRUE(sendAll(c.fd, req));
  EXPECT_NE(readAnswer(c.fd).find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(3s);  // idle between requests: allowed for longer
  ASSERT_TRUE(sendAll(c.fd, req));
  EXPECT_NE(readAnswer(c.fd).find("200 OK"), std::string::npos);
}

TEST_F(Stalls, ABodyUnderAByteASecondEndsItsConnection) {
  Device d = enrol();
  Fd c{connectTo(hub->port())};
  std::string head = "PUT /v1/blob/" + std::string(64, 'a') + " HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer " +
                     d.bearer + "\r\nContent-Length: 1000\r\n\r\n0123456789";
  ASSERT_TRUE(sendAll(c.fd, head));
  auto start = Clock::now();
  // One byte every 2.5 s.
  bool closed = false;
  while (!closed && Clock::now() - start < 10s) {
    closed = peerClosed(c.fd, 2500ms);
    if (!closed && !sendAll(c.fd, "x")) closed = true;
  }
  auto took = Clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_LT(took, 7s);
  // The hub writes its line once the closed read completes.
  for (int i = 0; i < 50 && hub->log().find(" 408 ") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(hub->log().find(" 408 "), std::string::npos) << hub->log();
  EXPECT_NE(hub->log().find("(body stalled: under 1 byte/s for 2s)"), std::string::npos) << hub->log();
}

TEST_F(Stalls, ASlowBodyAboveAByteASecondGoesThrough) {
  Device d = enrol();
  std::string blob = "twenty bytes of blob";
  Fd c{connectTo(hub->port())};
  ASSERT_TRUE(sendAll(c.fd, "PUT /v1/blob/" + hashOf(blob) + " HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer " +
                                d.bearer + "\r\nContent-Length: 20\r\n\r\n"));
  // Four bytes a second for five seconds: longer than the stall time.
  for (char ch : blob) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(sendAll(c.fd, std::string_view(&ch, 1)));
  }
  EXPECT_NE(readAnswer(c.fd).find("201 Created"), std::string::npos);
}

TEST_F(Stalls, AnAnswerNobodyReadsEndsItsConnection) {
  Device d = enrol();
  std::string big(32u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string h = putBlob(d, big);
  Fd c{connectTo(hub->port())};
  int small = 64 * 1024;
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(sendAll(c.fd, "GET /v1/blob/" + h + " HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer " + d.bearer +
                                "\r\n\r\n"));
  std::this_thread::sleep_for(5s);  // not reading: the hub's writes stall
  size_t got = 0;
  char buf[65536];
  timeval tv{10, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_LT(got, big.size()) << "the whole answer arrived";
  EXPECT_EQ(call("GET", "/healthz").status, 200);
}

// ---- blob scoping -------------------------------------------------------

class Scoping : public StoreFixture {
 protected:
  long long stored() {
    return metric(call("GET", "/metrics", "", hub->metricsToken()).body, "varnix_hub_blobs_stored_total");
  }
};
INSTANTIATE_TEST_SUITE_P(Stores, Scoping, everyStore(), storeName);

TEST_P(Scoping, AnOutsiderNeitherReadsNorLearnsOfAShareBlobs) {
  Device a = enrol();
  publish(a, "s");
  std::string c = putBlob(a, "secret chunk");
  std::string m = putManifest(a, {c});
  ASSERT_FALSE(push(a, "s", "", m).conflict);

  Device b = enrol();
  auto got = call("GET", "/v1/blob/" + c, "", b.bearer);
  EXPECT_EQ(got.status, 404) << got.body;
  EXPECT_EQ(got.body, call("GET", "/v1/blob/" + hashOf("never stored"), "", b.bearer).body.replace(
                          got.body.find("unknown blob ") + 13, 64, c));
  EXPECT_EQ(call("GET", "/v1/blob/" + m, "", b.bearer).status, 404);
  EXPECT_EQ(missing(b, {c, m}), (std::vector<std::string>{c, m}));
  EXPECT_TRUE(missing(a, {c, m}).empty());

  // A manifest of its own that names the chunk does not get it the chunk.
  publish(b, "mine");
  std::string mb = putManifest(b, {c}, "other path");
  auto refused = call("POST", "/v1/push", R"({"share":"mine","parent":"","manifest_hash":")" + mb + "\"}", b.bearer);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("missing blob " + c), std::string::npos) << refused.body;

  // Uploading the bytes does, and they are stored once.
  long long before = stored();
  auto put = call("PUT", "/v1/blob/" + c, "secret chunk", b.bearer);
  EXPECT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(call("GET", "/v1/blob/" + c, "", b.bearer).body, "secret chunk");
  EXPECT_EQ(missing(b, {c, m}), (std::vector<std::string>{m}));
  EXPECT_FALSE(push(b, "mine", "", mb).conflict);
  // Sending it again, now that it may read it, is a plain "already there".
  EXPECT_EQ(call("PUT", "/v1/blob/" + c, "secret chunk", b.bearer).status, 200);
  EXPECT_EQ(call("GET", "/v1/blob/" + m, "", b.bearer).status, 404);
}

// A blob larger than the hub keeps in memory while it arrives, uploaded
// by a device outside the share that holds it: stored once, readable to
// that device from then on, and answered as the small one is.
TEST_P(Scoping, AnOutsiderUploadingLargeStoredBytesGetsThemOnce) {
  Device a = enrol();
  publish(a, "s");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  std::string c = putBlob(a, big);
  ASSERT_FALSE(push(a, "s", "", putManifest(a, {c})).conflict);

  Device b = enrol();
  EXPECT_EQ(missing(b, {c}), std::vector<std::string>{c});
  long long before = stored();
  for (int status : {201, 200}) {
    auto put = call("PUT", "/v1/blob/" + c, big, b.bearer);
    EXPECT_EQ(put.status, status) << put.body;
  }
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(missing(b, {c}).empty());
  EXPECT_TRUE(call("GET", "/v1/blob/" + c, "", b.bearer).body == big);
}

// The counters tell an upload that added bytes from one that repeated
// stored bytes: a device outside the share gets one and the same refusal,
// whichever it sent and whatever bearer it holds.
TEST_P(Scoping, AnOutsiderCannotReadTheCounters) {
  Device a = enrol();
  publish(a, "s");
  std::string c = putBlob(a, "secret chunk");
  ASSERT_FALSE(push(a, "s", "", putManifest(a, {c})).conflict);

  Device b = enrol();
  publish(b, "mine");
  std::vector<HttpResponse> seen{call("GET", "/metrics", "", b.bearer)};
  long long before = stored();
  EXPECT_EQ(call("PUT", "/v1/blob/" + c, "secret chunk", b.bearer).status, 201);
  seen.push_back(call("GET", "/metrics", "", b.bearer));
  seen.push_back(call("GET", "/metrics"));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(call("PUT", "/v1/blob/" + hashOf("a guess"), "a guess", b.bearer).status, 201);
  seen.push_back(call("GET", "/metrics", "", b.bearer));
  seen.push_back(call("GET", "/metrics"));
  EXPECT_EQ(stored(), before + 1);
  for (const auto& r : seen) {
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, seen[0].body);
    EXPECT_EQ(r.body.find("varnix_hub"), std::string::npos) << r.body;
  }
}

TEST_P(Scoping, MembersReadWhileTheyAreMembers) {
  Device a = enrol();
  publish(a, "s");
  std::string c = putBlob(a, "shared chunk");
  std::string m = putManifest(a, {c});
  ASSERT_FALSE(push(a, "s", "", m).conflict);
  auto inv = call("POST", "/v1/invite", R"({"share":"s","principal":"bob","role":"viewer","reshare":false})", a.bearer);
  ASSERT_EQ(inv.status, 200) << inv.body;
  Device bob = redeem(proto::decodeAs<proto::InviteResponse>(inv.body)->token);
  EXPECT_EQ(call("GET", "/v1/blob/" + c, "", bob.bearer).body, "shared chunk");
  EXPECT_EQ(call("GET", "/v1/blob/" + m, "", bob.bearer).status, 200);
  EXPECT_TRUE(missing(bob, {c, m}).empty());

  // An older snapshot stays readable to members too.
  std::string c2 = putBlob(a, "second version");
  std::string m2 = putManifest(a, {c2});
  ASSERT_FALSE(push(a, "s", m, m2).conflict);
  EXPECT_EQ(call("GET", "/v1/blob/" + m, "", bob.bearer).status, 200);
  EXPECT_EQ(call("GET", "/v1/blob/" + c2, "", bob.bearer).status, 200);

  ASSERT_TRUE(admin({"member", "remove", "s", "bob"}));
  EXPECT_EQ(call("GET", "/v1/blob/" + c, "", bob.bearer).status, 404);
  EXPECT_EQ(missing(bob, {c}), (std::vector<std::string>{c}));
}

// On top of an accepted head, a chunk only the push's references name is
// checked as a chunk of the manifest would be, and joins the share.
TEST_P(Scoping, ReferencesBeyondTheParentAreCheckedAndJoinTheShare) {
  Device a = enrol();
  publish(a, "s");
  std::string c = putBlob(a, "kept");
  std::string m1 = putManifest(a, {c});
  ASSERT_FALSE(push(a, "s", "", m1).conflict);
  Device b = enrol();
  publish(b, "other");
  std::string secret = putBlob(b, "b's own");
  ASSERT_FALSE(push(b, "other", "", putManifest(b, {secret})).conflict);

  std::string m2 = putManifest(a, {c}, "g");
  std::string absent = hashOf("never uploaded");
  auto body = [&](const std::vector<std::string>& refs) {
    std::string list;
    for (const auto& r : refs) list += (list.empty() ? "" : ",") + (R"({"hash":")" + r + R"(","size":1})");
    return R"({"share":"s","parent":")" + m1 + R"(","manifest_hash":")" + m2 + R"(","chunks":[)" + list + "]}";
  };
  struct Case {
    std::vector<std::string> refs;
    std::string error;
  } cases[] = {
      {{c, absent}, "missing blob " + absent},
      {{c, secret}, "missing blob " + secret},
      {{c, secret, absent}, "missing blob " + secret},
      {{c, std::string(64, 'A')}, "invalid chunk hash"},
  };
  for (const auto& k : cases) {
    auto r = call("POST", "/v1/push", body(k.refs), a.bearer);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(k.error), std::string::npos) << r.body;
  }
  EXPECT_EQ(call("GET", "/v1/head?share=s", "", a.bearer).body, R"({"head":")" + m1 + "\"}");

  std::string extra = putBlob(a, "named by a reference only");
  auto ok = call("POST", "/v1/push", body({c, extra, c}), a.bearer);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(call("GET", "/v1/head?share=s", "", a.bearer).body, R"({"head":")" + m2 + "\"}");
  auto inv = call("POST", "/v1/invite", R"({"share":"s","principal":"vic","role":"viewer","reshare":false})", a.bearer);
  ASSERT_EQ(inv.status, 200) << inv.body;
  Device vic = redeem(proto::decodeAs<proto::InviteResponse>(inv.body)->token);
  EXPECT_EQ(call("GET", "/v1/blob/" + extra, "", vic.bearer).body, "named by a reference only");
  EXPECT_EQ(call("GET", "/v1/blob/" + secret, "", vic.bearer).status, 404);
}

TEST_P(Scoping, LegacySharesAreReadByEveryDevice) {
  ASSERT_TRUE(hub->createLegacyShare("team"));
  Device a = enrol();
  std::string c = putBlob(a, "team chunk");
  std::string m = putManifest(a, {c});
  ASSERT_FALSE(push(a, "team", "", m).conflict);
  Device b = enrol();
  EXPECT_EQ(call("GET", "/v1/blob/" + c, "", b.bearer).body, "team chunk");
}

TEST_P(Scoping, AnUploadStaysReadableToItsUploaderAcrossACleanRestart) {
  Device a = enrol();
  Device b = enrol();
  std::string h = putBlob(a, "uploaded, not pushed");
  EXPECT_EQ(call("GET", "/v1/blob/" + h, "", a.bearer).status, 200);
  EXPECT_EQ(call("GET", "/v1/blob/" + h, "", b.bearer).status, 404);
  ASSERT_TRUE(hub->stop());
  ASSERT_TRUE(hub->restart());
  EXPECT_EQ(call("GET", "/v1/blob/" + h, "", a.bearer).status, 200);
  EXPECT_EQ(call("GET", "/v1/blob/" + h, "", b.bearer).status, 404);
}

class EmbeddedScoping : public HubFixture {};

TEST_F(EmbeddedScoping, ExistingDataIsScopedFromItsSnapshotsAtStart) {
  Device a = enrol();
  publish(a, "s");
  std::string c = putBlob(a, "from before scoping");
  std::string m = putManifest(a, {c});
  ASSERT_FALSE(push(a, "s", "", m).conflict);
  Device b = enrol();
  ASSERT_TRUE(hub->stop());
  // As a data directory from before blob scoping: no scope recorded.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((hub->dataDir() / "hub.db").c_str(), &db), SQLITE_OK);
  for (const char* sql : {"DELETE FROM blob_shares", "DELETE FROM blob_uploads", "PRAGMA user_version = 0"})
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_close(db);
  ASSERT_TRUE(hub->restart());
  EXPECT_NE(hub->log().find("scoped the blobs of 1 snapshot(s)"), std::string::npos) << hub->log();
  EXPECT_EQ(call("GET", "/v1/blob/" + c, "", a.bearer).body, "from before scoping");
  EXPECT_EQ(call("GET", "/v1/blob/" + m, "", a.bearer).status, 200);
  EXPECT_EQ(call("GET", "/v1/blob/" + c, "", b.bearer).status, 404);
  // Once only.
  ASSERT_TRUE(hub->stop());
  ASSERT_TRUE(hub->restart());
  auto log = hub->log();
  EXPECT_EQ(log.find("scoped the blobs"), log.rfind("scoped the blobs"));
}

// ---- manifests ----------------------------------------------------------

class Manifests : public HubFixture {};

TEST_F(Manifests, APushNamingAPathTwiceOrANonCanonicalPathIsRefused) {
  Device d = enrol();
  publish(d, "s");
  std::string c = putBlob(d, "chunk");
  struct Case {
    std::vector<std::string> paths;
    const char* why;
  } cases[] = {
      {{"a", "a"}, "appears twice"},         {{"b", "a", "b"}, "appears twice"},
      {{"sub/./x"}, "is not canonical"},      {{"sub//x"}, "is not canonical"},
      {{"../x"}, "is not canonical"},         {{"x/"}, "is not canonical"},
      {{"/x"}, "is not canonical"},           {{"./x"}, "is not canonical"},
      {{"sub/.."}, "is not canonical"},       {{""}, "is not canonical"},
      {{"sub/x", "sub/./x"}, "is not canonical"},
  };
  for (const auto& k : cases) {
    std::string m = putBlob(d, manifestWith(k.paths, c));
    auto r = call("POST", "/v1/push", R"({"share":"s","parent":"","manifest_hash":")" + m + "\"}", d.bearer);
    EXPECT_EQ(r.status, 400) << k.paths[0];
    EXPECT_NE(r.body.find(k.why), std::string::npos) << r.body;
  }
  EXPECT_EQ(call("GET", "/v1/head?share=s", "", d.bearer).body, R"({"head":""})");
  std::string good = putBlob(d, manifestWith({"a", "sub/.x", "sub/x..y"}, c));
  EXPECT_FALSE(push(d, "s", "", good).conflict);
}

// ---- logs ---------------------------------------------------------------

class Logs : public HubFixture {};

// Push bodies as clients write them take a fast road; a body that leaves
// it anywhere still gets the general decoder's answer.
TEST(PushBodies, TheWrittenFormAndEveryOtherDecodeAlike) {
  const std::string h(64, 'a'), g(64, 'b');
  auto body = [&](std::string chunks) {
    return R"({"share":"s","parent":")" + g + R"(","manifest_hash":")" + h + R"(","chunks":)" + chunks + "}";
  };
  struct Case {
    std::string body;
    std::vector<std::string> chunks;  // empty with error set: refused
    std::string error;
  } cases[] = {
      {body(R"([{"hash":")" + h + R"(","size":5},{"hash":")" + g + R"(","size":0}])"), {h, g}, ""},
      {body("null"), {}, ""},
      {body(R"([{"hash":")" + g + R"(","size":-1}])"), {g}, ""},                    // general decoder
      {body(R"([{"size":1,"hash":")" + g + R"("}])"), {g}, ""},                      // member order
      {body(R"([{"hash":")" + g + R"(","size":1234567890123456789}])"), {g}, ""},  // 19 digits
      {" " + body("null"), {}, ""},
      {body(R"([{"hash":")" + std::string(64, 'A') + R"(","size":1}])"), {}, "invalid chunk hash"},
      {body(R"([{"hash":")" + std::string(63, 'a') + R"(","size":1}])"), {}, "invalid chunk hash"},
      {body(R"([{"hash":")" + h + R"(","size":"1"}])"), {}, "chunk size must be an integer"},
      {body(R"([{"hash":")" + h + R"(","size":1})"), {}, "malformed JSON"},
  };
  for (const auto& c : cases) {
    auto got = hub::decodePush(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    EXPECT_EQ(got->share, "s");
    EXPECT_EQ(got->parent, g);
    EXPECT_EQ(got->manifestHash, h);
    std::vector<std::string> chunks;
    for (const auto& x : got->chunks) chunks.push_back(chunk::hexOf(x));
    EXPECT_EQ(chunks, c.chunks) << c.body;
  }
}

// A push reads its manifest's chunks without building entries when the
// manifest is in the written form; whatever the form, the answer is the
// decoder's: the same chunks, or a refusal with the same message.
TEST(ManifestChunks, AnswerAsTheDecoderDoes) {
  const std::string a(64, 'a'), b(64, 'b');
  auto entry = [](std::string path, std::vector<std::string> chunks) {
    std::string list = "null";
    if (!chunks.empty()) {
      list = "[";
      for (const auto& c : chunks) list += (list.size() > 1 ? ",\"" : "\"") + c + "\"";
      list += "]";
    }
    return R"({"Path":")" + path + R"(","Mode":420,"Size":1,"Chunks":)" + list + "}";
  };
  auto doc = [](std::vector<std::string> entries) {
    std::string out = R"({"Entries":[)";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
  };
  const std::string cases[] = {
      doc({}),
      doc({entry("a", {a}), entry("b", {}), entry("c/d", {b, a, b})}),
      doc({entry("b", {b}), entry("a", {a})}),                        // any order
      doc({entry("a", {a}), entry("a", {b})}),                        // twice, side by side
      doc({entry("b", {a}), entry("a", {a}), entry("b", {b})}),       // twice, apart
      doc({entry("a", {a}), entry("a-x", {}), entry("a/b", {b})}),    // a file and a directory
      doc({entry("sub//x", {a})}),
      doc({entry("sub/./x", {a})}),
      doc({entry("", {a})}),
      doc({entry("p", {std::string(64, 'A')})}),                      // invalid chunk hash
      doc({entry("p", {a.substr(1)})}),
      // Written form for a while, then not: what was read before counts
      // for nothing.
      doc({entry("a", {a}), R"({"Size":1,"Path":"b","Chunks":[")" + b + R"("]})"}),
      doc({entry("a", {a}), R"({"Size":1,"Path":"a","Chunks":[")" + b + R"("]})"}),
      doc({entry("a", {a}), entry("b", {b})}) + " x",
      doc({entry("a", {a}), entry("b", {b})}).substr(0, 150),
      // Other forms of valid documents.
      " " + doc({entry("a", {a})}),
      R"({"entries":[{"path":"a\u002fb","chunks":[")" + a + R"("]},{"PATH":"c","CHUNKS":[]}]})",
      R"({"Entries":[{"Path":"x\u003cy","Mode":420,"Size":1,"Chunks":[")" + a + R"("]}]})",
      R"({"Entries":[{"Path":"a//b","Chunks":[")" + a + R"("]}],"Other":1})",
      R"({"Entries":null})",
      "null",
      "not json",
      "",
  };
  for (const auto& c : cases)
    for (bool checkPaths : {true, false}) {
      auto want = checkPaths ? manifest::Unmarshal(c) : manifest::UnmarshalUnchecked(c);
      auto got = hub::manifestChunks(c, checkPaths);
      ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << c << " checkPaths=" << checkPaths;
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message()) << c;
        continue;
      }
      std::vector<chunk::Digest> chunks;
      for (const auto& e : want->Entries) chunks.insert(chunks.end(), e.Chunks.begin(), e.Chunks.end());
      EXPECT_EQ(*got, chunks) << c;
    }
}

TEST_F(Logs, BlobRequestsGetNoLineByDefaultButCountInMetrics) {
  Device d = enrol();
  std::string h = putBlob(d, "12345");
  EXPECT_EQ(call("GET", "/v1/blob/" + h, "", d.bearer).body, "12345");
  EXPECT_EQ(call("GET", "/v1/blob/" + hashOf("absent"), "", d.bearer).status, 404);
  call("POST", "/v1/have", R"({"hashes":null})", d.bearer);
  auto text = call("GET", "/metrics", "", hub->metricsToken()).body;
  std::string log = hub->log();
  EXPECT_EQ(log.find("/v1/blob"), std::string::npos) << log;
  EXPECT_EQ(log.find("/healthz"), std::string::npos) << log;
  EXPECT_NE(log.find("/v1/have"), std::string::npos) << log;
  EXPECT_NE(log.find("/v1/join"), std::string::npos) << log;

  EXPECT_EQ(metric(text, R"(varnix_hub_requests_total{endpoint="/v1/blob",status="201"})"), 1) << text;
  EXPECT_EQ(metric(text, R"(varnix_hub_requests_total{endpoint="/v1/blob",status="200"})"), 1) << text;
  EXPECT_EQ(metric(text, R"(varnix_hub_requests_total{endpoint="/v1/blob",status="404"})"), 1) << text;
  EXPECT_EQ(metric(text, R"(varnix_hub_request_bytes_total{endpoint="/v1/blob",direction="in"})"), 5) << text;
  long long out = metric(text, R"(varnix_hub_request_bytes_total{endpoint="/v1/blob",direction="out"})");
  EXPECT_GT(out, 5) << text;
  EXPECT_EQ(metric(text, R"(varnix_hub_request_bytes_total{endpoint="/v1/have",direction="in"})"), 15) << text;
}

TEST(LogLevels, DebugLogsEveryRequestAndErrorOnlyServerErrors) {
  for (std::string level : {"debug", "error"}) {
    testsupport::HubOptions o;
    o.serveArgs = {"--log-level", level};
    auto hub = testsupport::Hub::start(o);
    ASSERT_TRUE(hub) << hub.error().message();
    auto token = (*hub)->token();
    ASSERT_TRUE(token);
    auto dev = testsupport::joinHub((*hub)->url(), *token);
    ASSERT_TRUE(dev) << dev.error().message();
    auto r = testsupport::httpRequest("GET", (*hub)->url() + "/v1/blob/" + hashOf("x"), "",
                                      {"Authorization: Bearer " + dev->bearer});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    auto log = (*hub)->log();
    EXPECT_EQ(log.find("/v1/blob/" + hashOf("x") + " 404") != std::string::npos, level == "debug") << log;
    EXPECT_EQ(log.find("/v1/join") != std::string::npos, level == "debug") << log;
    ASSERT_TRUE((*hub)->stop());
  }
}

TEST_F(Logs, NoTokenInAnyLine) {
  auto token = hub->token();
  ASSERT_TRUE(token);
  Device d = enrol();
  for (const std::string& secret : {*token, d.bearer}) {
    call("GET", "/" + secret);
    call("GET", "/v1/" + secret, "", d.bearer);
    call("GET", "/v1/head?share=s&token=" + secret, "", d.bearer);
    call("GET", "/v1/head?share=" + secret, "", d.bearer);
    call("POST", "/v1/join?" + secret, joinBody(secret, newKey()));
    call("GET", "/v1/blob/" + secret, "", d.bearer);
    call("GET", "/v1/events?token=" + secret, "", "not-" + secret);
  }
  std::string log = hub->log();
  EXPECT_EQ(log.find(*token), std::string::npos) << log;
  EXPECT_EQ(log.find(d.bearer), std::string::npos) << log;
  EXPECT_NE(log.find("/v1/head?(query left out) 404"), std::string::npos) << log;
  // The name of a share that exists is shown.
  publish(d, "known");
  EXPECT_EQ(call("GET", "/v1/head?share=known", "", d.bearer).status, 200);
  EXPECT_NE(hub->log().find("/v1/head?share=known 200"), std::string::npos) << hub->log();
}

}  // namespace
}  // namespace varnix::hubtest
