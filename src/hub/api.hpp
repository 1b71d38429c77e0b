// The hub's HTTP API without any networking: a request in, a response out.
// The server (server.cpp) owns sockets, framing and the event streams and
// calls into this layer for everything else.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"
#include "hub/store.hpp"

namespace varnix::hub {

// Largest decoded body the hub accepts: a blob, or the hash lists of
// /v1/have and /v1/push.
inline constexpr std::size_t kMaxBody = 256u << 20;
// Largest body of any other request of an enrolled device (invites,
// publish, ...).
inline constexpr std::size_t kMaxSmallBody = 64u << 10;
// Largest body of a request without bearer: /v1/join, whose body is a
// token, a name, a key and a signature, and the public endpoints.
inline constexpr std::size_t kMaxAnonymousBody = 8u << 10;

// Most bytes all request bodies held in memory at once may take, whoever
// sends them: the largest one alone, so that a few requests near the limit
// (a gzip bomb is one) cannot add up to several times it. A request that
// would pass it is refused with 503.
inline constexpr std::size_t kMaxBodiesInMemory = kMaxBody;

// The bytes of one body counted against kMaxBodiesInMemory, given back
// when it is dropped or reset.
class BodyCharge {
 public:
  BodyCharge() = default;
  BodyCharge(BodyCharge&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      reset();
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BodyCharge() { reset(); }
  // Raises the charge to bytes; false (and unchanged) when that would pass
  // the budget.
  bool raise(std::size_t bytes);
  void reset();

 private:
  std::size_t bytes_ = 0;
};

// What the body of a request may be, decided from its header alone: the
// most bytes it may decode to, and whether it may arrive gzip-compressed
// (only for a request whose bearer is known).
struct BodyRule {
  std::size_t limit = kMaxAnonymousBody;
  bool gzip = false;
};

// A request body decoded while it arrives: plain bytes are appended and a
// gzip body is inflated piece by piece, and either is refused as soon as
// its decoded size passes the rule's limit. So a request never holds more
// than its limit (plus one read buffer), whatever it sends; no compressed
// copy is ever kept. Errors carry the status to answer with (400 or 413).
class BodyDecoder {
 public:
  BodyDecoder();
  ~BodyDecoder();
  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;

  // Starts a body under rule; gzip says the request declared it so (the
  // caller has checked that the rule allows it). With a sink, decoded bytes
  // go to it as they come instead of being kept.
  using Sink = std::function<Result<void>(std::string_view)>;
  void start(BodyRule rule, bool gzip, Sink sink = {});
  // The body's declared length, when known: refused at once when past the
  // limit.
  Result<void> expect(std::uint64_t wireLength);
  Result<void> feed(std::string_view wire);
  // Checks that a gzip body ended with its stream.
  Result<void> finish();
  // The decoded body; the decoder is empty afterwards.
  std::string take();
  std::uint64_t wireBytes() const { return wire_; }
  std::size_t limit() const { return rule_.limit; }
  // The error that stopped decoding, if any.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  Result<void> append(const char* p, std::size_t n);
  Result<void> failWith(int status, std::string message);

  struct Inflater;
  BodyRule rule_;
  bool gzip_ = false;
  Sink sink_;
  std::uint64_t decoded_ = 0;
  std::size_t expected_ = 0;  // a plain body's declared length, 0 if unknown
  std::string out_;
  // out_'s bytes; kept until the decoder ends or restarts, so that it also
  // covers the handling of the body taken from it.
  BodyCharge charge_;
  std::unique_ptr<Inflater> z_;
  std::uint64_t wire_ = 0;
  std::optional<Error> failure_;
};

struct Request {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string acceptEncoding;
  std::string contentEncoding;
  std::string body;  // decoded (BodyDecoder): never compressed
  // The device admit() found for the bearer, so that it is looked up once.
  std::optional<Device> device;
  // A blob upload's body, received into the store instead of `body`.
  std::unique_ptr<BlobUpload> upload;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string contentEncoding;
  std::string body;
  // When set, the body is this file (a stored blob) instead of `body`.
  std::optional<std::filesystem::path> file;
};

// A device allowed to follow the event stream, with its optional filter.
struct Subscription {
  Device device;
  std::string share;  // "" for every readable share
};

// What admit() found for a request's header.
struct Admission {
  std::optional<Device> device;  // none for endpoints without bearer
  BodyRule body;
  // For a blob upload: where its body goes as it arrives.
  std::unique_ptr<BlobUpload> upload;
};

// Counters for the Prometheus endpoint.
class Metrics {
 public:
  // One answered request: bytesIn of its body as received, bytesOut of
  // the answer's body.
  void request(std::string_view endpoint, int status, std::uint64_t bytesIn = 0, std::uint64_t bytesOut = 0);
  std::atomic<std::uint64_t> pushes{0};
  std::atomic<std::uint64_t> blobsStored{0};
  std::atomic<std::uint64_t> bytesStored{0};
  std::atomic<std::int64_t> openStreams{0};
  std::string render();

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> bytes_;  // in, out
};

// The metrics label of a request path: fixed names, never user input.
std::string_view endpointLabel(std::string_view path);

class Api {
 public:
  Api(Store& store, Metrics& metrics);

  Response handle(Request& req);

  // Checked once the request's header is in, before its body is read: a
  // device endpoint without a known bearer is refused without reading a
  // possibly large body, and the body's rule is set: a body is decoded
  // only once the bearer is known, and /v1/join takes a few KiB, never
  // compressed. The device is returned for handle() to reuse; none for
  // endpoints without bearer.
  Result<Admission> admit(const Request& req);

  // Checks bearer and access for GET /v1/events; an error carries the
  // status to answer with.
  Result<Subscription> subscribe(const Request& req);

  // The store behind the API, for the server's event fan-out.
  Store& store() { return store_; }

 private:
  Result<Device> authenticate(const Request& req);
  Result<Access> need(const Device& d, const std::string& share, Role min);

  Response join(Request& req);
  Response have(const Device& d, Request& req);
  Response getBlob(const Device& d, const Request& req, std::string_view hash);
  Response putBlob(const Device& d, Request& req, std::string_view hash);
  Response push(const Device& d, Request& req);
  Response head(const Device& d, const std::string& share);
  Response log(const Device& d, const std::string& share);
  Response members(const Device& d, const std::string& share);
  Response invite(const Device& d, Request& req);
  Response revoke(const Device& d, Request& req);
  Response publish(const Device& d, Request& req);
  Response healthz();

  // The chunks of the last few accepted manifests. They are durable (a head
  // never names anything else, and blobs are never removed), so a push on
  // top of one of them checks only the chunks its parent did not name.
  using ChunkSet = std::vector<chunk::Digest>;  // sorted, unique
  std::shared_ptr<const ChunkSet> acceptedChunks(const std::string& manifest);
  void rememberAccepted(const std::string& manifest, std::shared_ptr<const ChunkSet> chunks);
  std::mutex acceptedMu_;
  std::vector<std::pair<std::string, std::shared_ptr<const ChunkSet>>> accepted_;  // newest last

  Store& store_;
  Metrics& metrics_;
};

// An error that the API answers with status.
Error httpError(int status, std::string message);

// A JSON error answer {"error": message}.
Response errorResponse(int status, std::string_view message);
// The answer to a failure: the status httpError gave it, else one from its
// kind (a client's request for something that is not there, or malformed);
// the hub's own failures are a 500 that tells nothing of them.
Response errorResponse(const Error& e);

// Splits "path?query" and returns the decoded value of the query parameter
// name ("" when absent).
std::string queryParam(std::string_view target, std::string_view name);

// gzip of data at a fast level; nullopt when it would not be smaller.
std::optional<std::string> gzipSmaller(std::string_view data);

}  // namespace varnix::hub
