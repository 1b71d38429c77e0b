// Have and Push over raw hashes: a mount's worth of hashes written and read
// without a hex string or a document tree per hash.
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "transport/http.hpp"

namespace varnix::transport {
namespace {

// Grows out by two characters per digest byte and lets hexDigest write straight into that room, so
// no temporary string is made; a 32-byte digest adds 66 characters with its quotes.
void appendHexString(std::string& out, const chunk::Digest& d) {
  out += '"';
  std::size_t at = out.size();
  out.resize(at + 2 * d.size());
  chunk::hexDigest(d.data(), out.data() + at);
  out += '"';
}

// Reads the "missing" list of a HaveResponse straight into raw hashes; every
// other member, at any depth, is skipped.
class MissingReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<chunk::Digest> missing;
  std::string err;

  bool null() override { return scalar(nullptr, true); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& v) override { return scalar(&v); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  // Only keys of the top object decide whether the value that follows is the missing list; keys of
  // nested objects leave that choice as it is.
  bool key(string_t& k) override {
    if (depth_ == 1) inMissing_ = k == "missing";
    return true;
  }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (err.empty()) err = fmt::format("json: {}", e.what());
    return false;
  }

 private:
  // depth_ counts open containers: 1 is the top object, 2 a member's value, 3 something inside
  // that. A repeated "missing" key clears the list, so its last list wins.
  bool open(bool array) {
    ++depth_;
    if (depth_ == 1 && array) return bad("HaveResponse must be an object");
    if (depth_ == 2 && inMissing_) {
      if (!array) return bad("HaveResponse.missing must be a list");
      missing.clear();
      inList_ = true;
    } else if (depth_ == 3 && inList_) {
      return bad("HaveResponse.missing must hold strings");
    }
    return true;
  }
  bool close() {
    if (depth_ == 2) inList_ = false;
    --depth_;
    return true;
  }
  // A top-level null and a null missing member are both accepted and leave missing empty; strings
  // and numbers anywhere else are skipped.
  bool scalar(std::string* v, bool isNull = false) {
    if (depth_ == 0) return isNull || bad("HaveResponse must be an object");
    if (depth_ == 1 && inMissing_ && !isNull) return bad("HaveResponse.missing must be a list");
    if (depth_ == 2 && inList_) {
      if (v == nullptr) return bad("HaveResponse.missing must hold strings");
      chunk::Digest d;
      if (!chunk::parseDigest(*v, d)) return bad(fmt::format("hub named an invalid blob hash {}", quote(*v)));
      missing.push_back(d);
    }
    return true;
  }
  // Keeps the first message only; returning false makes sax_parse stop and report failure.
  bool bad(std::string m) {
    if (err.empty()) err = std::move(m);
    return false;
  }

  int depth_ = 0;
  bool inMissing_ = false;
  bool inList_ = false;
};

}  // namespace

// An empty list is sent as null, as Have does. The reserve counts 14 bytes of framing plus, per
// hash, two hex characters per Digest byte, two quotes and a comma: for 32-byte digests, 3 hashes
// reserve 14 + 3·67 = 215.
std::string hashListBody(std::span<const chunk::Digest> hashes) {
  std::string body;
  if (hashes.empty()) return R"({"hashes":null})";
  body.reserve(14 + hashes.size() * (2 * sizeof(chunk::Digest) + 3));
  body = R"({"hashes":[)";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i > 0) body += ',';
    appendHexString(body, hashes[i]);
  }
  body += "]}";
  return body;
}

Result<std::vector<chunk::Digest>> Client::HaveDigests(std::span<const chunk::Digest> hashes) {
  std::string body = hashListBody(hashes);
  std::string ans;
  auto r = doJSON("POST", "/v1/have", true, body, &ans);
  // Swapping with an empty string frees the request's memory before the answer is parsed, so a
  // large request and the parsed list are not held together.
  std::string().swap(body);
  if (!r) return fail(std::move(r.error()));
  MissingReader reader;
  bool ok = false;
  try {
    // Exceptions thrown out of the parse, rather than reported through parse_error, become a json
    // error.
    ok = nlohmann::json::sax_parse(ans.begin(), ans.end(), &reader);
  } catch (const std::exception& e) {
    return failf("json: {}", e.what());
  }
  if (!ok) return fail(Error(reader.err.empty() ? std::string("json: malformed HaveResponse") : reader.err));
  return std::move(reader.missing);
}

Result<proto::PushResponse> Client::PushDigests(std::string_view share, std::string_view parent,
                                                std::string_view manifestHash, std::span<const DigestRef> chunks) {
  return push("/v1/push", share, parent, manifestHash, chunks, {});
}

Result<proto::PushResponse> Client::PushDelta(std::string_view share, std::string_view parent,
                                              std::string_view manifestHash, std::span<const DigestRef> chunks,
                                              std::string_view delta) {
  // Only this path sends a delta; PushDigests passes an empty one, so its body has no delta
  // member.
  return push(proto::DeltaPushPath, share, parent, manifestHash, chunks, delta);
}

Result<proto::PushResponse> Client::push(std::string_view path, std::string_view share, std::string_view parent,
                                         std::string_view manifestHash, std::span<const DigestRef> chunks,
                                         std::string_view delta) {
  // The body is written by hand: the three strings are escaped by appendJSONString, while delta is
  // copied as is and so must already be JSON text.
  std::string body = R"({"share":)";
  appendJSONString(body, share);
  body += R"(,"parent":)";
  appendJSONString(body, parent);
  body += R"(,"manifest_hash":)";
  appendJSONString(body, manifestHash);
  body += R"(,"chunks":)";
  if (chunks.empty()) {
    body += "null";
  } else {
    // The 32 bytes per chunk cover the hash's quotes and the key, size and brace text around it.
    body.reserve(body.size() + chunks.size() * (2 * sizeof(chunk::Digest) + 32) + 2);
    body += '[';
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      body += i > 0 ? R"(,{"hash":)" : R"({"hash":)";
      appendHexString(body, chunks[i].hash);
      // In the format string "}}" is one literal brace, closing the chunk object.
      fmt::format_to(std::back_inserter(body), R"(,"size":{}}})", chunks[i].size);
    }
    body += ']';
  }
  if (!delta.empty()) {
    body += R"(,"delta":)";
    body += delta;
  }
  body += '}';
  std::string ans;
  auto r = doJSON("POST", path, true, body, &ans);
  std::string().swap(body);
  if (!r) return fail(std::move(r.error()));
  return proto::decodeAs<proto::PushResponse>(ans);
}

}  // namespace varnix::transport
