/*
 * Builds the hub's one static route table and looks requests up in it. matchRoute scans the rows
 * in order, so the table's layout is what it depends on: rows of one path sit next to each other,
 * exact rows come before prefix rows, prefixes run longest first, and the table ends with an empty
 * prefix that matches anything. Every lookup therefore yields a row. endpointLabel reuses the
 * lookup with no method to get a fixed label.
 */
#include "hub/routes.hpp"

#include "common/json.hpp"
#include "common/names.hpp"
#include "hub/api.hpp"
#include "proto/proto.hpp"

namespace varnix::hub {

// Rows of one path sit together and share their label and log class; exact
// rows come first, then prefixes, longest first, down to the one that
// takes every other path.
std::span<const Route> Api::routeTable() {
  using A = Auth;
  using L = LogClass;
  using B = hub::Body;
  using R = Request;
  using C = const Caller&;
  // The blob named by a /v1/blob/<hash> path.
  static constexpr auto withBlob = [](Api& a, R& r, C c, auto f) {
    // The query is dropped before the hash is taken, so /v1/blob/ab?x=1 yields hash ab. This
    // lambda runs only for rows under the /v1/blob/ prefix, so the path is never shorter than that
    // prefix.
    std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    std::string_view hash = path.substr(std::string_view("/v1/blob/").size());
    // A malformed hash is answered with 400 here, so getBlob and putBlob only see a hash that
    // validHash accepted.
    if (!validHash(hash)) return errorResponse(400, fmt::format("invalid blob hash {}", quote(hash)));
    // Both rows that use this helper are Auth::Device rows, whose caller carries a device.
    return f(a, *c.device, r, hash);
  };
  // The endpoints of one share, named by the query.
  static constexpr auto withShare = [](Api& a, R& r, C c, auto f) {
    auto share = shareParam(r, true);
    // A missing or invalid share parameter is answered with shareParam's own error, before the
    // endpoint runs.
    if (!share) return errorResponse(share.error());
    return f(a, *c.device, *share);
  };
  // Built once, on the first call, and kept for the program's life, so the span returned never
  // dangles. The order of its rows is what matchRoute depends on.
  static const Route kTable[] = {
      // The operator's.
      {"", "/healthz", false, A::Open, B::Anonymous, L::Routine, "/healthz", [](Api& a, R&, C) { return a.healthz(); }},
      {"", "/metrics", false, A::Operator, B::Anonymous, L::Routine, "/metrics",
       [](Api& a, R& r, C) { return a.metricsText(r); }},
      // The devices'.
      {"POST", "/v1/join", false, A::Enrol, B::Anonymous, L::Endpoint, "/v1/join", [](Api& a, R& r, C) { return a.join(r); }},
      {"POST", "/v1/have", false, A::Device, B::Large, L::Endpoint, "/v1/have",
       [](Api& a, R& r, C c) { return a.have(*c.device, r); }},
      {"POST", "/v1/push", false, A::Device, B::Large, L::Endpoint, "/v1/push",
       [](Api& a, R& r, C c) { return a.push(*c.device, r); }},
      // A delta push is what changed: held whole and read as a document, so
      // it is kept far below a full push's bound (a client falls back to that).
      {"POST", proto::DeltaPushPath, false, A::Device, B::Batch, L::Endpoint, "/v1/push/delta",
       [](Api& a, R& r, C c) { return a.pushDelta(*c.device, r); }, Offer::Deltas},
      {"GET", "/v1/head", false, A::Device, B::Small, L::Endpoint, "/v1/head",
       [](Api& a, R& r, C c) {
         return withShare(a, r, c, [](Api& a, const Device& d, const std::string& s) { return a.head(d, s); });
       }},
      {"GET", proto::DeltaPath, false, A::Device, B::Small, L::Endpoint, "/v1/delta",
       [](Api& a, R& r, C c) {
         // delta also needs the request, so this inner lambda captures r by reference. It runs
         // within the outer call, while r is still alive.
         return withShare(a, r, c, [&r](Api& a, const Device& d, const std::string& s) { return a.delta(d, r, s); });
       },
       Offer::Deltas},
      {"GET", "/v1/log", false, A::Device, B::Small, L::Endpoint, "/v1/log",
       [](Api& a, R& r, C c) {
         return withShare(a, r, c, [](Api& a, const Device& d, const std::string& s) { return a.log(d, s); });
       }},
      {"GET", "/v1/members", false, A::Device, B::Small, L::Endpoint, "/v1/members",
       [](Api& a, R& r, C c) {
         return withShare(a, r, c, [](Api& a, const Device& d, const std::string& s) { return a.members(d, s); });
       }},
      {"POST", "/v1/invite", false, A::Device, B::Small, L::Endpoint, "/v1/invite",
       [](Api& a, R& r, C c) { return a.invite(*c.device, r); }},
      {"POST", "/v1/invite/revoke", false, A::Device, B::Small, L::Endpoint, "/v1/invite/revoke",
       [](Api& a, R& r, C c) { return a.revoke(*c.device, r); }},
      {"POST", "/v1/publish", false, A::Device, B::Small, L::Endpoint, "/v1/publish",
       [](Api& a, R& r, C c) { return a.publish(*c.device, r); }},
      {"GET", "/v1/events", false, A::Device, B::Small, L::Endpoint, "/v1/events",
       [](Api&, R&, C) { return errorResponse(400, "event stream not available here"); }, Offer::Always, true},
      {"POST", proto::BlobBatchPath, false, A::Device, B::Batch, L::Endpoint, "/v1/blobs",
       [](Api& a, R& r, C c) { return a.putBlobs(*c.device, r); }},
      {"POST", proto::BlobGetPath, false, A::Device, B::Small, L::Endpoint, "/v1/blobs/get",
       [](Api& a, R& r, C c) { return a.getBlobs(*c.device, r); }},
      {"POST", "/v1/web/link", false, A::Device, B::Small, L::Endpoint, "/v1/web/link",
       [](Api& a, R&, C c) { return a.webLink(*c.device); }},
      // The web pages (web.cpp): a session cookie instead of a bearer.
      {"GET", "/web/signin", false, A::SignIn, B::Anonymous, L::Endpoint, "/web/signin",
       [](Api& a, R& r, C) { return a.signInPage(r); }},
      {"POST", "/web/signin", false, A::SignIn, B::Anonymous, L::Endpoint, "/web/signin",
       [](Api& a, R& r, C) { return a.signIn(r); }},
      {"GET", "/web/", false, A::Session, B::Anonymous, L::Endpoint, "/web/page",
       [](Api&, R&, C) { return webAsset("index.html", "text/html; charset=utf-8"); }},
      {"GET", "/web/app.js", false, A::Session, B::Anonymous, L::Endpoint, "/web/page",
       [](Api&, R&, C) { return webAsset("app.js", "text/javascript; charset=utf-8"); }},
      {"GET", "/web/app.css", false, A::Session, B::Anonymous, L::Endpoint, "/web/page",
       [](Api&, R&, C) { return webAsset("app.css", "text/css; charset=utf-8"); }},
      {"GET", "/web/api/me", false, A::Session, B::Anonymous, L::Endpoint, "/web/api",
       [](Api&, R&, C c) { return webMe(*c.user); }},
      {"GET", "/web/api/shares", false, A::Session, B::Anonymous, L::Endpoint, "/web/api",
       [](Api& a, R&, C c) { return a.webShares(*c.user); }},
      {"GET", "/web/api/log", false, A::Session, B::Anonymous, L::Endpoint, "/web/api",
       [](Api& a, R& r, C c) { return a.webLog(*c.user, r); }},
      {"GET", "/web/api/diff", false, A::Session, B::Anonymous, L::Endpoint, "/web/api",
       [](Api& a, R& r, C c) { return a.webDiff(*c.user, r); }},
      {"GET", "/web/api/tree", false, A::Session, B::Anonymous, L::Endpoint, "/web/api",
       [](Api& a, R& r, C c) { return a.webTree(*c.user, r); }},
      {"GET", "/web/api/devices", false, A::Session, B::Anonymous, L::Endpoint, "/web/api",
       [](Api& a, R&, C c) { return a.webDevices(*c.user); }},
      {"POST", "/web/api/revoke", false, A::Session, B::Anonymous, L::Endpoint, "/web/api",
       [](Api& a, R& r, C c) { return a.webRevoke(*c.user, r); }},
      {"GET", "/web/api/events", false, A::Session, B::Anonymous, L::Endpoint, "/web/api/events",
       [](Api&, R&, C) { return errorResponse(404, "not found"); }, Offer::Always, true},
      {"GET", "/web/file", false, A::Session, B::Anonymous, L::Endpoint, "/web/file",
       [](Api& a, R& r, C c) { return a.webFile(*c.user, r); }},
      // Prefixes.
      {"GET", "/v1/blob/", true, A::Device, B::Small, L::Blob, "/v1/blob",
       [](Api& a, R& r, C c) {
         // The GET and PUT rows share both path and prefix flag, so matchRoute treats them as one
         // group and the method picks between them.
         return withBlob(a, r, c, [](Api& a, const Device& d, R& r, std::string_view h) { return a.getBlob(d, r, h); });
       }},
      {"PUT", "/v1/blob/", true, A::Device, B::Upload, L::Blob, "/v1/blob",
       [](Api& a, R& r, C c) {
         return withBlob(a, r, c, [](Api& a, const Device& d, R& r, std::string_view h) { return a.putBlob(d, r, h); });
       }},
      // Unknown paths: never a page's query in a label.
      {"", "/web/api/", true, A::Session, B::Anonymous, L::Endpoint, "/web/api", nullptr},
      {"", "/web/", true, A::Session, B::Anonymous, L::Endpoint, "/web/page", nullptr},
      {"", "/v1/", true, A::Device, B::Small, L::Unknown, "other", nullptr},
      {"", "", true, A::Open, B::Anonymous, L::Unknown, "other", nullptr},
  };
  return kTable;
}

// Returns as soon as a row matches both path and method. Otherwise it remembers the first row
// whose path matched, and it ends the scan at the next path-matching row from another group.
RouteMatch matchRoute(std::string_view target, std::string_view method) {
  // Only the path decides the group: /v1/head?share=x is matched as /v1/head.
  std::string_view path = target.substr(0, target.find('?'));
  const Route* first = nullptr;
  for (const Route& r : Api::routeTable()) {
    if (!(r.prefix ? path.starts_with(r.path) : path == r.path)) continue;
    // For example, DELETE /v1/blob/x matches the GET row, which becomes first, then the PUT row of
    // the same group. It skips the /web/ rows, which do not match, and stops at /v1/, whose path
    // differs. It returns the GET row with methodMatches false.
    if (first != nullptr && (r.path != first->path || r.prefix != first->prefix)) break;
    if (first == nullptr) first = &r;
    // A row with an empty method takes any method. The last row is one, with an empty prefix, so a
    // path that no earlier row takes still returns from here.
    if (r.method.empty() || r.method == method) return {&r, true};
  }
  // Reached only after a group matched on path but not on method, so first is never null here.
  return {first, false};
}

// The empty method returns the first row of the path's group, or its any-method row. Rows of one
// group carry the same label, so which of them comes back does not change the result.
std::string_view endpointLabel(std::string_view target) { return matchRoute(target, {}).route->label; }

}  // namespace varnix::hub
