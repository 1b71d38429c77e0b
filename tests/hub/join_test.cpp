// Enrolment, bearer checks and the public endpoints of a real hub.
#include <fstream>
#include <thread>

#include "helpers.hpp"
#include "hub/crypto.hpp"

namespace varnix::hubtest {
namespace {

// Runs every TEST_P below against both stores.
class Join : public StoreFixture {};

// The Date header must be an HTTP-date, which always ends in " GMT".
TEST_P(Join, HealthzAnswersWithDateHeader) {
  auto r = call("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.headers.count("date"));
  EXPECT_TRUE(r.headers["date"].ends_with(" GMT")) << r.headers["date"];
}

TEST_P(Join, MetricsIsPrometheusText) {
  // This /healthz call makes the requests counter read exactly 1.
  call("GET", "/healthz");
  auto r = call("GET", "/metrics", "", hub->metricsToken());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headers["content-type"].starts_with("text/plain")) << r.headers["content-type"];
  EXPECT_NE(r.body.find("varnix_hub_requests_total{endpoint=\"/healthz\",status=\"200\"} 1"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("varnix_hub_event_streams 0"), std::string::npos) << r.body;
}

// Only the operator's token opens /metrics: no device's bearer does, and a
// hub without the token answers no one.
TEST_P(Join, MetricsAnswerTheOperatorsTokenAlone) {
  Device d = enrol();
  // The cases are no header, a device bearer, the token with an extra character, the token under
  // the Basic scheme, and Bearer with no token.
  for (const std::string& header :
       {std::string(), "Authorization: Bearer " + d.bearer, "Authorization: Bearer " + hub->metricsToken() + "x",
        "Authorization: Basic " + hub->metricsToken(), std::string("Authorization: Bearer")}) {
    std::vector<std::string> headers;
    if (!header.empty()) headers.push_back(header);
    auto r = call("GET", "/metrics", "", "", headers);
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.headers["www-authenticate"], "Bearer") << header;
    EXPECT_EQ(r.body, R"({"error":"metrics need the hub's metrics token as bearer"})") << header;
  }
  // A lowercase header name and scheme must still be accepted.
  EXPECT_EQ(call("GET", "/metrics", "", "", {"authorization: bearer " + hub->metricsToken()}).status, 200);

  // A hub started without options has metrics off, and answers 403 rather than 401.
  auto off = testsupport::Hub::start();
  ASSERT_TRUE(off) << off.error().message();
  auto r = testsupport::httpRequest("GET", (*off)->url() + "/metrics");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body,
            R"x({"error":"metrics are off on this hub (varnix-hub serve --metrics-token-file turns them on)"})x");
}

// serve must exit with code 1, print nothing on stdout and give the exact error on stderr. Both a
// token under 16 characters and a file that does not exist are refused.
TEST(MetricsToken, ServeRefusesAShortOrMissingTokenFile) {
  testsupport::TempDir t;
  std::ofstream(t / "short") << " short-token \n";
  struct Case {
    std::string file, err;
  } cases[] = {
      {(t / "short").string(), "error: metrics token in " + (t / "short").string() + ": want at least 16 characters\n"},
      {(t / "none").string(), "error: metrics token: open " + (t / "none").string() + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    Outcome r = hubCmd({"serve", "--listen", "127.0.0.1:0", "--data", (t / "data").string(), "--metrics-token-file",
                        c.file});
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_EQ(r.err, c.err) << c.file;
  }
}

TEST_P(Join, TokenRedeemsOnceForWorkingBearer) {
  auto token = hub->token();
  ASSERT_TRUE(token) << token.error().message();
  auto r = call("POST", "/v1/join", joinBody(*token, newKey()));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = proto::decodeAs<proto::JoinResponse>(r.body);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->device_id.empty());
  EXPECT_FALSE(j->bearer.empty());
  // Neither the secret bearer nor the join token may show up in the hub's log.
  EXPECT_EQ(hub->log().find(j->bearer), std::string::npos) << "bearer in the log";
  EXPECT_EQ(hub->log().find(*token), std::string::npos) << "token in the log";

  // The bearer works: an unknown share is 404, not 401.
  EXPECT_EQ(call("GET", "/v1/head?share=nothing", "", j->bearer).status, 404);

  // A second redemption, even with a fresh key, is refused.
  auto again = call("POST", "/v1/join", joinBody(*token, newKey()));
  // A used token gets the same 404 as an unknown one.
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_NE(again.body.find("\"error\""), std::string::npos);
}

TEST_P(Join, BadSignatureIsRefusedAndTokenStaysUsable) {
  auto token = hub->token();
  ASSERT_TRUE(token);
  KeyPair k = newKey();
  proto::JoinRequest req;
  req.token = *token;
  req.name = "host";
  req.pubkey = k.pub;
  req.signature = sign(k, proto::JoinChallenge(*token + "x", k.pub));  // signs another challenge
  auto r = call("POST", "/v1/join", proto::encode(req));
  EXPECT_EQ(r.status, 401) << r.body;

  req.signature = sign(newKey(), proto::JoinChallenge(*token, k.pub));  // another key
  EXPECT_EQ(call("POST", "/v1/join", proto::encode(req)).status, 401);

  // Neither refused join above used up the token.
  EXPECT_EQ(call("POST", "/v1/join", joinBody(*token, k)).status, 200);
}

TEST_P(Join, MalformedJoinRequests) {
  auto token = hub->token();
  ASSERT_TRUE(token);
  KeyPair k = newKey();
  proto::JoinRequest shortKey;
  shortKey.token = *token;
  // The key is cut to 31 bytes.
  shortKey.pubkey = proto::Bytes(k.pub.begin(), k.pub.begin() + 31);
  shortKey.signature = sign(k, proto::JoinChallenge(*token, k.pub));
  struct Case {
    const char* name;
    std::string body;
    long status;
  } cases[] = {
      {"not json", "{", 400},
      {"array", "[]", 400},
      {"short key", proto::encode(shortKey), 400},
      {"no signature", R"({"token":"x","pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})", 400},
      {"unknown token", joinBody("no-such-token", k), 404},
  };
  // Each case must get its status no matter which token it names.
  for (const auto& c : cases) EXPECT_EQ(call("POST", "/v1/join", c.body).status, c.status) << c.name;
  // None of them used up the token.
  EXPECT_EQ(call("POST", "/v1/join", joinBody(*token, k)).status, 200);
}

TEST_P(Join, ExpiredTokenIsRefused) {
  auto token = hub->token("", "1s");
  ASSERT_TRUE(token);
  // 2.1 s leaves a margin past the 1 s lifetime.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto r = call("POST", "/v1/join", joinBody(*token, newKey()));
  EXPECT_EQ(r.status, 404) << r.body;
}

TEST_P(Join, EveryDeviceEndpointNeedsAKnownBearer) {
  // The bodies are placeholders. The 401 is expected whatever they hold, so the bearer check must
  // come before any body check.
  std::string h(64, 'a');
  struct Case {
    const char* method;
    std::string path;
    std::string body;
  } cases[] = {
      {"POST", "/v1/have", R"({"hashes":null})"},
      {"GET", "/v1/blob/" + h, ""},
      {"PUT", "/v1/blob/" + h, "x"},
      {"POST", "/v1/push", "{}"},
      {"GET", "/v1/head?share=s", ""},
      {"GET", "/v1/log?share=s", ""},
      {"GET", "/v1/members?share=s", ""},
      {"POST", "/v1/invite", "{}"},
      {"POST", "/v1/invite/revoke", "{}"},
      {"POST", "/v1/publish", "{}"},
      {"GET", "/v1/events", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.path, c.body).status, 401) << c.path << " without bearer";
    EXPECT_EQ(call(c.method, c.path, c.body, "not-a-bearer").status, 401) << c.path << " unknown bearer";
  }
}

TEST_P(Join, RestartKeepsDevices) {
  Device d = enrol();
  ASSERT_TRUE(hub->stop());
  ASSERT_TRUE(hub->restart());
  // A 404 rather than a 401 shows the bearer is still known after the restart.
  EXPECT_EQ(call("GET", "/v1/head?share=x", "", d.bearer).status, 404);
}

// Tokens are pasted as arguments ("varnix join <hub> <token>"), where one
// starting with "-" would be read as a flag. One draw in 64 would start so.
TEST(Secret, NeverStartsWithADashAndStaysURLSafe) {
  for (int i = 0; i < 2000; ++i) {
    auto s = hub::newSecret(32);
    ASSERT_TRUE(s) << s.error().message();
    // 32 bytes in unpadded base64url take ceil(32 × 4 / 3) = 43 characters.
    ASSERT_EQ(s->size(), 43u);
    ASSERT_NE(s->front(), '-') << *s;
    ASSERT_EQ(s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *s;
  }
}

}  // namespace
// Each test name gets the suffix from storeName, either embedded or postgres.
INSTANTIATE_TEST_SUITE_P(Stores, Join, everyStore(), storeName);

}  // namespace varnix::hubtest
