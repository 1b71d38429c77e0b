/*
 * Encodes and decodes the hub's JSON wire records. Encoding builds an ordered_json object per
 * record, inserting keys in declared order, and hands it to encodeJSON; empty byte strings and
 * unset lists become null. Decoding parses the text, accepts only an object or a top-level null,
 * and fills the record through a Reader whose typed readers leave a field untouched when its key
 * is missing or null. Nested records use the same read functions for a top-level value and for
 * list elements. The file also builds join challenges, writes and reads blob record lines, and
 * implements padded standard base64.
 */
#include "proto/proto.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace varnix::proto {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Standard base64 alphabet; a character's index is its 6-bit value, so the encoder looks up kB64[n
// & 63] for each group.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

ojson bytesValue(const Bytes& b) {
  // An empty byte string is written as null rather than "", and Reader::bytes leaves the field
  // empty on null, so the value survives a round trip.
  if (b.empty()) return nullptr;
  return base64Encode(b);
}

template <class T, class F>
ojson listValue(const std::optional<std::vector<T>>& list, F each) {
  // std::nullopt is written as null while an engaged but empty vector is written as [], keeping
  // the two apart on the wire.
  if (!list) return nullptr;
  ojson a = ojson::array();
  for (const auto& v : *list) a.push_back(each(v));
  return a;
}

ojson stringList(const std::optional<std::vector<std::string>>& list) {
  return listValue(list, [](const std::string& s) { return ojson(s); });
}

ojson chunkRefValue(const ChunkRef& c) {
  ojson o = ojson::object();
  o["hash"] = c.hash;
  o["size"] = c.size;
  return o;
}

ojson snapshotInfoValue(const SnapshotInfo& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["parent"] = s.parent;
  o["device"] = s.device;
  o["created_at"] = s.created_at;
  return o;
}

ojson memberValue(const Member& m) {
  ojson o = ojson::object();
  o["principal"] = m.principal;
  o["role"] = m.role;
  // Written only when true, so a false flag leaves the key out of the object entirely.
  if (m.can_reshare) o["can_reshare"] = true;
  return o;
}

const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "boolean";
    case json::value_t::binary: return "binary";
    case json::value_t::discarded: return "invalid";
    // Integer, unsigned and floating-point values all report as number in error messages.
    default: return "number";
  }
}

// Spelled varnix::Error because inside this namespace plain Error names the wire record; the
// message reads, for example, cannot decode string into ChunkRef field size of type int64.
varnix::Error mismatch(std::string_view record, std::string_view key, std::string_view want, const json& got) {
  return varnix::errorf("json: cannot decode {} into {} field {} of type {}", typeName(got), record, key, want);
}

// Field readers: null or absent leaves the field as it is.
struct Reader {
  // Borrowed; the parsed value must outlive the Reader.
  const json& obj;
  // Record name used only in error messages.
  std::string_view record;

  const json* find(const char* key) const {
    auto it = obj.find(key);
    // A missing key and an explicit null both return nullptr, so every reader below treats them
    // alike and keeps out's current value.
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  varnix::Result<void> str(const char* key, std::string& out) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return varnix::fail(mismatch(record, key, "string", *v));
    out = v->get_ref<const std::string&>();
    return {};
  }

  varnix::Result<void> boolean(const char* key, bool& out) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return varnix::fail(mismatch(record, key, "bool", *v));
    out = v->get<bool>();
    return {};
  }

  varnix::Result<void> int64(const char* key, std::int64_t& out) const {
    const json* v = find(key);
    if (!v) return {};
    // Non-negative integers parse as unsigned; one above INT64_MAX, such as 9223372036854775808,
    // is refused instead of wrapping negative.
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return varnix::fail(mismatch(record, key, "int64", *v));
      out = static_cast<std::int64_t>(u);
      return {};
    }
    // Floating-point values fail here even when whole, so 5.0 is not accepted for an int64 field.
    if (!v->is_number_integer()) return varnix::fail(mismatch(record, key, "int64", *v));
    out = v->get<std::int64_t>();
    return {};
  }

  varnix::Result<void> bytes(const char* key, Bytes& out) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return varnix::fail(mismatch(record, key, "[]byte", *v));
    auto b = base64Decode(v->get_ref<const std::string&>());
    // The base64 message is kept and the record and field that held the bad string are added.
    if (!b) return varnix::fail(varnix::wrapf(b.error(), "json: {} field {}", record, key));
    out = std::move(*b);
    return {};
  }

  template <class T, class F>
  varnix::Result<void> list(const char* key, std::optional<std::vector<T>>& out, F each) const {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return varnix::fail(mismatch(record, key, "list", *v));
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& e : *v) {
      // Value-initialized, so a null element becomes a default record or empty string instead of
      // an error.
      T item{};
      if (!e.is_null()) {
        if (auto r = each(e, item); !r) return r;
      }
      items.push_back(std::move(item));
    }
    // out is replaced only after every element is read, so a failing list leaves the previous
    // value in place.
    out = std::move(items);
    return {};
  }

  varnix::Result<void> strings(const char* key, std::optional<std::vector<std::string>>& out) const {
    return list(key, out, [&](const json& e, std::string& s) -> varnix::Result<void> {
      // The error names the list's key, since elements have no key of their own.
      if (!e.is_string()) return varnix::fail(mismatch(record, key, "string", e));
      s = e.get_ref<const std::string&>();
      return {};
    });
  }
};

// Parses text as one JSON value. A top-level null decodes to nothing.
varnix::Result<json> parse(std::string_view text) {
  try {
    // parse throws on malformed text, including anything but white space after the value; the
    // library message is carried into the error.
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return varnix::failf("json: {}", e.what());
  }
}

varnix::Result<void> needObject(const json& v, std::string_view record) {
  // Null passes so callers can treat a null record as nothing to fill; each checks is_null itself
  // right after.
  if (v.is_object() || v.is_null()) return {};
  return varnix::failf("json: cannot decode {} into {}", typeName(v), record);
}

varnix::Result<void> readChunkRef(const json& v, ChunkRef& out) {
  if (auto e = needObject(v, "ChunkRef"); !e) return e;
  // Reached from decode on a top-level null; null list elements never get here because
  // Reader::list skips them.
  if (v.is_null()) return {};
  Reader r{v, "ChunkRef"};
  // Fields are read in order and the first failure stops the rest, so earlier fields may already
  // be set.
  if (auto e = r.str("hash", out.hash); !e) return e;
  return r.int64("size", out.size);
}

varnix::Result<void> readSnapshotInfo(const json& v, SnapshotInfo& out) {
  if (auto e = needObject(v, "SnapshotInfo"); !e) return e;
  if (v.is_null()) return {};
  Reader r{v, "SnapshotInfo"};
  if (auto e = r.str("id", out.id); !e) return e;
  if (auto e = r.str("parent", out.parent); !e) return e;
  if (auto e = r.str("device", out.device); !e) return e;
  return r.int64("created_at", out.created_at);
}

varnix::Result<void> readMember(const json& v, Member& out) {
  if (auto e = needObject(v, "Member"); !e) return e;
  if (v.is_null()) return {};
  Reader r{v, "Member"};
  if (auto e = r.str("principal", out.principal); !e) return e;
  if (auto e = r.str("role", out.role); !e) return e;
  return r.boolean("can_reshare", out.can_reshare);
}

// Parses text and hands the top-level object to fill, unless it is null.
template <class F>
varnix::Result<void> decodeObject(std::string_view text, std::string_view record, F fill) {
  auto v = parse(text);
  if (!v) return varnix::fail(std::move(v.error()));
  if (auto e = needObject(*v, record); !e) return e;
  // A top-level null succeeds without calling fill, leaving out as it was.
  if (v->is_null()) return {};
  return fill(Reader{*v, record});
}

}  // namespace

Bytes JoinChallenge(std::string_view token, std::span<const std::uint8_t> publicKey) {
  // Label, token, one zero byte, then the key: a 3-byte token and a 32-byte key give 12 + 3 + 1 +
  // 32 = 48 bytes.
  Bytes c(JoinChallengeLabel.size() + token.size() + 1 + publicKey.size());
  auto* p = c.data();
  std::memcpy(p, JoinChallengeLabel.data(), JoinChallengeLabel.size());
  p += JoinChallengeLabel.size();
  // Skipped when empty so memcpy never gets an empty view's data pointer, which may be null.
  if (!token.empty()) std::memcpy(p, token.data(), token.size());
  p += token.size();
  *p++ = 0;
  if (!publicKey.empty()) std::memcpy(p, publicKey.data(), publicKey.size());
  return c;
}

void appendBlobRecordLine(std::string& out, std::string_view hash, std::uint64_t size) {
  out += hash;
  out += ' ';
  // Twenty characters hold the largest uint64 value, 18446744073709551615, so to_chars always fits
  // and its error code is not needed.
  char digits[20];
  auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), size);
  out.append(digits, end);
  out += '\n';
}

std::optional<BlobRecordLine> parseBlobRecordLine(std::string_view line) {
  // At least 66 bytes: 64 for the hash, the blank at index 64 and one digit. At most
  // BlobRecordLineMax - 1 = 75 since the newline is gone, which allows ten digits; 9999999999
  // cannot overflow uint64 in the loop below.
  if (line.size() < 66 || line.size() > BlobRecordLineMax - 1 || line[64] != ' ') return std::nullopt;
  // hash points into line, so it is valid only while the caller's buffer is.
  BlobRecordLine r{line.substr(0, 64), 0};
  for (char c : line.substr(65)) {
    // Signs, blanks and any other non-digit make the line malformed.
    if (c < '0' || c > '9') return std::nullopt;
    r.size = r.size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return r;
}

std::string encode(const JoinRequest& v) {
  ojson o = ojson::object();
  o["token"] = v.token;
  o["name"] = v.name;
  o["pubkey"] = bytesValue(v.pubkey);
  o["signature"] = bytesValue(v.signature);
  // Keys appear in insertion order; strings are written even when empty.
  return encodeJSON(o);
}

std::string encode(const JoinResponse& v) {
  ojson o = ojson::object();
  o["device_id"] = v.device_id;
  o["bearer"] = v.bearer;
  return encodeJSON(o);
}

std::string encode(const HaveRequest& v) {
  ojson o = ojson::object();
  o["hashes"] = stringList(v.hashes);
  return encodeJSON(o);
}

std::string encode(const HaveResponse& v) {
  ojson o = ojson::object();
  o["missing"] = stringList(v.missing);
  return encodeJSON(o);
}

// Nested records share their builders with the list encoders, so a ChunkRef looks the same alone
// or inside chunks.
std::string encode(const ChunkRef& v) { return encodeJSON(chunkRefValue(v)); }

std::string encode(const PushRequest& v) {
  ojson o = ojson::object();
  o["share"] = v.share;
  o["parent"] = v.parent;
  o["manifest_hash"] = v.manifest_hash;
  o["chunks"] = listValue(v.chunks, chunkRefValue);
  return encodeJSON(o);
}

std::string encode(const PushResponse& v) {
  ojson o = ojson::object();
  o["snapshot"] = v.snapshot;
  o["head"] = v.head;
  o["conflict"] = v.conflict;
  return encodeJSON(o);
}

std::string encode(const HeadResponse& v) {
  ojson o = ojson::object();
  o["head"] = v.head;
  return encodeJSON(o);
}

std::string encode(const SnapshotInfo& v) { return encodeJSON(snapshotInfoValue(v)); }

std::string encode(const LogResponse& v) {
  ojson o = ojson::object();
  o["snapshots"] = listValue(v.snapshots, snapshotInfoValue);
  return encodeJSON(o);
}

std::string encode(const Member& v) { return encodeJSON(memberValue(v)); }

std::string encode(const MembersResponse& v) {
  ojson o = ojson::object();
  o["legacy"] = v.legacy;
  o["members"] = listValue(v.members, memberValue);
  return encodeJSON(o);
}

std::string encode(const InviteRequest& v) {
  ojson o = ojson::object();
  o["share"] = v.share;
  o["principal"] = v.principal;
  o["role"] = v.role;
  o["reshare"] = v.reshare;
  return encodeJSON(o);
}

std::string encode(const InviteResponse& v) {
  ojson o = ojson::object();
  o["token"] = v.token;
  return encodeJSON(o);
}

std::string encode(const InviteRevokeRequest& v) {
  ojson o = ojson::object();
  o["token"] = v.token;
  return encodeJSON(o);
}

std::string encode(const PublishRequest& v) {
  ojson o = ojson::object();
  o["share"] = v.share;
  return encodeJSON(o);
}

std::string encode(const Event& v) {
  ojson o = ojson::object();
  o["share"] = v.share;
  o["snapshot"] = v.snapshot;
  return encodeJSON(o);
}

std::string encode(const Error& v) {
  ojson o = ojson::object();
  o["error"] = v.error;
  return encodeJSON(o);
}

varnix::Result<void> decode(std::string_view text, JoinRequest& out) {
  return decodeObject(text, "JoinRequest", [&](const Reader& r) -> varnix::Result<void> {
    if (auto e = r.str("token", out.token); !e) return e;
    if (auto e = r.str("name", out.name); !e) return e;
    if (auto e = r.bytes("pubkey", out.pubkey); !e) return e;
    return r.bytes("signature", out.signature);
  });
}

varnix::Result<void> decode(std::string_view text, JoinResponse& out) {
  return decodeObject(text, "JoinResponse", [&](const Reader& r) -> varnix::Result<void> {
    if (auto e = r.str("device_id", out.device_id); !e) return e;
    return r.str("bearer", out.bearer);
  });
}

varnix::Result<void> decode(std::string_view text, HaveRequest& out) {
  return decodeObject(text, "HaveRequest", [&](const Reader& r) { return r.strings("hashes", out.hashes); });
}

varnix::Result<void> decode(std::string_view text, HaveResponse& out) {
  return decodeObject(text, "HaveResponse", [&](const Reader& r) { return r.strings("missing", out.missing); });
}

// Calls readChunkRef directly rather than decodeObject, because it already checks for an object
// and handles null itself.
varnix::Result<void> decode(std::string_view text, ChunkRef& out) {
  auto v = parse(text);
  if (!v) return varnix::fail(std::move(v.error()));
  return readChunkRef(*v, out);
}

varnix::Result<void> decode(std::string_view text, PushRequest& out) {
  return decodeObject(text, "PushRequest", [&](const Reader& r) -> varnix::Result<void> {
    if (auto e = r.str("share", out.share); !e) return e;
    if (auto e = r.str("parent", out.parent); !e) return e;
    if (auto e = r.str("manifest_hash", out.manifest_hash); !e) return e;
    // Each element goes through readChunkRef, which also rejects non-object elements such as
    // numbers.
    return r.list("chunks", out.chunks, readChunkRef);
  });
}

varnix::Result<void> decode(std::string_view text, PushResponse& out) {
  return decodeObject(text, "PushResponse", [&](const Reader& r) -> varnix::Result<void> {
    if (auto e = r.str("snapshot", out.snapshot); !e) return e;
    if (auto e = r.str("head", out.head); !e) return e;
    return r.boolean("conflict", out.conflict);
  });
}

varnix::Result<void> decode(std::string_view text, HeadResponse& out) {
  return decodeObject(text, "HeadResponse", [&](const Reader& r) { return r.str("head", out.head); });
}

varnix::Result<void> decode(std::string_view text, SnapshotInfo& out) {
  auto v = parse(text);
  if (!v) return varnix::fail(std::move(v.error()));
  return readSnapshotInfo(*v, out);
}

varnix::Result<void> decode(std::string_view text, LogResponse& out) {
  return decodeObject(text, "LogResponse",
                      [&](const Reader& r) { return r.list("snapshots", out.snapshots, readSnapshotInfo); });
}

varnix::Result<void> decode(std::string_view text, Member& out) {
  auto v = parse(text);
  if (!v) return varnix::fail(std::move(v.error()));
  return readMember(*v, out);
}

varnix::Result<void> decode(std::string_view text, MembersResponse& out) {
  return decodeObject(text, "MembersResponse", [&](const Reader& r) -> varnix::Result<void> {
    if (auto e = r.boolean("legacy", out.legacy); !e) return e;
    return r.list("members", out.members, readMember);
  });
}

varnix::Result<void> decode(std::string_view text, InviteRequest& out) {
  return decodeObject(text, "InviteRequest", [&](const Reader& r) -> varnix::Result<void> {
    if (auto e = r.str("share", out.share); !e) return e;
    if (auto e = r.str("principal", out.principal); !e) return e;
    if (auto e = r.str("role", out.role); !e) return e;
    return r.boolean("reshare", out.reshare);
  });
}

varnix::Result<void> decode(std::string_view text, InviteResponse& out) {
  return decodeObject(text, "InviteResponse", [&](const Reader& r) { return r.str("token", out.token); });
}

varnix::Result<void> decode(std::string_view text, InviteRevokeRequest& out) {
  return decodeObject(text, "InviteRevokeRequest", [&](const Reader& r) { return r.str("token", out.token); });
}

varnix::Result<void> decode(std::string_view text, PublishRequest& out) {
  return decodeObject(text, "PublishRequest", [&](const Reader& r) { return r.str("share", out.share); });
}

varnix::Result<void> decode(std::string_view text, Event& out) {
  return decodeObject(text, "Event", [&](const Reader& r) -> varnix::Result<void> {
    if (auto e = r.str("share", out.share); !e) return e;
    return r.str("snapshot", out.snapshot);
  });
}

varnix::Result<void> decode(std::string_view text, Error& out) {
  return decodeObject(text, "Error", [&](const Reader& r) { return r.str("error", out.error); });
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes pack into 24 bits, read back as four 6-bit indexes from the top; "Man" becomes
    // TWFu.
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte yields two characters and ==, two yield three characters and =; the single
  // byte 0x4D encodes as TQ==.
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

varnix::Result<Bytes> base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only padded input is accepted, so its length is a multiple of four; empty text passes and
  // decodes to no bytes.
  if (text.size() % 4 != 0) return varnix::failf("illegal base64 data: length {}", text.size());
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' is accepted only in the last group and only in its third or fourth place; once one is
      // seen, a later non-'=' fails through pad, so AB=C is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // White space, line breaks and '-' or '_' all map to -1 and fail, with the error giving the
      // offending byte's index.
      if (pad > 0 || (v[k] = value(c)) < 0)
        return varnix::failf("illegal base64 data at input byte {}", i + k);
    }
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                      std::uint32_t(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // Each '=' drops one output byte: TQ== gives v = 19, 16, 0, 0 and pad 2, so only n >> 16 =
    // 0x4D is kept.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace varnix::proto
