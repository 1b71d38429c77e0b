#include "hub/api.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <span>
#include <unordered_set>

#include "common/disk_fault.hpp"
#include "common/gzip.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "hub/content.hpp"
#include "hub/crypto.hpp"
#include "hub/wire.hpp"
#include "manifest/delta.hpp"
#include "identity/identity.hpp"
#include "proto/proto.hpp"

namespace varnix::hub {
namespace {

constexpr std::chrono::seconds kInviteTTL{7 * 24 * 3600};
constexpr std::size_t kMaxName = 256;

Response json(std::string body, int status = 200) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The token of an "Authorization: Bearer <token>" header; "" for any other.
std::string_view bearerOf(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() < kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return {};
  return header.substr(kScheme.size());
}

template <class T>
Result<T> decodeBody(const Request& req) {
  auto v = proto::decodeAs<T>(req.body);
  if (!v) return fail(httpError(400, fmt::format("bad request body: {}", v.error().message())));
  return v;
}

}  // namespace

Response errorResponse(int status, std::string_view message) {
  proto::Error e;
  e.error = std::string(message);
  return json(proto::encode(e), status);
}

Error httpError(int status, std::string message) {
  Error e(std::move(message));
  e.withCode(status);
  return e;
}

namespace {

int httpStatus(const Error& e) {
  if (e.code() >= 400 && e.code() <= 599) return e.code();
  // A code of any other value is an operating-system error: its kind says
  // what a file did, not what the client asked for.
  if (e.code() != 0) return 500;
  switch (e.kind()) {
    case ErrorKind::NotExist: return 404;
    case ErrorKind::Invalid: return 400;
    case ErrorKind::Exist: return 409;
    default: return 500;
  }
}

// A storage fault's status and words. Both statuses tell a client that
// the hub, not its request, failed and that a later try may succeed.
struct StorageFault {
  int status = 0;
  std::string_view words;
};

StorageFault storageFault(const Error& e) {
  switch (diskFault(e)) {
    case DiskFault::Full: return {507, "hub storage is full"};
    case DiskFault::ReadOnly: return {507, "hub storage is read-only"};
    case DiskFault::Failing: return {503, "hub storage I/O error"};
    case DiskFault::None: break;
  }
  return {};
}

}  // namespace

Response errorResponse(const Error& e) {
  if (auto f = storageFault(e); f.status != 0) {
    Response r = errorResponse(f.status, f.words);
    r.fault = fmt::format("{}: {}", f.words, e.message());
    return r;
  }
  int status = httpStatus(e);
  if (status == 500) return errorResponse(status, "internal error");
  return errorResponse(status, e.message());
}

StorageLog::StorageLog(Sink sink) : sink_(std::move(sink)) {
  if (!sink_)
    sink_ = [](std::string_view line) {
      std::string out = fmt::format("varnix-hub: {}\n", line);
      std::fwrite(out.data(), 1, out.size(), stderr);
    };
}

void StorageLog::note(const Response& r, bool stored) {
  // Nearly every answer is neither a fault nor the end of one: no lock.
  if (r.fault.empty() && (!stored || !faulted_.load(std::memory_order_relaxed))) return;
  std::lock_guard lk(mu_);
  if (r.fault.empty()) {
    if (logged_.empty()) return;
    logged_.clear();
    faulted_ = false;
    sink_("hub storage works again");
    return;
  }
  // One body per kind of fault.
  if (r.body == logged_) return;
  sink_(r.fault);
  logged_ = r.body;
  faulted_ = true;
}

Result<std::string> shareParam(const Request& req, bool required) {
  std::string share = queryParam(req.target, "share");
  if (share.empty()) {
    if (required) return fail(httpError(400, "missing share parameter"));
    return share;
  }
  if (!validShareName(share)) return fail(httpError(400, fmt::format("invalid share name {}", quote(share))));
  return share;
}

std::string queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    if (queryUnescape(part.substr(0, eq)) == name) {
      if (eq == std::string_view::npos) return {};
      // A malformed escape stays as sent, for the caller's check to refuse.
      std::string_view value = part.substr(eq + 1);
      return queryUnescape(value).value_or(std::string(value));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

ManifestReader::ManifestReader(std::function<ManifestRead(const std::string&)> read)
    : read_(std::move(read)), worker_([this](std::stop_token stop) { run(stop); }) {}

ManifestReader::~ManifestReader() {
  worker_.request_stop();
  cv_.notify_all();
}

void ManifestReader::start(std::string hash) {
  std::lock_guard lk(mu_);
  if (hash == reading_ || hash == doneHash_) return;
  wanted_ = std::move(hash);
  cv_.notify_all();
}

std::optional<ManifestRead> ManifestReader::take(const std::string& hash) {
  std::unique_lock lk(mu_);
  if (wanted_ == hash) {
    wanted_.clear();
    return std::nullopt;
  }
  cv_.wait(lk, [&] { return reading_ != hash; });
  if (doneHash_ != hash || !done_) return std::nullopt;
  doneHash_.clear();
  return std::exchange(done_, std::nullopt);
}

void ManifestReader::run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, stop, [&] { return !wanted_.empty(); });
    if (stop.stop_requested()) return;
    reading_ = std::exchange(wanted_, std::string());
    lk.unlock();
    ManifestRead r = read_(reading_);
    lk.lock();
    doneHash_ = std::exchange(reading_, std::string());
    done_ = std::move(r);
    cv_.notify_all();
  }
}

Api::Api(Store& store, Metrics& metrics, std::string_view metricsToken, bool offerDeltas, StorageLog::Sink log)
    : store_(store),
      metrics_(metrics),
      metricsTokenHash_(metricsToken.empty() ? std::string() : sha256Hex(metricsToken)),
      offerDeltas_(offerDeltas),
      storage_(std::move(log)),
      manifests_([this](const std::string& h) { return readManifest(h); }) {}

Response Api::refuse(const Error& e) {
  Response r = errorResponse(e);
  storage_.note(r, false);
  return r;
}

ManifestRead Api::readManifest(const std::string& hash) {
  ManifestRead r;
  auto data = store_.blobs().readBlob(hash);
  if (!data) {
    r.unreadable = data.error();
    return r;
  }
  r.chunks = manifestChunks(*data);
  return r;
}

Result<Device> Api::authenticate(const Request& req) {
  std::string_view token = bearerOf(req.authorization);
  if (token.empty()) return fail(httpError(401, "missing bearer token"));
  auto d = store_.meta().deviceByBearer(token);
  if (!d) return fail(d.error());
  if (!*d) return fail(httpError(401, "unknown bearer token"));
  {
    std::lock_guard lk(seenMu_);
    lastSeen_[(*d)->id] = nowUnix();
  }
  return **d;
}

Result<Access> Api::need(std::string_view principal, const std::string& share, policy::Action what) {
  auto a = store_.meta().access(share, principal);
  if (!a) return a;
  if (!policy::may(*a, what))
    return fail(httpError(403, fmt::format("{} on {} needs role {} (you have {})", principal, share,
                                           roleName(policy::leastRole(what)), roleName(a->role))));
  return a;
}

Response Api::handle(Request& req) {
  Response r = route(req);
  // Every request but these reads only; a write that succeeded ends a
  // storage fault.
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  storage_.note(r, r.status < 300 && req.method != "GET" && path != "/v1/have");
  return r;
}

Response Api::route(Request& req) {
  auto [route, methodMatches] = matchRoute(req.target, req.method);
  if (route->handler == nullptr || (route->offer == Offer::Deltas && !offerDeltas_))
    return errorResponse(404, "not found");
  if (!methodMatches) return errorResponse(405, "method not allowed");
  switch (route->auth) {
    case Auth::Open:
    case Auth::Operator: return route->handler(*this, req, Caller{});
    case Auth::SignIn:
    case Auth::Session: return web(req, *route);
    case Auth::Enrol:
    case Auth::Device: break;
  }
  // The server decoded the body under admit()'s rule; only requests
  // without its help (none but tests) arrive here undecided.
  std::optional<Device> dev;
  if (route->auth == Auth::Device) {
    if (req.device) {
      dev = std::move(req.device);
    } else {
      auto a = authenticate(req);
      if (!a) return errorResponse(a.error());
      dev = std::move(*a);
    }
  }
  if (!req.contentEncoding.empty() && req.contentEncoding != "identity")
    return errorResponse(400, "body must be decoded before it is handled");
  return route->handler(*this, req, Caller{dev ? &*dev : nullptr, nullptr});
}

Result<Admission> Api::admit(const Request& req) {
  Admission out;
  bool coded = !req.contentEncoding.empty() && req.contentEncoding != "identity";
  if (coded && req.contentEncoding != "gzip") return fail(httpError(400, "unsupported Content-Encoding"));
  auto [route, methodMatches] = matchRoute(req.target, req.method);
  if (route->auth != Auth::Device) {
    // Nothing without a bearer is ever decompressed, and nothing it sends
    // needs more than a few KiB.
    if (coded) return fail(httpError(400, fmt::format("Content-Encoding {} is not accepted on {}", req.contentEncoding,
                                                      route->label)));
    out.body = BodyRule{kMaxAnonymousBody, false};
    return out;
  }
  auto d = authenticate(req);
  if (!d) return fail(d.error());
  out.device = std::move(*d);
  bool upload = route->body == Body::Upload && methodMatches;
  std::size_t limit = route->body == Body::Large || upload ? kMaxBody
                      : route->body == Body::Batch            ? kMaxBatchBody
                                                              : kMaxSmallBody;
  out.body = BodyRule{limit, true};
  if (upload) {
    // Straight to a file as it arrives: an upload is never held in memory.
    std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
    std::string_view hash = path.substr(route->path.size());
    if (!validHash(hash)) return fail(httpError(400, fmt::format("invalid blob hash {}", quote(hash))));
    auto up = store_.blobs().beginUpload(hash);
    if (!up) return fail(up.error());
    out.upload = std::move(*up);
  }
  return out;
}

Result<Subscription> Api::subscribe(const Request& req) {
  if (matchRoute(req.target, req.method).route->auth == Auth::Session) {
    auto u = webUser(req);
    if (!u) return fail(u.error());
    auto share = shareParam(req, true);
    if (!share) return fail(share.error());
    if (auto a = need(u->principal, *share, policy::Action::Read); !a) return fail(a.error());
    return Subscription{Device{"", "", u->principal}, *share, u->session};
  }
  auto d = authenticate(req);
  if (!d) return fail(d.error());
  auto share = shareParam(req, false);
  if (!share) return fail(share.error());
  if (!share->empty())
    if (auto a = need(d->principal, *share, policy::Action::Read); !a) return fail(a.error());
  return Subscription{*d, *share, ""};
}

Result<bool> Api::mayKeep(const Subscription& sub) {
  MetaStore& meta = store_.meta();
  if (!sub.session.empty()) {
    auto p = meta.webSessionPrincipal(sub.session);
    if (!p) return fail(p.error());
    if (*p != sub.device.principal) return false;
  } else {
    auto e = meta.deviceEnrolled(sub.device.id);
    if (!e || !*e) return e;
  }
  if (sub.share.empty()) return true;
  auto a = need(sub.device.principal, sub.share, policy::Action::Read);
  if (a) return true;
  if (a.error().code() == 403 || a.error().isKind(ErrorKind::NotExist)) return false;
  return fail(a.error());
}

Response Api::healthz() { return json(R"({"status":"ok"})"); }

// For the operator only: the counters follow how the store grows, so a
// device that could read them would learn whether some share holds bytes
// it guessed, by uploading them. Loopback is no credential: a proxy on the
// hub's machine makes every device a loopback peer.
Response Api::metricsText(const Request& req) {
  if (metricsTokenHash_.empty())
    return errorResponse(403, "metrics are off on this hub (varnix-hub serve --metrics-token-file turns them on)");
  // Digests compare in time that tells nothing of the token.
  std::string_view token = bearerOf(req.authorization);
  if (token.empty() || sha256Hex(token) != metricsTokenHash_) {
    Response r = errorResponse(401, "metrics need the hub's metrics token as bearer");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  Response r;
  r.contentType = "text/plain; version=0.0.4; charset=utf-8";
  r.body = metrics_.render();
  return r;
}

Response Api::join(Request& req) {
  auto body = decodeBody<proto::JoinRequest>(req);
  if (!body) return errorResponse(body.error());
  if (body->pubkey.size() != 32) return errorResponse(400, "pubkey must be 32 bytes");
  if (body->signature.size() != 64) return errorResponse(400, "signature must be 64 bytes");
  if (body->name.size() > kMaxName) return errorResponse(400, "device name too long");
  auto challenge = proto::JoinChallenge(body->token, body->pubkey);
  if (!identity::Verify(body->pubkey, std::string_view(reinterpret_cast<const char*>(challenge.data()), challenge.size()),
                        body->signature))
    return errorResponse(401, "join signature does not verify");
  std::string_view pub(reinterpret_cast<const char*>(body->pubkey.data()), body->pubkey.size());
  auto e = store_.meta().enrol(body->token, body->name, pub);
  if (!e) return errorResponse(e.error());
  proto::JoinResponse out;
  out.device_id = e->deviceId;
  out.bearer = e->bearer;
  return json(proto::encode(out));
}

Response Api::have(const Device& d, Request& req) {
  auto body = decodeHave(req.body);
  if (!body) return errorResponse(400, body.error().message());
  std::string().swap(req.body);
  std::vector<chunk::Digest> asked;
  asked.reserve(body->hashes.size());
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& h : body->hashes) {
      auto v = hashView(h);
      if (!seen.insert(v).second) continue;
      chunk::parseDigest(v, asked.emplace_back());
    }
  }
  // A blob this device may not read is missing to it: its upload proves
  // it holds the bytes, and makes them readable to it.
  auto states = store_.meta().visible(d, asked, store_.blobs());
  if (!states) return errorResponse(states.error());
  std::string out = R"({"missing":[)";
  bool first = true;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if ((*states)[i] != BlobStore::BlobState::Missing) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += chunk::hexOf(asked[i]);
    out += '"';
  }
  out += "]}";
  Response r = json(std::move(out));
  r.headers.emplace_back(proto::BlobBatchHeader, proto::BlobBatchPath);
  offer(r);
  return r;
}

void Api::offer(Response& r) const {
  if (offerDeltas_) r.headers.emplace_back(proto::ManifestDeltaHeader, "1");
}

// Blobs up to this size are read whole into memory to be sent.
constexpr std::size_t kInlineBlob = 1 << 20;

// The gzip form of a blob, read a piece at a time, as gzipBytes makes it;
// nullopt once it is no smaller than the blob (or cannot be made), which
// is then sent as it is.
namespace {
Result<std::optional<std::string>> gzipSmaller(BlobReader& blob, int level) {
  Gzip z(level);
  std::string out, piece(static_cast<std::size_t>(std::min<std::uint64_t>(blob.size(), 256u << 10)), '\0');
  for (std::uint64_t done = 0; done < blob.size();) {
    auto n = blob.read(done, piece);
    if (!n) return fail(n.error());
    if (*n == 0) return failf("read blob: short read at {}", done);
    done += *n;
    if (!z.feed(std::string_view(piece.data(), *n), done == blob.size(), out) || out.size() >= blob.size())
      return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(out));
}
}  // namespace

Response Api::getBlob(const Device& d, const Request& req, std::string_view hash) {
  // A blob out of the device's scope is answered as one not stored.
  auto may = store_.meta().mayRead(d, hash);
  if (!may) return errorResponse(may.error());
  if (!*may) return errorResponse(404, fmt::format("unknown blob {}", hash));
  // A chunk is read whole and answered from memory in one write; larger
  // blobs (manifests) are read a piece at a time as they are sent.
  auto small = store_.blobs().readBlobUpTo(hash, kInlineBlob);
  if (!small) return errorResponse(small.error());
  Response r;
  r.contentType = "application/octet-stream";
  bool gzip = false;
  // Accept-Encoding is a list of codings with optional weights; q=0 refuses.
  std::string_view ae = req.acceptEncoding;
  while (!ae.empty()) {
    auto comma = ae.find(',');
    std::string_view item = ae.substr(0, comma);
    auto semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
    if (coding == "gzip") {
      std::string params(semi == std::string_view::npos ? "" : item.substr(semi + 1));
      params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
      gzip = !(params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000");
    }
    if (comma == std::string_view::npos) break;
    ae.remove_prefix(comma + 1);
  }
  // Gzip at a fast level, the answer being made while the device waits,
  // and only when it makes the answer smaller.
  if (*small) {
    r.body = std::move(**small);
    if (gzip)
      if (std::string z = gzipBytes(r.body, kGzipFastLevel); z.size() < r.body.size()) {
        r.contentEncoding = "gzip";
        r.body = std::move(z);
      }
    return r;
  }
  auto blob = store_.blobs().openBlob(hash);
  if (!blob) return errorResponse(blob.error());
  if (gzip) {
    auto z = gzipSmaller(**blob, kGzipFastLevel);
    if (!z) return errorResponse(z.error());
    if (*z) {
      r.contentEncoding = "gzip";
      r.body = std::move(**z);
      return r;
    }
  }
  r.blob = std::move(*blob);
  return r;
}

Response Api::getBlobs(const Device& d, Request& req) {
  auto body = decodeHave(req.body);
  if (!body) return errorResponse(400, body.error().message());
  std::string().swap(req.body);
  if (body->hashes.size() > proto::BlobGetMax)
    return errorResponse(400, fmt::format("at most {} blobs per request", proto::BlobGetMax));
  // Every hash is checked before the first byte goes out, as GET /v1/blob
  // checks one: an answer under way can no longer be refused. One out of
  // the device's scope is answered as one not stored.
  std::vector<chunk::Digest> asked(body->hashes.size());
  for (std::size_t i = 0; i < asked.size(); ++i) chunk::parseDigest(hashView(body->hashes[i]), asked[i]);
  auto states = store_.meta().visible(d, asked, store_.blobs());
  if (!states) return errorResponse(states.error());
  for (std::size_t i = 0; i < asked.size(); ++i)
    if ((*states)[i] == BlobStore::BlobState::Missing)
      return errorResponse(404, fmt::format("unknown blob {}", hashView(body->hashes[i])));
  // Chunks are read as the answer goes out, a piece of a few of them (small
  // ones) at a time, so an answer holds at most two chunks' worth whatever
  // the number asked for.
  Response r;
  r.contentType = "application/octet-stream";
  r.stream = [&blobs = store_.blobs(), hashes = std::move(body->hashes),
              next = std::size_t{0}](std::string& piece) mutable -> Result<bool> {
    piece.clear();
    while (next < hashes.size() && piece.size() < chunk::MaxSize) {
      auto v = hashView(hashes[next++]);
      auto data = blobs.readBlobUpTo(v, chunk::MaxSize);
      if (!data) return fail(data.error());
      if (!*data) return failf("blob {} is larger than a chunk", v);
      proto::appendBlobRecordLine(piece, v, (*data)->size());
      piece += **data;
    }
    return !piece.empty();
  };
  return r;
}

Response Api::putBlob(const Device& d, Request& req, std::string_view hash) {
  std::unique_ptr<BlobUpload> up = std::move(req.upload);
  if (!up) {  // a body received whole
    auto begun = store_.blobs().beginUpload(hash);
    if (!begun) return errorResponse(begun.error());
    up = std::move(*begun);
    if (auto w = up->write(req.body); !w) return errorResponse(w.error());
    std::string().swap(req.body);
  }
  return keepUpload(d, hash, *up);
}

// Records "<hash> <size>\n" followed by size bytes, one after another;
// each is stored as a PUT of that blob would store it, and those before a
// malformed or wrong one are stored before it is refused.
Response Api::putBlobs(const Device& d, Request& req) {
  std::string_view rest = req.body;
  std::vector<BlobStore::WholeBlob> blobs;
  std::optional<Response> refused;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = nl < proto::BlobRecordLineMax ? proto::parseBlobRecordLine(rest.substr(0, nl)) : std::nullopt;
    if (!line) {
      refused = errorResponse(400, fmt::format("blob record {}: want \"<hash> <size>\\n\"", blobs.size() + 1));
      break;
    }
    const std::size_t size = line->size;
    BlobStore::WholeBlob b;
    b.hash = line->hash;
    if (!chunk::parseDigest(b.hash, b.digest)) {
      refused = errorResponse(400, fmt::format("invalid blob hash {}", quote(b.hash)));
      break;
    }
    rest.remove_prefix(nl + 1);
    if (size > rest.size()) {
      refused = errorResponse(400, fmt::format("blob {}: body ends within it", b.hash));
      break;
    }
    b.bytes = rest.substr(0, size);
    rest.remove_prefix(size);
    if (chunk::HashDigest(b.bytes) != b.digest) {
      refused = errorResponse(
          400, fmt::format("blob {} does not match its content (got {})", b.hash, chunk::Hash(b.bytes)));
      break;
    }
    blobs.push_back(b);
  }
  // As for a PUT: readable to the device from now on, and "created" unless
  // it could read the bytes before.
  std::vector<char> stored, created;
  if (auto r = store_.meta().keepBlobs(d, blobs, store_.blobs(), stored, created); !r) return errorResponse(r.error());
  for (std::size_t i = 0; i < blobs.size(); ++i)
    if (stored[i]) {
      metrics_.blobsStored++;
      metrics_.bytesStored += blobs[i].bytes.size();
    }
  const bool anyCreated = std::find(created.begin(), created.end(), 1) != created.end();
  if (refused) return std::move(*refused);
  // 201 when any blob became readable to the device by this request.
  return json(fmt::format(R"({{"stored":{}}})", blobs.size()), anyCreated ? 201 : 200);
}

Response Api::keepUpload(const Device& d, std::string_view hash, BlobUpload& up) {
  std::string got = up.hash();
  if (got != hash) return errorResponse(400, fmt::format("blob {} does not match its content (got {})", hash, got));
  // Bytes that were there already are kept once; the device may read them
  // from now on. It is told "stored" unless it could read them before, so
  // that an upload does not reveal what other shares hold.
  auto kept = store_.meta().keepUpload(d, hash, up, store_.blobs());
  if (!kept) return errorResponse(kept.error());
  if (kept->stored) {
    metrics_.blobsStored++;
    metrics_.bytesStored += up.size();
  }
  // Larger than any chunk: a manifest, as a rule, that a push names next.
  // (Not past the size of a manifest of some 400,000 files: its chunk list
  // is held until a push takes it or another replaces it.)
  constexpr std::uint64_t kReadAheadMax = 64u << 20;
  if (up.size() > chunk::MaxSize && up.size() <= kReadAheadMax) manifests_.start(std::string(hash));
  return json(R"({"stored":true})", kept->created ? 201 : 200);
}

std::shared_ptr<const ChunkSet> Api::acceptedChunks(const std::string& manifest) {
  std::lock_guard lk(acceptedMu_);
  for (const auto& [id, set] : accepted_)
    if (id == manifest) return set;
  return nullptr;
}

void Api::rememberAccepted(const std::string& manifest, std::vector<chunk::Digest> chunks) {
  // A few, for a few busy shares, and none so large that a device could
  // make the hub hold much memory for long (a million chunks is 40 MiB with
  // their index); a push whose parent is not among them checks every chunk
  // as before.
  constexpr size_t kKept = 8;
  constexpr size_t kMaxChunks = size_t(1) << 20;
  if (chunks.size() > kMaxChunks) return;
  auto set = std::make_shared<const ChunkSet>(std::move(chunks));
  std::lock_guard lk(acceptedMu_);
  std::erase_if(accepted_, [&](const auto& a) { return a.first == manifest; });
  accepted_.emplace_back(manifest, std::move(set));
  if (accepted_.size() > kKept) accepted_.erase(accepted_.begin());
}

std::optional<Response> Api::admitChunks(const Device& d, std::span<const chunk::Digest> chunks,
                                         std::vector<chunk::Digest>& fresh, std::vector<std::string>& pending) const {
  auto states = store_.meta().visible(d, chunks, store_.blobs());
  if (!states) return errorResponse(states.error());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto state = (*states)[i];
    if (state == BlobStore::BlobState::Missing)
      return errorResponse(400, fmt::format("missing blob {}", chunk::hexOf(chunks[i])));
    fresh.push_back(chunks[i]);
    if (state == BlobStore::BlobState::Pending) pending.push_back(chunk::hexOf(chunks[i]));
  }
  return std::nullopt;
}

Response Api::push(const Device& d, Request& req) {
  auto body = decodePush(req.body);
  if (!body) return errorResponse(400, body.error().message());
  std::string().swap(req.body);
  const auto& p = *body;
  if (!validShareName(p.share)) return errorResponse(400, fmt::format("invalid share name {}", quote(p.share)));
  if (!validHash(p.manifestHash))
    return errorResponse(400, fmt::format("invalid manifest hash {}", quote(p.manifestHash)));
  if (!p.parent.empty() && !validHash(p.parent))
    return errorResponse(400, fmt::format("invalid parent {}", quote(p.parent)));
  if (auto a = need(d.principal, p.share, policy::Action::Push); !a) return errorResponse(a.error());

  // A head must always name a manifest whose chunks can all be fetched,
  // and a device may name only blobs it may read: else a manifest naming
  // another share's chunks would hand them to it.
  // The manifest is read only once the device may: a stored blob it may
  // not read answers as one not stored.
  auto missing = [](std::string_view h) { return errorResponse(400, fmt::format("missing blob {}", h)); };
  if (auto may = store_.meta().mayRead(d, p.manifestHash); !may || !*may)
    return may ? missing(p.manifestHash) : errorResponse(may.error());
  // The distinct chunks of this manifest and of the references, for the
  // next push on top of it.
  std::vector<chunk::Digest> accepted;
  // The blobs this push adds to the share's scope: the manifest, and what
  // the parent did not name (the parent, if it is the head, is in scope).
  std::vector<chunk::Digest> fresh;
  {
    auto read = manifests_.take(p.manifestHash);
    if (!read) read = readManifest(p.manifestHash);
    if (read->unreadable)
      return read->unreadable->isKind(ErrorKind::NotExist) ? missing(p.manifestHash) : errorResponse(*read->unreadable);
    auto& named = read->chunks;
    if (!named)
      return errorResponse(400, fmt::format("blob {} is not a manifest: {}", p.manifestHash, named.error().message()));
    // Blobs still pending are made durable before the head may name them.
    std::vector<std::string> pending{p.manifestHash};
    auto parentChunks = p.parent.empty() ? nullptr : acceptedChunks(p.parent);
    // This manifest's chunks: those of the parent it still names (usually
    // nearly all), and the others, each checked once, all in one look-up.
    std::vector<char> inParent(parentChunks != nullptr ? parentChunks->size() : 0);
    std::unordered_set<chunk::Digest, chunk::DigestHash> checked;
    std::vector<chunk::Digest> others;
    if (chunk::Digest m; chunk::parseDigest(p.manifestHash, m)) fresh.push_back(m);
    // Marks dg for checking unless it was before; whether it was not.
    auto check = [&](const chunk::Digest& dg) {
      if (parentChunks != nullptr) {
        if (size_t at = parentChunks->position(dg); at != ChunkSet::npos) {
          bool first = !inParent[at];
          inParent[at] = 1;
          return first;
        }
      }
      if (!checked.insert(dg).second) return false;
      others.push_back(dg);
      return true;
    };
    std::vector<char> firstMention(named->size());
    for (size_t i = 0; i < named->size(); ++i) firstMention[i] = check((*named)[i]);
    // Clients list the references in the order the manifest first names
    // them: those were checked above, and are compared in turn instead of
    // looked up again. Any other reference is checked here.
    size_t next = 0;
    for (const auto& dg : p.chunks) {
      while (next < named->size() && !firstMention[next]) ++next;
      if (next < named->size() && (*named)[next] == dg) {
        ++next;
        continue;
      }
      check(dg);
    }
    if (auto bad = admitChunks(d, others, fresh, pending)) return std::move(*bad);
    std::vector<std::string_view> durable(pending.begin(), pending.end());
    if (auto dur = store_.blobs().makeDurable(durable); !dur) return errorResponse(dur.error());
    accepted.reserve(inParent.size() + others.size());
    for (size_t i = 0; i < inParent.size(); ++i)
      if (inParent[i]) accepted.push_back(parentChunks->records()[i]);
    accepted.insert(accepted.end(), others.begin(), others.end());
  }

  auto r = store_.meta().push(p.share, p.parent, p.manifestHash, d.id, fresh);
  if (!r) return errorResponse(r.error());
  if (!r->conflict) rememberAccepted(p.manifestHash, std::move(accepted));
  return pushed(*r, p.manifestHash);
}

Response Api::pushed(const PushOutcome& r, const std::string& manifestHash) {
  proto::PushResponse out;
  out.head = r.head;
  out.conflict = r.conflict;
  if (!r.conflict) out.snapshot = manifestHash;
  // Event streams hear of the change from the store, which hears of the
  // pushes of every node.
  if (r.changed) metrics_.pushes++;
  return json(proto::encode(out));
}

namespace {

// Holds one of the delta slots for a request's life.
class SlotHold {
 public:
  explicit SlotHold(DeltaSlots& s) : s_(s), held_(s.acquire()) {}
  ~SlotHold() {
    if (held_) s_.release();
  }
  explicit operator bool() const { return held_; }

 private:
  DeltaSlots& s_;
  bool held_;
};

Response busy() { return errorResponse(503, "too many manifest deltas at once; send or fetch the whole manifest"); }

}  // namespace

// A push whose manifest is told as a delta from its parent. Checked as a
// push is: the device's role, the paths of the whole manifest it makes and
// every chunk it names that the parent (the share's head, so in its scope)
// does not. The manifest is then stored as its upload would be, and the
// head moves by the same compare-and-set.
Response Api::pushDelta(const Device& d, Request& req) {
  SlotHold slot(deltaSlots_);
  if (!slot) return busy();
  auto body = decodeDeltaPush(req.body);
  if (!body) return errorResponse(400, fmt::format("bad request body: {}", body.error().message()));
  std::string().swap(req.body);
  const auto& p = body->push;
  if (!validShareName(p.share)) return errorResponse(400, fmt::format("invalid share name {}", quote(p.share)));
  if (!validHash(p.manifestHash))
    return errorResponse(400, fmt::format("invalid manifest hash {}", quote(p.manifestHash)));
  if (!validHash(p.parent)) return errorResponse(400, fmt::format("invalid parent {}", quote(p.parent)));
  if (auto a = need(d.principal, p.share, policy::Action::Push); !a) return errorResponse(a.error());

  auto head = store_.meta().head(p.share);
  if (!head) return errorResponse(head.error());
  if (*head != p.parent) {
    // Answered as the compare-and-set answers a full push: nothing is
    // recorded on top of another head.
    proto::PushResponse out;
    out.head = *head;
    out.conflict = *head != p.manifestHash;
    if (!out.conflict) out.snapshot = p.manifestHash;
    return json(proto::encode(out));
  }
  auto parent = decoded_.get(p.parent);
  if (!parent) return errorResponse(parent.error());
  auto delta = manifest::DecodeDelta(body->delta);
  if (!delta) return errorResponse(400, fmt::format("bad request body: {}", delta.error().message()));
  // The parent's paths passed these checks when it was stored, and the
  // delta's are merged in path order: only the delta's need them.
  {
    std::vector<std::string_view> paths;
    paths.reserve(delta->Entries.size());
    for (const auto& w : delta->Entries) paths.push_back(w.Path);
    if (auto r = manifest::CheckPaths(std::move(paths)); !r)
      return errorResponse(400, fmt::format("manifest {}: {}", p.manifestHash, r.error().message()));
  }
  auto rebuilt = manifest::ApplyDelta((*parent)->entries, *delta);
  if (!rebuilt) return errorResponse(proto::DeltaMismatchStatus, rebuilt.error().message());
  manifest::Manifest m{std::move(*rebuilt)};
  auto encoded = m.Marshal();
  if (!encoded) return errorResponse(encoded.error());
  if (std::string got = blobHash(*encoded); got != p.manifestHash)
    return errorResponse(proto::DeltaMismatchStatus,
                         fmt::format("delta rebuilds manifest {}, not {}", got, p.manifestHash));

  // The blobs this push adds to the share's scope, and those of them that
  // must be made durable before the head names them.
  std::vector<chunk::Digest> fresh;
  std::vector<std::string> pending;
  std::unordered_set<chunk::Digest, chunk::DigestHash> checked;
  std::vector<chunk::Digest> others;
  auto check = [&](const chunk::Digest& dg) {
    if (checked.insert(dg).second) others.push_back(dg);
  };
  // The chunks the delta names by hash are all a push could add: a kept run
  // is of the parent's entry at the same path, in the share already. Those
  // the parent names too are in scope and pass the check as they are.
  for (const auto& w : delta->Entries) {
    for (const auto& dg : w.Chunks) check(dg);
    for (const auto& op : w.Ops)
      if (op.Count == 0) check(op.Hash);
  }
  for (const auto& dg : p.chunks) check(dg);
  if (auto bad = admitChunks(d, others, fresh, pending)) return std::move(*bad);

  BlobStore::WholeBlob blob;
  blob.hash = p.manifestHash;
  chunk::parseDigest(p.manifestHash, blob.digest);
  blob.bytes = *encoded;
  std::vector<char> stored;
  if (auto r = store_.blobs().storeBlobs({&blob, 1}, stored); !r) return errorResponse(r.error());
  if (!stored.empty() && stored[0]) {
    metrics_.blobsStored++;
    metrics_.bytesStored += encoded->size();
  }
  fresh.push_back(blob.digest);
  pending.push_back(p.manifestHash);
  std::vector<std::string_view> durable(pending.begin(), pending.end());
  if (auto dur = store_.blobs().makeDurable(durable); !dur) return errorResponse(dur.error());
  std::string().swap(*encoded);

  auto r = store_.meta().push(p.share, p.parent, p.manifestHash, d.id, fresh);
  if (!r) return errorResponse(r.error());
  if (!r->conflict) {
    decoded_.put(p.manifestHash, std::move(m.Entries));
    deltas_.put(p.parent, p.manifestHash, manifest::EncodeDelta(*delta));
  }
  return pushed(*r, p.manifestHash);
}

// What turns snapshot `from` of the share into `to`. Memory stays bounded
// whoever asks: a few requests at a time compute one, manifests too large
// for the cache are not decoded for it, and an answer is at most as large
// as such a manifest; the client takes the whole manifest otherwise.
Response Api::delta(const Device& d, const Request& req, const std::string& share) {
  std::string from = queryParam(req.target, "from"), to = queryParam(req.target, "to");
  for (const auto* id : {&from, &to})
    if (!validHash(*id)) return errorResponse(400, fmt::format("invalid snapshot {}", quote(*id)));
  if (auto a = need(d.principal, share, policy::Action::Read); !a) return errorResponse(a.error());
  for (const auto* id : {&from, &to}) {
    auto has = store_.meta().hasSnapshot(share, *id);
    if (!has) return errorResponse(has.error());
    if (!*has) return errorResponse(404, fmt::format("unknown snapshot {} of {}", *id, share));
  }
  if (auto kept = deltas_.get(from, to)) {
    auto hold = deltaAnswers_.take(kept->size());
    if (!hold) return busy();
    Response r = json(std::string(*kept));
    r.hold = std::move(hold);
    return r;
  }
  SlotHold slot(deltaSlots_);
  if (!slot) return busy();
  auto a = decoded_.get(from);
  if (!a) return errorResponse(a.error());
  auto b = decoded_.get(to);
  if (!b) return errorResponse(b.error());
  std::string body = manifest::EncodeDelta(manifest::MakeDelta((*a)->entries, (*b)->entries));
  if (body.size() > ManifestCache::kMaxEncoded) return errorResponse(413, "delta too large; fetch the manifest");
  auto hold = deltaAnswers_.take(body.size());
  if (!hold) return busy();
  Response r = json(std::move(body));
  r.hold = std::move(hold);
  return r;
}

Response Api::head(const Device& d, const std::string& share) {
  if (auto a = need(d.principal, share, policy::Action::Read); !a) return errorResponse(a.error());
  auto h = store_.meta().head(share);
  if (!h) return errorResponse(h.error());
  proto::HeadResponse out;
  out.head = *h;
  Response r = json(proto::encode(out));
  r.headers.emplace_back(proto::BlobGetHeader, proto::BlobGetPath);
  offer(r);
  return r;
}

Response Api::log(const Device& d, const std::string& share) {
  if (auto a = need(d.principal, share, policy::Action::Read); !a) return errorResponse(a.error());
  auto rows = store_.meta().log(share);
  if (!rows) return errorResponse(rows.error());
  proto::LogResponse out;
  out.snapshots.emplace();
  out.snapshots->reserve(rows->size());
  for (auto& s : *rows)
    out.snapshots->push_back(proto::SnapshotInfo{std::move(s.id), std::move(s.parent), std::move(s.device), s.createdAt});
  return json(proto::encode(out));
}

Response Api::members(const Device& d, const std::string& share) {
  auto a = need(d.principal, share, policy::Action::Read);
  if (!a) return errorResponse(a.error());
  auto rows = store_.meta().members(share);
  if (!rows) return errorResponse(rows.error());
  proto::MembersResponse out;
  out.legacy = a->legacy;
  out.members.emplace();
  for (auto& m : *rows) out.members->push_back(proto::Member{std::move(m.principal), roleName(m.role), m.canReshare});
  return json(proto::encode(out));
}

Response Api::invite(const Device& d, Request& req) {
  auto body = decodeBody<proto::InviteRequest>(req);
  if (!body) return errorResponse(body.error());
  if (!validShareName(body->share)) return errorResponse(400, fmt::format("invalid share name {}", quote(body->share)));
  auto role = parseRole(body->role);
  if (!role) return errorResponse(400, fmt::format("unknown role {} (viewer, editor, admin or owner)", quote(body->role)));
  if (body->principal.empty() || body->principal.size() > kMaxName || hasControl(body->principal))
    return errorResponse(400, fmt::format("invalid principal {}", quote(body->principal)));
  auto a = store_.meta().access(body->share, d.principal);
  if (!a) return errorResponse(a.error());
  if (!policy::mayInvite(*a))
    return errorResponse(403, fmt::format("inviting to {} needs role admin or the right to reshare", body->share));
  if (!policy::mayGrant(*a, *role))
    return errorResponse(403, fmt::format("cannot grant {} on {}: you have {}", roleName(*role), body->share, roleName(a->role)));
  auto token = store_.meta().invite(body->share, body->principal, *role, body->reshare, d.principal, kInviteTTL);
  if (!token) return errorResponse(token.error());
  proto::InviteResponse out;
  out.token = *token;
  return json(proto::encode(out));
}

Response Api::revoke(const Device& d, Request& req) {
  auto body = decodeBody<proto::InviteRevokeRequest>(req);
  if (!body) return errorResponse(body.error());
  auto r = store_.meta().revokeInvite(body->token, [&](const std::string& share, Role role) -> Result<void> {
    auto a = store_.meta().access(share, d.principal);
    if (!a) return fail(a.error());
    if (!policy::mayInvite(*a) || !policy::mayGrant(*a, role))
      return fail(httpError(403, fmt::format("revoking this invite to {} needs role admin or the right to reshare", share)));
    return {};
  });
  if (!r) return errorResponse(r.error());
  return json(R"({"revoked":true})");
}

Response Api::publish(const Device& d, Request& req) {
  auto body = decodeBody<proto::PublishRequest>(req);
  if (!body) return errorResponse(body.error());
  if (!validShareName(body->share)) return errorResponse(400, fmt::format("invalid share name {}", quote(body->share)));
  auto created = store_.meta().publish(body->share, d.principal);
  if (!created) return errorResponse(created.error());
  if (!*created)
    if (auto a = need(d.principal, body->share, policy::Action::Push); !a) return errorResponse(a.error());
  return json(fmt::format(R"({{"share":{},"created":{}}})", encodeJSON(nlohmann::json(body->share)),
                          *created ? "true" : "false"),
              *created ? 201 : 200);
}

}  // namespace varnix::hub
