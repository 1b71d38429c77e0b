// The hub's HTTP API without any networking: a request in, a response out.
// The server (server.cpp) owns sockets, framing and the event streams'
// connections (their fan-out and revocation: events.cpp) and calls into
// this layer for everything else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"
#include "hub/body.hpp"
#include "hub/content.hpp"
#include "hub/manifests.hpp"
#include "hub/metrics.hpp"
#include "hub/policy.hpp"
#include "hub/routes.hpp"
#include "hub/store.hpp"

namespace varnix::hub {

struct Request {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string acceptEncoding;
  std::string contentEncoding;
  // For the web pages: the browser's cookies, its X-CSRF-Token, Origin and
  // Host, and whether the connection is TLS.
  std::string cookie;
  std::string csrf;
  std::string origin;
  std::string host;
  bool secure = false;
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
  // When set, the body is this stored blob, read a piece at a time as it
  // is sent, instead of `body`.
  std::shared_ptr<BlobReader> blob;
  // When set, the body is made as it is sent, instead of `body`: each call
  // puts the next piece (never empty) into piece, or returns false once
  // there is no more; an error ends the answer early. Its length is not
  // known ahead, so it goes chunked.
  std::function<Result<bool>(std::string& piece)> stream;
  // More header fields, name and value.
  std::vector<std::pair<std::string, std::string>> headers;
  // Kept until the answer is sent or its connection drops.
  std::shared_ptr<const void> hold;
  // For an answer to a failure of the hub's own storage: a line for the
  // hub's log that names the cause (never sent).
  std::string fault;
};

// Writes the cause of a storage fault (a full, read-only or failing disk)
// to the hub's log once, not with every request it fails: again only when
// the fault changes, or when it comes back after a store succeeded.
class StorageLog {
 public:
  // Receives one line without newline; null: standard error.
  using Sink = std::function<void(std::string_view line)>;
  explicit StorageLog(Sink sink = {});
  // r is an answer; stored tells that the request wrote to the store.
  void note(const Response& r, bool stored);

 private:
  std::mutex mu_;
  std::string logged_;  // the answer's body of the fault logged last; empty while none lasts
  std::atomic<bool> faulted_{false};  // !logged_.empty(), readable without mu_
  Sink sink_;
};

// A browser signed in to the web pages: its principal and session.
struct WebUser {
  std::string principal;
  std::string session;
};

// Who made a request, as its route's admission found: a device, or a web
// page's user; neither for a route open to anyone.
struct Caller {
  const Device* device = nullptr;
  const WebUser* user = nullptr;
};

// A device allowed to follow the event stream, with its optional filter.
struct Subscription {
  Device device;  // for a web page's stream: the principal alone
  std::string share;  // "" for every readable share
  std::string session;  // a web page's session; "" for a device
};

// What admit() found for a request's header.
struct Admission {
  std::optional<Device> device;  // none for endpoints without bearer
  BodyRule body;
  // For a blob upload: where its body goes as it arrives.
  std::unique_ptr<BlobUpload> upload;
};

// What reading a manifest blob for a push gave: the blob could not be
// read, or its chunks, or why it is not a manifest.
struct ManifestRead {
  std::optional<Error> unreadable;
  Result<std::vector<chunk::Digest>> chunks;
};

// Reads one manifest at a time on a thread of its own: a large upload is
// nearly always the manifest that a push names next, and reading it while
// the push is on its way takes that time off the push. A newer request
// replaces one not yet begun.
class ManifestReader {
 public:
  explicit ManifestReader(std::function<ManifestRead(const std::string& hash)> read);
  ~ManifestReader();
  void start(std::string hash);
  // What the read of hash gave, once it is done; nothing when it was not
  // begun (the caller reads it itself).
  std::optional<ManifestRead> take(const std::string& hash);

 private:
  void run(std::stop_token stop);

  std::function<ManifestRead(const std::string&)> read_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string wanted_;   // not begun
  std::string reading_;  // under way
  std::string doneHash_;
  std::optional<ManifestRead> done_;
  std::jthread worker_;  // last: stopped before the rest goes
};

class Api {
 public:
  // metricsToken: what a request for /metrics must carry as its bearer;
  // empty: /metrics answers no one. offerDeltas false answers as a hub
  // without manifest deltas does: no offer, and their endpoints unknown.
  // log receives the storage faults' lines (StorageLog); null: standard
  // error.
  Api(Store& store, Metrics& metrics, std::string_view metricsToken = {}, bool offerDeltas = true,
      StorageLog::Sink log = {});

  Response handle(Request& req);
  // The answer to a failure met outside handle() (the server's reading of
  // a request); a storage fault's cause is logged as handle() logs it.
  Response refuse(const Error& e);

  // Checked once the request's header is in, before its body is read: a
  // device endpoint without a known bearer is refused without reading a
  // possibly large body, and the body's rule is set: a body is decoded
  // only once the bearer is known, and /v1/join takes a few KiB, never
  // compressed. The device is returned for handle() to reuse; none for
  // endpoints without bearer.
  Result<Admission> admit(const Request& req);

  // Checks bearer (or a web page's session) and access for GET /v1/events
  // and /web/api/events; an error carries the status to answer with.
  Result<Subscription> subscribe(const Request& req);
  // Whether an open stream may go on: its device is enrolled, or its web
  // session still valid, and it may still read its share.
  Result<bool> mayKeep(const Subscription& sub);

  // The store behind the API, for the server's event fan-out.
  Store& store() { return store_; }

 private:
  Result<Device> authenticate(const Request& req);
  // Whether principal may do what on a share, as the policy decides; else
  // an error with status 403 (404 for no such share).
  Result<Access> need(std::string_view principal, const std::string& share, policy::Action what);

  // The table of endpoints (routes.cpp); its handlers call the members
  // below.
  static std::span<const Route> routeTable();
  friend RouteMatch matchRoute(std::string_view target, std::string_view method);

  Response route(Request& req);
  Response join(Request& req);
  Response have(const Device& d, Request& req);
  Response getBlob(const Device& d, const Request& req, std::string_view hash);
  Response putBlob(const Device& d, Request& req, std::string_view hash);
  Response putBlobs(const Device& d, Request& req);
  Response getBlobs(const Device& d, Request& req);
  // Stores an upload whose bytes are all in, and makes it readable to d.
  Response keepUpload(const Device& d, std::string_view hash, BlobUpload& up);
  Response push(const Device& d, Request& req);
  // Chunks a push names that the share may not hold yet: the first that is
  // not stored and readable by the device is refused as missing; else each
  // is added to `fresh`, and to `pending` while it is not yet durable.
  std::optional<Response> admitChunks(const Device& d, std::span<const chunk::Digest> chunks,
                                      std::vector<chunk::Digest>& fresh, std::vector<std::string>& pending) const;
  Response pushDelta(const Device& d, Request& req);
  // The answer to a push the store took or refused as a conflict.
  Response pushed(const PushOutcome& r, const std::string& manifestHash);
  Response delta(const Device& d, const Request& req, const std::string& share);
  // Adds the offers a hub makes on answers to /v1/have and /v1/head.
  void offer(Response& r) const;
  Response head(const Device& d, const std::string& share);
  Response log(const Device& d, const std::string& share);
  Response members(const Device& d, const std::string& share);
  Response invite(const Device& d, Request& req);
  Response revoke(const Device& d, Request& req);
  Response publish(const Device& d, Request& req);
  Response healthz();
  Response metricsText(const Request& req);

  // The web pages (web.cpp): the checks of a page's route before its
  // handler, and the headers every page answers with.
  Response web(Request& req, const Route& route);
  static Response webAsset(std::string_view name, const char* type);
  static Response webMe(const WebUser& u);
  Response webLink(const Device& d);
  Result<WebUser> webUser(const Request& req);
  Response signInPage(const Request& req);
  Response signIn(const Request& req);
  Response webShares(const WebUser& u);
  Response webLog(const WebUser& u, const Request& req);
  Response webDiff(const WebUser& u, const Request& req);
  Response webTree(const WebUser& u, const Request& req);
  Response webFile(const WebUser& u, const Request& req);
  Response webDevices(const WebUser& u);
  Response webRevoke(const WebUser& u, const Request& req);
  // The decoded manifest of a snapshot of share that principal may read;
  // "" is the empty tree.
  Result<std::shared_ptr<const DecodedManifest>> webSnapshot(const WebUser& u, const std::string& share,
                                                              const std::string& id);
  // When each device last made a request to this hub process.
  std::mutex seenMu_;
  std::unordered_map<std::string, std::int64_t> lastSeen_;

  // The chunks of the last few accepted manifests. They are durable (a head
  // never names anything else, and blobs are never removed), so a push on
  // top of one of them checks only the chunks its parent did not name.
  std::shared_ptr<const ChunkSet> acceptedChunks(const std::string& manifest);
  // chunks: distinct.
  void rememberAccepted(const std::string& manifest, std::vector<chunk::Digest> chunks);
  std::mutex acceptedMu_;
  std::vector<std::pair<std::string, std::shared_ptr<const ChunkSet>>> accepted_;  // newest last

  // The chunks of a manifest blob, for a push.
  ManifestRead readManifest(const std::string& hash);

  Store& store_;
  Metrics& metrics_;
  std::string metricsTokenHash_;  // "" when /metrics is off
  const bool offerDeltas_;
  // Decoded parents and snapshots for the delta endpoints: 64 MiB, about
  // a 300,000-file share's manifest.
  ManifestCache decoded_{store_.blobs(), 64u << 20};
  DeltaMemo deltas_;
  DeltaSlots deltaSlots_;
  AnswerBudget deltaAnswers_{128u << 20};
  StorageLog storage_;
  ManifestReader manifests_;  // last: its thread reads through store_
};

// An error that the API answers with status.
Error httpError(int status, std::string message);

// A JSON error answer {"error": message}.
Response errorResponse(int status, std::string_view message);
// The answer to a failure: the status httpError gave it; for a full or
// read-only disk 507 and for a failing one 503, with words that say so
// (and a line naming the cause in `fault`); else a status from its kind
// (a client's request for something that is not there, or malformed).
// Other failures of the hub's own are a 500 that tells nothing of them.
Response errorResponse(const Error& e);

// Reads the share query parameter and checks its form.
Result<std::string> shareParam(const Request& req, bool required);

// Splits "path?query" and returns the decoded value of the query parameter
// name ("" when absent).
std::string queryParam(std::string_view target, std::string_view name);

}  // namespace varnix::hub
