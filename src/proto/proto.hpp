// The hub's JSON wire records, shared by the client and the hub server.
//
// Every record is written as a JSON object with exactly its keys in the
// order below. Byte strings travel as standard base64 with padding. A list
// that was never filled (std::nullopt) is written as null; reading null or a
// missing key leaves the field empty, zero or false, and unknown keys are
// ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace varnix::proto {

using Bytes = std::vector<std::uint8_t>;

// Context label that prefixes every join challenge: eleven printable bytes
// and a zero byte. Device and hub must agree on it byte for byte.
inline constexpr std::string_view JoinChallengeLabel{"varnix-join\0", 12};

// Answers to POST /v1/have carry this header when the hub takes many blobs
// in one POST /v1/blobs; its body is, per blob, a blob record. A client
// that does not see it uploads blob by blob.
inline constexpr const char* BlobBatchHeader = "X-Varnix-Blob-Batch";
inline constexpr const char* BlobBatchPath = "/v1/blobs";

// Answers to GET /v1/head carry this header when the hub sends many chunks
// in one POST /v1/blobs/get. Its body is a HaveRequest naming at most
// BlobGetMax chunks; a 200 answer streams, for each hash in the order
// asked, a blob record. The whole request is refused (as GET /v1/blob
// refuses one) when any hash is not readable to the device; a hub that
// cannot go on ends the answer early, which the client takes as a failed
// transfer. A client that does not see it downloads blob by blob.
inline constexpr const char* BlobGetHeader = "X-Varnix-Blob-Get";
inline constexpr const char* BlobGetPath = "/v1/blobs/get";
inline constexpr std::size_t BlobGetMax = 512;

// A blob record of a batch body: the line "<hash> <size>\n" (64 hex digits,
// one blank, at most 10 decimal digits), then size bytes.
inline constexpr std::size_t BlobRecordLineMax = 64 + 1 + 10 + 1;
void appendBlobRecordLine(std::string& out, std::string_view hash, std::uint64_t size);
struct BlobRecordLine {
  std::string_view hash;  // not checked for hex digits
  std::uint64_t size = 0;
};
// Reads a record's line without its "\n"; nothing when it is malformed.
std::optional<BlobRecordLine> parseBlobRecordLine(std::string_view line);

// Answers to POST /v1/have and GET /v1/head carry this header when the hub
// takes and gives manifests as deltas (manifest/delta.hpp). A push on top of
// a parent then posts to DeltaPushPath a PushRequest whose "chunks" name
// only what the parent does not, with one more member "delta"; a pull asks
// GET DeltaPath?share=..&from=..&to=.. and receives the delta alone. A
// client that does not see the header, or whose delta is refused, sends
// and fetches whole manifests.
inline constexpr const char* ManifestDeltaHeader = "X-Varnix-Manifest-Delta";
inline constexpr const char* DeltaPushPath = "/v1/push/delta";
inline constexpr const char* DeltaPath = "/v1/delta";
// A delta push that does not rebuild the manifest it names.
inline constexpr int DeltaMismatchStatus = 422;

// The bytes a device signs to join: label, token, one zero byte, then the
// raw 32-byte Ed25519 public key.
Bytes JoinChallenge(std::string_view token, std::span<const std::uint8_t> publicKey);

struct JoinRequest {
  std::string token;
  std::string name;
  Bytes pubkey;     // 32 raw bytes
  Bytes signature;  // 64 bytes over JoinChallenge
};

struct JoinResponse {
  std::string device_id;
  std::string bearer;
};

struct HaveRequest {
  std::optional<std::vector<std::string>> hashes;
};

struct HaveResponse {
  std::optional<std::vector<std::string>> missing;
};

struct ChunkRef {
  std::string hash;
  std::int64_t size = 0;
  bool operator==(const ChunkRef&) const = default;
};

struct PushRequest {
  std::string share;
  std::string parent;  // "" for a share without snapshots
  std::string manifest_hash;
  std::optional<std::vector<ChunkRef>> chunks;  // distinct chunks in first-use order
};

struct PushResponse {
  std::string snapshot;
  std::string head;
  bool conflict = false;
};

struct HeadResponse {
  std::string head;
};

struct SnapshotInfo {
  std::string id;
  std::string parent;
  std::string device;
  std::int64_t created_at = 0;  // Unix seconds
  bool operator==(const SnapshotInfo&) const = default;
};

struct LogResponse {
  std::optional<std::vector<SnapshotInfo>> snapshots;  // newest first
};

struct Member {
  std::string principal;
  std::string role;  // viewer, editor, admin or owner
  bool can_reshare = false;  // left out of the JSON when false
  bool operator==(const Member&) const = default;
};

struct MembersResponse {
  bool legacy = false;
  std::optional<std::vector<Member>> members;
};

struct InviteRequest {
  std::string share;
  std::string principal;
  std::string role;
  bool reshare = false;
};

struct InviteResponse {
  std::string token;
};

struct InviteRevokeRequest {
  std::string token;
};

struct PublishRequest {
  std::string share;
};

struct Event {
  std::string share;
  std::string snapshot;
};

struct Error {
  std::string error;
};

// Compact JSON with HTML-safe string escaping.
std::string encode(const JoinRequest&);
std::string encode(const JoinResponse&);
std::string encode(const HaveRequest&);
std::string encode(const HaveResponse&);
std::string encode(const ChunkRef&);
std::string encode(const PushRequest&);
std::string encode(const PushResponse&);
std::string encode(const HeadResponse&);
std::string encode(const SnapshotInfo&);
std::string encode(const LogResponse&);
std::string encode(const Member&);
std::string encode(const MembersResponse&);
std::string encode(const InviteRequest&);
std::string encode(const InviteResponse&);
std::string encode(const InviteRevokeRequest&);
std::string encode(const PublishRequest&);
std::string encode(const Event&);
std::string encode(const Error&);

// Decodes one JSON object into out. On failure out may be partly filled.
varnix::Result<void> decode(std::string_view json, JoinRequest& out);
varnix::Result<void> decode(std::string_view json, JoinResponse& out);
varnix::Result<void> decode(std::string_view json, HaveRequest& out);
varnix::Result<void> decode(std::string_view json, HaveResponse& out);
varnix::Result<void> decode(std::string_view json, ChunkRef& out);
varnix::Result<void> decode(std::string_view json, PushRequest& out);
varnix::Result<void> decode(std::string_view json, PushResponse& out);
varnix::Result<void> decode(std::string_view json, HeadResponse& out);
varnix::Result<void> decode(std::string_view json, SnapshotInfo& out);
varnix::Result<void> decode(std::string_view json, LogResponse& out);
varnix::Result<void> decode(std::string_view json, Member& out);
varnix::Result<void> decode(std::string_view json, MembersResponse& out);
varnix::Result<void> decode(std::string_view json, InviteRequest& out);
varnix::Result<void> decode(std::string_view json, InviteResponse& out);
varnix::Result<void> decode(std::string_view json, InviteRevokeRequest& out);
varnix::Result<void> decode(std::string_view json, PublishRequest& out);
varnix::Result<void> decode(std::string_view json, Event& out);
varnix::Result<void> decode(std::string_view json, Error& out);

// decodeAs<PushRequest>(body) returns the record or the decoding error.
template <class T>
varnix::Result<T> decodeAs(std::string_view json) {
  T v{};
  if (auto r = decode(json, v); !r) return tl::unexpected(std::move(r.error()));
  return v;
}

// Standard base64 with padding, as byte strings travel in the records.
std::string base64Encode(std::span<const std::uint8_t> data);
varnix::Result<Bytes> base64Decode(std::string_view text);

}  // namespace varnix::proto
