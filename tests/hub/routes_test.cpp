// The route table as the metrics and the access log read it: every path,
// known or not, gets a fixed label, and rows of one path agree on it.
#include <gtest/gtest.h>

#include <string_view>

#include "hub/api.hpp"
#include "hub/routes.hpp"

namespace varnix::hub {
namespace {

TEST(HubRoutes, EveryPathHasAFixedLabel) {
  struct Case {
    std::string_view target, label;
  };
  const Case cases[] = {
      {"/healthz", "/healthz"},
      {"/metrics?x=1", "/metrics"},
      {"/v1/join", "/v1/join"},
      {"/v1/blob/abc", "/v1/blob"},
      {"/v1/blob/", "/v1/blob"},
      {"/v1/blobs", "/v1/blobs"},
      {"/v1/blobs/get", "/v1/blobs/get"},
      {"/v1/push/delta", "/v1/push/delta"},
      {"/v1/delta?share=a&from=b", "/v1/delta"},
      {"/v1/invite/revoke", "/v1/invite/revoke"},
      {"/v1/nope", "other"},
      {"/v1", "other"},
      {"/web/", "/web/page"},
      {"/web/app.js", "/web/page"},
      {"/web/secret-token", "/web/page"},
      {"/web/signin?t=abc", "/web/signin"},
      {"/web/api/me", "/web/api"},
      {"/web/api/secret-token", "/web/api"},
      {"/web/api/events?share=a", "/web/api/events"},
      {"/web/file?share=a&path=b", "/web/file"},
      {"/", "other"},
      {"", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointLabel(c.target), c.label) << c.target;
}

TEST(HubRoutes, AMethodPicksItsRowOfAPath) {
  struct Case {
    std::string_view method, target;
    bool matches;
    Body body;
    Auth auth;
  };
  const Case cases[] = {
      {"PUT", "/v1/blob/abc", true, Body::Upload, Auth::Device},
      {"GET", "/v1/blob/abc", true, Body::Small, Auth::Device},
      {"POST", "/v1/blob/abc", false, Body::Small, Auth::Device},
      {"POST", "/v1/have", true, Body::Large, Auth::Device},
      {"GET", "/v1/have", false, Body::Large, Auth::Device},
      {"POST", "/v1/join", true, Body::Anonymous, Auth::Enrol},
      {"DELETE", "/healthz", true, Body::Anonymous, Auth::Open},
      {"POST", "/web/signin", true, Body::Anonymous, Auth::SignIn},
      {"GET", "/v1/nope", true, Body::Small, Auth::Device},
      {"GET", "/nope", true, Body::Anonymous, Auth::Open},
  };
  for (const auto& c : cases) {
    auto [route, matches] = matchRoute(c.target, c.method);
    ASSERT_NE(route, nullptr) << c.target;
    EXPECT_EQ(matches, c.matches) << c.method << " " << c.target;
    EXPECT_EQ(route->body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(route->auth, c.auth) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace varnix::hub
