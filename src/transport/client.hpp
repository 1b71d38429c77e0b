// The hub client: every request the program sends to the hub goes through a
// Client. One Client may be used from many threads at once (parallel blob
// transfers beside an event stream); configure it before sharing it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/names.hpp"
#include "proto/proto.hpp"

namespace varnix::transport {

// Most decoded bytes one blob (a manifest) or one JSON answer may take.
inline constexpr std::int64_t MaxBlobSize = 268435456;
// Most decoded bytes one chunk may take: the largest chunk the chunker cuts.
inline constexpr std::int64_t MaxChunkSize = static_cast<std::int64_t>(chunk::MaxSize);

// A transfer (other than the event stream) that moves less than one byte
// per second over this many seconds is aborted. VARNIX_STALL_SECONDS
// overrides it, for tests only.
std::chrono::seconds stallTime();

// Burst of the byte-rate limiter; also the largest piece a limited transfer
// moves before it waits, so every wait can be granted.
inline constexpr std::int64_t RateBurst = 65536;

// A token bucket: refills at rate tokens per second up to burst, full at
// the start. Safe for concurrent use; waiters are served in arrival order.
// Time is clock's: refills and waits follow it.
class TokenBucket {
 public:
  TokenBucket(double ratePerSecond, std::int64_t burst, timing::Clock& clock = timing::steady());

  // Blocks until n tokens are granted. Fails when n exceeds the burst or
  // stop fires first (the tokens are then handed back).
  Result<void> wait(std::int64_t n, std::stop_token stop = {});

 private:
  timing::Clock& clock_;
  std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  timing::TimePoint last_;
};

// A chunk reference by raw hash, for PushDigests.
struct DigestRef {
  chunk::Digest hash;
  std::int64_t size = 0;
};

// Called once per accepted event with its share and snapshot.
using EventFn = std::function<void(const std::string& share, const std::string& snapshot)>;

// A byte source read piece by piece: fills p and returns the count, 0 at the end.
using ReadFn = std::function<Result<std::size_t>(std::span<char> p)>;

// Blobs gathered for one Client::PutBlobs request; the bytes are copied in.
class BlobBatch {
 public:
  void add(std::string_view hash, std::string_view data);
  std::size_t count() const { return count_; }
  std::size_t bytes() const { return body_.size(); }
  void clear() {
    body_.clear();
    count_ = 0;
  }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
  std::size_t count_ = 0;
};

class Client {
 public:
  // A client for the hub at base (every trailing "/" removed), with no
  // bearer, no rate limit and compression off.
  static std::unique_ptr<Client> New(std::string_view base);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& base() const { return base_; }
  void SetBearer(std::string token);
  std::string Bearer() const;
  // Gzip blob uploads and large JSON request bodies, and ask for gzip blob
  // downloads.
  void SetCompress(bool on) { compress_ = on; }
  // Limits blob bodies in both directions, summed over every transfer of
  // this client; 0 or less removes the limit.
  void SetRateLimit(std::int64_t bytesPerSecond);
  // Called with the method and path (from /v1 on) before every request this
  // client sends, retries included; set before the client is shared. Tests
  // act through it between the steps of a sync.
  using RequestFn = std::function<void(std::string_view method, std::string_view path)>;
  void SetObserver(RequestFn fn) { observer_ = std::move(fn); }
  // The clock that paces retries and the rate limit (the steady clock by
  // default); set before SetRateLimit and before the client is shared.
  void SetClock(timing::Clock& clock) { clock_ = &clock; }

  // Enrols the device: signs the join challenge with the Ed25519 private key
  // (64 bytes: seed then public key) and stores the returned bearer on success.
  Result<proto::JoinResponse> Join(std::string_view token, std::string_view name,
                                   std::span<const std::uint8_t> publicKey,
                                   std::span<const std::uint8_t> privateKey);
  // Which of hashes the hub does not store. An empty list is sent as null.
  Result<std::vector<std::string>> Have(const std::vector<std::string>& hashes);
  // Compare-and-set of the share's head; chunks (distinct, first-use order)
  // are sent as null when empty.
  Result<proto::PushResponse> Push(std::string_view share, std::string_view parent, std::string_view manifestHash,
                                   const std::vector<proto::ChunkRef>& chunks);
  // Have and Push for a whole mount's worth of hashes: the request body is
  // written straight from the raw hashes and the answer read straight into
  // them, so no hex string or document tree per hash is ever held. Same wire
  // records as Have and Push.
  Result<std::vector<chunk::Digest>> HaveDigests(std::span<const chunk::Digest> hashes);
  Result<proto::PushResponse> PushDigests(std::string_view share, std::string_view parent,
                                          std::string_view manifestHash, std::span<const DigestRef> chunks);
  // Whether the hub offered, in an answer to Have or Head, to take and give
  // manifests as deltas; until it does, PushDelta and Delta must not be
  // called.
  bool ManifestDeltas() const { return manifestDeltas_; }
  // PushDigests with the manifest told as `delta` (manifest/delta.hpp's
  // JSON) on top of parent, and only the chunks the parent does not name.
  // The hub answers DeltaMismatchStatus when the delta does not rebuild
  // manifestHash.
  Result<proto::PushResponse> PushDelta(std::string_view share, std::string_view parent, std::string_view manifestHash,
                                        std::span<const DigestRef> chunks, std::string_view delta);
  // The JSON of the delta that turns snapshot `from` of the share into `to`.
  Result<std::string> Delta(std::string_view share, std::string_view from, std::string_view to,
                            std::stop_token stop = {});
  // The share's head, "" for a share without snapshots.
  Result<std::string> Head(std::string_view share);
  // History newest first; snapshots is std::nullopt when the hub sent no list.
  Result<proto::LogResponse> Log(std::string_view share);
  // Legacy flag and explicit members; members is std::nullopt when the hub sent none.
  Result<proto::MembersResponse> Members(std::string_view share);
  // Mints an invite token.
  Result<std::string> Invite(std::string_view share, std::string_view principal, std::string_view role,
                             bool reshare);
  Result<void> RevokeInvite(std::string_view token);
  Result<void> Publish(std::string_view share);
  // A single-use sign-in link to the hub's web pages for this device's
  // principal: its path below the hub's address.
  Result<std::string> WebLink();
  // The hub's clock, from the Date header of /healthz (any status).
  Result<std::chrono::sys_seconds> HubDate();

  // Uploads one blob (optionally gzip-compressed, rate-limited, retried).
  Result<void> PutBlob(std::string_view hash, std::string_view data, std::stop_token stop = {});
  // Whether the hub offered, in an answer to Have, to take many blobs per
  // request; until it does, PutBlobs must not be called.
  bool BatchUploads() const { return batchUploads_; }
  // Uploads the blobs of batch in one request (optionally gzip-compressed,
  // rate-limited, retried), the way PutBlob uploads one.
  Result<void> PutBlobs(const BlobBatch& batch, std::stop_token stop = {});
  // Downloads one blob, bounded to MaxBlobSize decoded bytes and verified
  // against hash, retried on transient failures. For manifests.
  Result<std::string> GetBlob(std::string_view hash, std::stop_token stop = {});
  // GetBlob for a chunk: bounded to MaxChunkSize decoded bytes, so a hub
  // cannot make the many downloads of a pull hold much memory.
  Result<std::string> GetChunk(std::string_view hash, std::stop_token stop = {});
  // Whether the hub offered, in an answer to Head, to send many chunks per
  // request.
  bool BatchDownloads() const { return batchDownloads_; }
  // Receives chunk i of a GetChunks call; an error ends the download.
  using ChunkFn = std::function<Result<void>(std::size_t i, std::string_view data)>;
  // Downloads chunks and hands each one's bytes to `each` in order, checked
  // against its hash and bounded to MaxChunkSize as GetChunk does. They
  // travel many to a request, streamed, once the hub offered that (and not
  // while compression is on: a batch answer is not compressed), else one
  // GetChunk each. A transient failure is retried from the first chunk not
  // handed on yet; the error of `each` is returned as it is, not retried.
  Result<void> GetChunks(std::span<const chunk::Digest> hashes, const ChunkFn& each, std::stop_token stop = {});
  // Follows the hub's event stream (of one share when share is not empty),
  // calling fn on this thread for each event. Returns no error when the hub
  // ends the stream, an error of kind Canceled soon after stop fires.
  // `onOpen`, when set, is called once the hub has accepted the stream:
  // from then on no head move is missed.
  Result<void> Events(std::stop_token stop, std::string_view share, const EventFn& fn,
                      const std::function<void()>& onOpen = {});

  // Low-level paths the operations are built on.

  // One JSON call: request and answer bodies are JSON texts (request may be
  // empty for none; answer may be null to discard it). Never retried.
  Result<void> doJSON(const char* method, std::string_view path, bool authenticated, std::string_view request,
                      std::string* answer);
  // One octet-stream upload through retry.
  Result<void> raw(const char* method, std::string_view path, std::string_view data, std::stop_token stop = {});
  // GetBlob with another size bound.
  Result<std::string> getBlob(std::string_view hash, std::int64_t limit, std::stop_token stop = {});
  // r itself when no limiter is installed, else r wrapped so that every
  // piece it yields is paid for with tokens first.
  ReadFn limit(ReadFn r, std::stop_token stop = {}) const;

  struct Slot;  // one reusable connection: an easy handle with its own pool

 private:
  explicit Client(std::string base);
  Result<proto::PushResponse> push(std::string_view path, std::string_view share, std::string_view parent,
                                   std::string_view manifestHash, std::span<const DigestRef> chunks,
                                   std::string_view delta);

  std::unique_ptr<Slot> acquire();
  void release(std::unique_ptr<Slot> s);

  std::string base_;
  mutable std::mutex bearerMu_;
  std::string bearer_;
  std::shared_ptr<TokenBucket> limiter_;
  bool compress_ = false;
  std::atomic<bool> batchUploads_{false};
  std::atomic<bool> batchDownloads_{false};
  std::atomic<bool> manifestDeltas_{false};
  RequestFn observer_;
  timing::Clock* clock_ = &timing::steady();
  void* share_ = nullptr;  // CURLSH*: DNS and TLS sessions
  std::mutex shareMu_[8];
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Slot>> idle_;

  friend struct Transfer;
};

// Package-internal pieces, exposed for tests.

// True unless status lies in 400 to 499.
bool transient(int status);
// "varnix: %s (status %d)" with the hub's error text or the trimmed body.
Error apiError(int status, std::string_view body);

// What one attempt of a retried call gives: the HTTP status (0 when no
// answer arrived) and its outcome.
struct Attempt {
  int status = 0;
  Result<void> result;
  bool final = false;  // a failure no new attempt can mend (a local one)
};
// Runs attempt at most 3 times, waiting 200 ms and then 400 ms of clock's
// time between failures; a 4xx or final failure ends at once. Waits end
// early when stop fires.
Result<void> retry(const std::function<Attempt()>& attempt, std::stop_token stop = {},
                   timing::Clock& clock = timing::steady());

// Reads the blob records of a batch download as they arrive in pieces cut
// anywhere: one record at a time is held, bounded to MaxChunkSize, and
// each must be the next chunk asked for, with bytes that hash to it.
class ChunkRecords {
 public:
  explicit ChunkRecords(std::span<const chunk::Digest> want) : want_(want) {}
  // Hands each record completed by piece to deliver.
  Result<void> feed(std::string_view piece, const std::function<Result<void>(std::string_view)>& deliver);
  // Records completed so far; all of them once the answer is whole.
  std::size_t count() const { return next_; }
  bool complete() const { return next_ == want_.size() && !inData_ && line_.empty(); }

 private:
  std::span<const chunk::Digest> want_;
  std::size_t next_ = 0;
  std::string line_;
  std::string data_;
  std::size_t need_ = 0;
  bool inData_ = false;
};

// Parses an HTTP date in IMF-fixdate, RFC 850 or asctime form.
Result<std::chrono::sys_seconds> parseHTTPDate(std::string_view text);

// "?share=" query escaping: blank to "+", other bytes outside letters,
// digits and "-_.~" to %XX.
using varnix::queryEscape;

}  // namespace varnix::transport
