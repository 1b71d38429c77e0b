// Request framing, error answers, retries and compression of the hub
// client, against a scripted server.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "chunk/chunk.hpp"
#include "common/gzip.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "fault_server.hpp"
#include "identity/identity.hpp"
#include "proto/proto.hpp"
#include "transport/client.hpp"

namespace varnix::transport {
namespace {

using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::FaultServer;
using testsupport::Request;
using testsupport::response;

std::string gunzip(std::string_view in) {
  // Decodes the whole input with a 1 GiB cap; EXPECT failures flag a stream that is invalid or cut
  // short.
  Gunzip g;
  std::string out;
  bool tooLarge = false;
  EXPECT_TRUE(g.feed(in, out, 1 << 30, tooLarge));
  EXPECT_TRUE(g.finish());
  return out;
}

// The same seed always gives the same bytes; random bytes do not shrink under gzip.
std::string randomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Client, BaseURLLosesTrailingSlashes) {
  FaultServer srv([](const Request&, Conn& c, int) { c.write(response(200, R"({"missing":["x"]})")); });
  // Trailing slashes are dropped from the base, so paths join with a single slash, as the received
  // target shows.
  auto c = Client::New(srv.url() + "///");
  EXPECT_EQ(c->base(), srv.url());
  auto missing = c->Have({"x"});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, std::vector<std::string>{"x"});
  EXPECT_EQ(srv.received().at(0).target, "/v1/have");
}

// A JSON call returns at once on an error answer. A plain body's trailing newline is trimmed, an
// empty body leaves two spaces in the message, a JSON error field that is empty falls back to the
// raw body, and a non-empty one is used alone.
TEST(Client, ErrorAnswersOfJSONCallsAreNotRetried) {
  struct Case {
    int status;
    std::string body, want;
  };
  Case cases[] = {
      {502, "bad gateway\n", "varnix: bad gateway (status 502)"},
      {500, "", "varnix:  (status 500)"},
      {403, R"({"error":""})", R"(varnix: {"error":""} (status 403))"},
      {401, R"({"error":"unknown bearer"})", "varnix: unknown bearer (status 401)"},
  };
  for (const auto& tc : cases) {
    FaultServer srv([&](const Request&, Conn& c, int) { c.write(response(tc.status, tc.body)); });
    auto c = Client::New(srv.url());
    auto head = c->Head("web");
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), tc.want);
    EXPECT_EQ(srv.requestCount(), 1);
  }
}

TEST(Client, JSONCallsFrameRequestsAsTheHubExpects) {
  FaultServer srv([](const Request& r, Conn& c, int) {
    if (r.target.starts_with("/v1/head")) return void(c.write(response(200, R"({"head":""})")));
    if (r.target == "/v1/push")
      return void(c.write(response(200, R"({"snapshot":"s1","head":"s1","conflict":false,"extra":1})")));
    if (r.target.starts_with("/v1/log")) return void(c.write(response(200, R"({})")));
    if (r.target.starts_with("/v1/members"))
      return void(c.write(response(200, R"({"legacy":false,"members":[{"principal":"p","role":"viewer"}]})")));
    c.write(response(200, R"({"missing":null})"));
  });
  auto c = Client::New(srv.url());
  c->SetBearer("tok-1");

  // The share goes into the query form-encoded: space as '+', '/' as %2F.
  auto head = c->Head("my share/x");
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "");
  // An empty hash list goes out as null, and a null missing list reads as empty.
  auto missing = c->Have({});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // The extra field in the push answer is ignored; {} as a log answer leaves snapshots absent; a
  // member without can_reshare reads as false.
  auto push = c->Push("web", "", "m", {});
  ASSERT_TRUE(push);
  EXPECT_EQ(push->snapshot, "s1");
  auto log = c->Log("web");
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->snapshots.has_value());
  auto members = c->Members("web");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->members->size(), 1u);
  EXPECT_FALSE(members->members->at(0).can_reshare);

  // Five calls, five requests, none retried.
  auto got = srv.received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/v1/head?share=my+share%2Fx");
  EXPECT_EQ(got[0].header("authorization"), "Bearer tok-1");
  EXPECT_FALSE(got[0].has("accept-encoding"));
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].body, R"({"hashes":null})");
  EXPECT_EQ(got[1].header("content-type"), "application/json");
  EXPECT_EQ(got[2].body, R"({"share":"web","parent":"","manifest_hash":"m","chunks":null})");
}

TEST(Client, BadJSONInA2xxAnswerIsAnError) {
  FaultServer srv([](const Request&, Conn& c, int) { c.write(response(200, "{\"head\":")); });
  auto c = Client::New(srv.url());
  EXPECT_FALSE(c->Head("web"));
  EXPECT_EQ(srv.requestCount(), 1);
}

TEST(Client, TransportFailureOfJSONCallIsReturned) {
  FaultServer srv([](const Request&, Conn& c, int) { c.close(); });  // hang up without an answer
  auto c = Client::New(srv.url());
  auto r = c->Publish("web");
  ASSERT_FALSE(r);
  EXPECT_EQ(srv.requestCount(), 1);
  // A transport failure's message names the method and the quoted URL.
  EXPECT_NE(r.error().message().find("Post \"" + srv.url() + "/v1/publish\""), std::string::npos)
      << r.error().message();
}

// Server errors on a raw call are tried three times; the message comes from the last answer (n is
// 2), and the waits of 200 and 400 ms make at least 600 ms, checked with 10 ms of slack.
TEST(Client, RawRetriesServerErrorsThreeTimes) {
  FaultServer srv([](const Request&, Conn& c, int n) {
    c.write(response(503, "{\"error\":\"busy " + std::to_string(n) + "\"}"));
  });
  auto c = Client::New(srv.url());
  auto start = std::chrono::steady_clock::now();
  auto r = c->PutBlob("abc", "data");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "varnix: busy 2 (status 503)");
  EXPECT_EQ(srv.requestCount(), 3);
  EXPECT_GE(took, 590ms);  // waits of 200 and 400 ms
}

TEST(Client, RawDoesNotRetryClientErrors) {
  FaultServer srv([](const Request&, Conn& c, int) { c.write(response(404, R"({"error":"no such share"})")); });
  auto c = Client::New(srv.url());
  auto r = c->PutBlob("abc", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "varnix: no such share (status 404)");
  EXPECT_EQ(srv.requestCount(), 1);
}

// The first two attempts are hung up on; the third gets 204, so dropped connections are retried
// within the three attempts.
TEST(Client, RawRetriesDroppedConnections) {
  FaultServer srv([](const Request&, Conn& c, int n) {
    if (n < 2) return c.close();
    c.write(response(204, ""));
  });
  auto c = Client::New(srv.url());
  auto r = c->PutBlob("abc", "data");
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(srv.requestCount(), 3);
}

// With compression on, repetitive text goes out gzipped but random bytes go plain, as gzip would
// not make them smaller; with compression off, everything goes plain.
TEST(Client, UploadsCompressOnlyWhenItHelps) {
  FaultServer srv([](const Request&, Conn& c, int) { c.write(response(200, "")); });
  auto c = Client::New(srv.url());
  c->SetCompress(true);
  std::string text(100000, 'z');
  std::string noise = randomBytes(5000);
  ASSERT_TRUE(c->PutBlob("h1", text));
  ASSERT_TRUE(c->PutBlob("h2", noise));
  c->SetCompress(false);
  ASSERT_TRUE(c->PutBlob("h3", text));

  auto got = srv.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/v1/blob/h1");
  EXPECT_EQ(got[0].header("content-encoding"), "gzip");
  EXPECT_EQ(got[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(got[0].header("authorization"), "Bearer");  // always sent, even when empty
  EXPECT_EQ(gunzip(got[0].body), text);
  EXPECT_FALSE(got[1].has("content-encoding"));
  EXPECT_EQ(got[1].body, noise);
  EXPECT_FALSE(got[2].has("content-encoding"));
  EXPECT_EQ(got[2].body, text);
}

// A mount's worth of hashes goes out compressed when compression is on;
// small calls, and every call without compression, go as they are.
TEST(Client, LargeJSONRequestsCompressWhenCompressionIsOn) {
  FaultServer srv([](const Request&, Conn& c, int) { c.write(response(200, R"({"missing":[]})")); });
  auto c = Client::New(srv.url());
  std::vector<std::string> many;
  // 500 hashes make a body large enough to compress; a single hash stays plain even with
  // compression on.
  for (int i = 0; i < 500; i++) many.push_back(chunk::Hash(std::to_string(i)));
  c->SetCompress(true);
  ASSERT_TRUE(c->Have(many));
  ASSERT_TRUE(c->Have({many[0]}));
  c->SetCompress(false);
  ASSERT_TRUE(c->Have(many));

  auto got = srv.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header("content-encoding"), "gzip");
  // The compressed body decodes to exactly the plain body, and is under three fifths of its size.
  EXPECT_EQ(gunzip(got[0].body), got[2].body);
  EXPECT_LT(got[0].body.size(), got[2].body.size() * 3 / 5);
  EXPECT_FALSE(got[1].has("content-encoding"));
  EXPECT_FALSE(got[2].has("content-encoding"));
}

TEST(Client, JoinSignsTheChallengeAndStoresTheBearer) {
  auto key = identity::Generate();
  ASSERT_TRUE(key);
  auto& kp = *key;
  bool verified = false;
  // The server refuses a join that carries an authorization header or whose body does not decode,
  // so Join must send neither an old bearer nor malformed JSON.
  FaultServer srv([&](const Request& r, Conn& c, int) {
    auto req = proto::decodeAs<proto::JoinRequest>(r.body);
    if (!req || r.has("authorization")) return void(c.write(response(400, "{}")));
    if (req->token == "bad") return void(c.write(response(401, R"({"error":"invalid token"})")));
    // The signature must verify over the challenge built from the token and public key, and the
    // key and name must match.
    auto challenge = proto::JoinChallenge(req->token, req->pubkey);
    verified = req->pubkey == kp.Public && req->name == "laptop" &&
               identity::Verify(req->pubkey,
                                std::string_view(reinterpret_cast<const char*>(challenge.data()), challenge.size()),
                                req->signature);
    c.write(response(200, R"({"device_id":"dev-1","bearer":"b-1"})"));
  });
  auto c = Client::New(srv.url());
  c->SetBearer("old");
  auto refused = c->Join("bad", "laptop", kp.Public, kp.Private);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "varnix: invalid token (status 401)");
  // A refused join leaves the stored bearer untouched.
  EXPECT_EQ(c->Bearer(), "old");

  // An empty token and a real one both join; on success the bearer from the answer replaces the
  // old one.
  for (std::string token : {"", "tok"}) {
    auto joined = c->Join(token, "laptop", kp.Public, kp.Private);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_TRUE(verified) << "token " << quote(token);
    EXPECT_EQ(joined->device_id, "dev-1");
    EXPECT_EQ(c->Bearer(), "b-1");
  }
}

TEST(Client, HubDateReadsTheDateHeaderOfAnyAnswer) {
  struct Case {
    std::string answer;
    std::string want;  // "" for the missing-header error
  };
  // Both the IMF-fixdate and the asctime form name the same instant, 784111777 seconds after the
  // epoch; an error status still gives a date, and a missing or empty Date header is an error.
  Case cases[] = {
      {response(404, "nope", {"Date: Sun, 06 Nov 1994 08:49:37 GMT"}), "784111777"},
      {response(200, "", {"Date: Sun Nov  6 08:49:37 1994"}), "784111777"},
      {response(200, "ok"), ""},
      {response(200, "ok", {"Date: "}), ""},
  };
  for (const auto& tc : cases) {
    FaultServer srv([&](const Request& r, Conn& c, int) {
      EXPECT_EQ(r.target, "/healthz");
      // No authorization is sent to /healthz, even with a bearer set.
      EXPECT_FALSE(r.has("authorization"));
      c.write(tc.answer);
    });
    auto c = Client::New(srv.url());
    c->SetBearer("secret");
    auto t = c->HubDate();
    if (tc.want.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), "varnix: hub /healthz response missing Date header");
    } else {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(std::to_string(t->time_since_epoch().count()), tc.want);
    }
  }
}

TEST(Client, HubDateDoesNotWaitForAnEndlessBody) {
  FaultServer srv([](const Request&, Conn& c, int) {
    // The chunked body never ends, so HubDate must return once the headers arrive.
    c.write("HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    c.holdOpen();
  });
  auto c = Client::New(srv.url());
  auto t = c->HubDate();
  ASSERT_TRUE(t) << t.error().message();
}

TEST(Client, ParallelTransfersShareAFewConnections) {
  std::string blob = "parallel blob";
  FaultServer srv([&](const Request& r, Conn& c, int) {
    if (r.method == "PUT") return void(c.write(response(201, "")));
    c.write(response(200, blob));
  });
  auto c = Client::New(srv.url());
  // A GetBlob needs the blob's real hash; read it from a first attempt.
  auto probe = c->GetBlob("0");
  ASSERT_FALSE(probe);
  auto msg = probe.error().message();
  auto at = msg.find("(got ");
  ASSERT_NE(at, std::string::npos);
  std::string hash = msg.substr(at + 5, 64);

  std::atomic<int> failures{0};
  {
    // The jthreads join when the block ends, before the counts are checked.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto got = c->GetBlob(hash);
          if (!got || *got != blob) failures++;
          if (!c->PutBlob(hash, blob)) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Three probe requests, then 8 workers times 25 rounds of one GET and one PUT, with none
  // retried.
  EXPECT_EQ(srv.requestCount(), 3 + 8 * 25 * 2);
  // At most 17 connections for 403 requests, so connections are reused across calls and threads.
  EXPECT_LE(srv.connectionCount(), 16 + 1);
}

TEST(Client, SlowHeadersTimeOutAfterThirtySeconds) {
  // Without ShortStall, a server that never answers runs into the header timeout: a Timeout error
  // after about 30 s.
  FaultServer srv([](const Request&, Conn& c, int) { c.holdOpen(); });
  auto c = Client::New(srv.url());
  auto start = std::chrono::steady_clock::now();
  auto r = c->Head("web");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isKind(ErrorKind::Timeout)) << r.error().message();
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 60s);
}

// Each digest call must send bytes identical to the encoded request built from hex hashes; an
// empty digest list gives the same body as a default HaveRequest, and an empty push list becomes a
// null chunk list.
TEST(Client, RawHashCallsSendTheSameRecordsAsTheTextOnes) {
  const std::string h1 = chunk::Hash("one"), h2 = chunk::Hash("two");
  chunk::Digest d1, d2;
  ASSERT_TRUE(chunk::parseDigest(h1, d1) && chunk::parseDigest(h2, d2));
  std::string answer;
  FaultServer srv([&](const Request&, Conn& c, int) { c.write(response(200, answer)); });
  auto c = Client::New(srv.url());

  answer = R"({"missing":[]})";
  ASSERT_TRUE(c->HaveDigests(std::vector<chunk::Digest>{d1, d2}));
  ASSERT_TRUE(c->HaveDigests({}));
  answer = R"({"snapshot":"m","head":"m","conflict":false})";
  auto pushed = c->PushDigests("my share", "", "m", std::vector<DigestRef>{{d1, 3}, {d2, 0}});
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->head, "m");
  ASSERT_TRUE(c->PushDigests("web", "p", "m", {}));

  auto got = srv.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].body, proto::encode(proto::HaveRequest{std::vector<std::string>{h1, h2}}));
  EXPECT_EQ(got[1].body, proto::encode(proto::HaveRequest{}));
  EXPECT_EQ(got[2].target, "/v1/push");
  EXPECT_EQ(got[2].body, proto::encode(proto::PushRequest{"my share", "", "m", std::vector<proto::ChunkRef>{{h1, 3}, {h2, 0}}}));
  EXPECT_EQ(got[3].body, proto::encode(proto::PushRequest{"web", "p", "m", std::nullopt}));
}

TEST(Client, HaveOverRawHashesReadsTheMissingListOnly) {
  const std::string h1 = chunk::Hash("one");
  chunk::Digest d1;
  ASSERT_TRUE(chunk::parseDigest(h1, d1));
  struct Case {
    std::string answer;
    bool ok;
    std::vector<chunk::Digest> missing;
  };
  // Only the top-level "missing" array counts; nested or other arrays are ignored, and null or an
  // absent field reads as empty. Anything that is not a lower-case hex hash, a non-array missing
  // field, a non-string entry, a top-level array or truncated JSON fails the call.
  const Case cases[] = {
      {R"({"missing":[")" + h1 + R"("]})", true, {d1}},
      {R"({"missing":null})", true, {}},
      {R"({})", true, {}},
      {R"({"other":{"missing":["x"]},"list":[["x"]],"missing":[")" + h1 + R"("]})", true, {d1}},
      {R"({"missing":["not a hash"]})", false, {}},
      {R"({"missing":[")" + std::string(64, 'A') + R"("]})", false, {}},
      {R"({"missing":"x"})", false, {}},
      {R"({"missing":[1]})", false, {}},
      {R"({"missing":[{}]})", false, {}},
      {R"([])", false, {}},
      {R"({"missing":[)", false, {}},
  };
  for (const auto& tc : cases) {
    FaultServer srv([&](const Request&, Conn& c, int) { c.write(response(200, tc.answer)); });
    auto c = Client::New(srv.url());
    auto r = c->HaveDigests(std::vector<chunk::Digest>{d1});
    EXPECT_EQ(r.has_value(), tc.ok) << tc.answer;
    if (r && tc.ok) EXPECT_EQ(*r, tc.missing) << tc.answer;
  }
}

}  // namespace
}  // namespace varnix::transport
