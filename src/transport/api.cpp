// The JSON operations of the hub client.
#include <nlohmann/json.hpp>

#include "common/gzip.hpp"
#include "identity/identity.hpp"
#include "transport/http.hpp"

namespace varnix::transport {
namespace {

// Below this a JSON request body is sent as it is: gzip would save little.
constexpr size_t kGzipRequestMin = 4096;

template <class T>
Result<T> decodeAnswer(const std::string& body) {
  return proto::decodeAs<T>(body);
}

}  // namespace

// Sends one request to base_ plus path and, when answer is set, keeps the whole body there. A
// failed transfer or a status outside 2xx ends it with an error (apiError for the status). The
// feature headers seen on any successful answer switch on batch uploads, batch downloads and
// manifest deltas; nothing here switches them off again.
Result<void> Client::doJSON(const char* method, std::string_view path, bool authenticated, std::string_view request,
                            std::string* answer) {
  Transfer t(*this, method, base_ + std::string(path));
  // Large request bodies (a mount's worth of hashes) travel compressed when
  // compression is on; never before the bearer identifies the device.
  std::string gz;
  // A 10000-byte request that gzips to 3000 bytes is sent compressed. A 3000-byte request is sent
  // as it is, and so is one whose gzip is not smaller.
  if (compress_ && authenticated && request.size() >= kGzipRequestMin) {
    gz = gzipBytes(request);
    if (gz.size() < request.size()) {
      request = gz;
      t.headers.push_back("Content-Encoding: gzip");
    }
  }
  // Empty requests (the GETs) carry no body and no Content-Type.
  if (!request.empty()) {
    t.body = request;
    t.headers.push_back("Content-Type: application/json");
  }
  // Bearer() is read at each call, so a bearer set by Join is used by every later authenticated
  // request.
  if (authenticated) t.headers.push_back(bearerHeader(Bearer()));
  std::string buf;
  // With no answer wanted the body is read and dropped. Otherwise it is held whole, and the
  // request fails once it would pass MaxBlobSize bytes.
  t.onBody = [&](std::string_view d) -> Result<void> {
    if (answer == nullptr) return {};
    if (buf.size() + d.size() > static_cast<size_t>(MaxBlobSize))
      return failf("varnix: answer to {} exceeds {} bytes", path, MaxBlobSize);
    buf.append(d);
    return {};
  };
  if (auto r = t.run(); !r) return r;
  if (!ok2xx(t.status)) return fail(apiError(t.status, t.errBody));
  // Only a non-empty header counts, and the flags are sticky.
  if (!t.header(proto::BlobBatchHeader).empty()) batchUploads_ = true;
  if (!t.header(proto::BlobGetHeader).empty()) batchDownloads_ = true;
  if (!t.header(proto::ManifestDeltaHeader).empty()) manifestDeltas_ = true;
  if (answer != nullptr) *answer = std::move(buf);
  return {};
}

Result<proto::JoinResponse> Client::Join(std::string_view token, std::string_view name,
                                         std::span<const std::uint8_t> publicKey,
                                         std::span<const std::uint8_t> privateKey) {
  // Ed25519 private keys are 64 bytes here; any other length fails before anything is signed or
  // sent.
  if (privateKey.size() != 64) return failf("ed25519: bad private key length: {}", privateKey.size());
  // The signature is over the challenge built from the token and the public key, so the hub can
  // check that the device holds the private key for the key it sends.
  auto challenge = proto::JoinChallenge(token, publicKey);
  auto sig = identity::Sign(identity::Bytes(privateKey.begin(), privateKey.end()),
                            std::string_view(reinterpret_cast<const char*>(challenge.data()), challenge.size()));
  if (!sig) return fail(std::move(sig.error()));
  proto::JoinRequest req{std::string(token), std::string(name), proto::Bytes(publicKey.begin(), publicKey.end()),
                         std::move(*sig)};
  std::string ans;
  // Join is unauthenticated, since there is no bearer yet, so its body is never gzipped.
  if (auto r = doJSON("POST", "/v1/join", false, proto::encode(req), &ans); !r) return fail(std::move(r.error()));
  auto resp = proto::decodeAs<proto::JoinResponse>(ans);
  if (!resp) return resp;
  // The bearer the hub answered becomes the client's own for all later calls.
  SetBearer(resp->bearer);
  return resp;
}

Result<std::vector<std::string>> Client::Have(const std::vector<std::string>& hashes) {
  proto::HaveRequest req;
  // An empty list leaves the optional field unset rather than sending an empty array.
  if (!hashes.empty()) req.hashes = hashes;
  std::string ans;
  if (auto r = doJSON("POST", "/v1/have", true, proto::encode(req), &ans); !r) return fail(std::move(r.error()));
  auto resp = proto::decodeAs<proto::HaveResponse>(ans);
  if (!resp) return fail(std::move(resp.error()));
  // An answer without a missing list reads as an empty one: the hub lacks none of the hashes.
  return std::move(resp->missing).value_or(std::vector<std::string>{});
}

Result<proto::PushResponse> Client::Push(std::string_view share, std::string_view parent,
                                         std::string_view manifestHash, const std::vector<proto::ChunkRef>& chunks) {
  proto::PushRequest req{std::string(share), std::string(parent), std::string(manifestHash), std::nullopt};
  // As in Have, no chunks means the field is left out.
  if (!chunks.empty()) req.chunks = chunks;
  std::string ans;
  if (auto r = doJSON("POST", "/v1/push", true, proto::encode(req), &ans); !r) return fail(std::move(r.error()));
  return proto::decodeAs<proto::PushResponse>(ans);
}

Result<std::string> Client::Delta(std::string_view share, std::string_view from, std::string_view to,
                                  std::stop_token stop) {
  // Stop is checked only before the request starts; doJSON itself takes no stop token.
  if (stop.stop_requested()) return fail(Error("delta canceled", ErrorKind::Canceled));
  std::string ans;
  // Each query value is escaped, so ids or share names holding & or = cannot add parameters.
  auto r = doJSON("GET",
                  fmt::format("{}?share={}&from={}&to={}", proto::DeltaPath, queryEscape(share), queryEscape(from),
                              queryEscape(to)),
                  true, {}, &ans);
  if (!r) return fail(std::move(r.error()));
  return ans;
}

Result<std::string> Client::Head(std::string_view share) {
  std::string ans;
  if (auto r = doJSON("GET", "/v1/head?share=" + queryEscape(share), true, {}, &ans); !r)
    return fail(std::move(r.error()));
  auto resp = proto::decodeAs<proto::HeadResponse>(ans);
  if (!resp) return fail(std::move(resp.error()));
  return std::move(resp->head);
}

Result<proto::LogResponse> Client::Log(std::string_view share) {
  std::string ans;
  if (auto r = doJSON("GET", "/v1/log?share=" + queryEscape(share), true, {}, &ans); !r)
    return fail(std::move(r.error()));
  return proto::decodeAs<proto::LogResponse>(ans);
}

Result<proto::MembersResponse> Client::Members(std::string_view share) {
  std::string ans;
  if (auto r = doJSON("GET", "/v1/members?share=" + queryEscape(share), true, {}, &ans); !r)
    return fail(std::move(r.error()));
  return proto::decodeAs<proto::MembersResponse>(ans);
}

Result<std::string> Client::Invite(std::string_view share, std::string_view principal, std::string_view role,
                                   bool reshare) {
  proto::InviteRequest req{std::string(share), std::string(principal), std::string(role), reshare};
  std::string ans;
  if (auto r = doJSON("POST", "/v1/invite", true, proto::encode(req), &ans); !r) return fail(std::move(r.error()));
  auto resp = proto::decodeAs<proto::InviteResponse>(ans);
  if (!resp) return fail(std::move(resp.error()));
  return std::move(resp->token);
}

Result<void> Client::RevokeInvite(std::string_view token) {
  return doJSON("POST", "/v1/invite/revoke", true, proto::encode(proto::InviteRevokeRequest{std::string(token)}),
                nullptr);
}

Result<void> Client::Publish(std::string_view share) {
  return doJSON("POST", "/v1/publish", true, proto::encode(proto::PublishRequest{std::string(share)}), nullptr);
}


Result<std::string> Client::WebLink() {
  std::string ans;
  // The request body is an empty JSON object.
  if (auto r = doJSON("POST", "/v1/web/link", true, "{}", &ans); !r) return fail(std::move(r.error()));
  std::string path;
  try {
    // A parse error or a missing or non-string "path" field throws and is turned into the error
    // below.
    path = nlohmann::json::parse(ans).at("path").get<std::string>();
  } catch (const std::exception& e) {
    return failf("hub answered no sign-in link: {}", e.what());
  }
  // The answer must be a path beginning with "/"; anything else counts as no link.
  if (!path.starts_with("/")) return failf("hub answered no sign-in link");
  return path;
}

Result<std::chrono::sys_seconds> Client::HubDate() {
  // HubDate goes around doJSON: no bearer and no body, and only the headers of /healthz are read.
  Transfer t(*this, "GET", base_ + "/healthz");
  t.headersOnly = true;
  if (auto r = t.run(); !r) return fail(std::move(r.error()));
  std::string date = t.header("Date");
  // The hub's clock comes only from the Date header; without it there is nothing to parse.
  if (date.empty()) return failf("varnix: hub /healthz response missing Date header");
  return parseHTTPDate(date);
}

}  // namespace varnix::transport
