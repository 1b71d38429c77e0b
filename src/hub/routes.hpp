// The hub's endpoints as one table: each row holds everything the hub knows
// about a route (method, path, who may call it, its body's bounds, how the
// access log and the metrics name it, and its handler). Admission,
// dispatch, the metrics labels and the access log all read it, so a new
// endpoint is one row and its handler.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace varnix::hub {

class Api;
struct Request;
struct Response;
struct Caller;

// Who may call a route, and how that is checked.
enum class Auth : std::uint8_t {
  Open,      // anyone; nothing checked
  Operator,  // the hub's metrics token, checked by the handler
  Enrol,     // no bearer yet: a device joining
  Device,    // a device's bearer
  SignIn,    // a web page without a session (signing in)
  Session,   // a web page's session cookie (and its CSRF token on POST)
};

// How large a route's body may be, and whether it is decoded (gzip) or
// received straight into the store.
enum class Body : std::uint8_t {
  Anonymous,  // a few KiB, never compressed
  Small,
  Batch,   // held whole and read as a document, far below Large
  Large,
  Upload,  // Large, written to the store as it arrives
};

// How the access log shows a request.
enum class LogClass : std::uint8_t {
  Endpoint,  // at level info, as its metrics label
  Routine,   // at level debug only, as its metrics label
  Blob,      // at level debug only, as its path when the blob hash in it is valid
  Unknown,   // at level info, as the length of its path only
};

// Whether a route is there only while the hub makes an offer.
enum class Offer : std::uint8_t { Always, Deltas };

using Handler = Response (*)(Api&, Request&, const Caller&);

struct Route {
  std::string_view method;  // "" for any
  std::string_view path;
  bool prefix;  // path is a prefix of the request's (longest first, after every exact row)
  Auth auth;
  Body body;
  LogClass log;
  std::string_view label;  // the metrics label: fixed names, never user input
  Handler handler;  // null: no endpoint (a family's name for unknown paths)
  Offer offer = Offer::Always;
  bool stream = false;  // an event stream, which the server opens itself
};

// The row of a request: the one of its path and method; else the first of
// its path (methodMatches false). Every path has one: unknown ones fall to
// a row without handler. target may carry a query.
struct RouteMatch {
  const Route* route;
  bool methodMatches;
};
RouteMatch matchRoute(std::string_view target, std::string_view method);

// The metrics label of a request path: fixed names, never user input.
std::string_view endpointLabel(std::string_view target);

}  // namespace varnix::hub
