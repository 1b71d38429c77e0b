#include "helpers.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "blake3.h"

namespace varnix::hubtest {

KeyPair newKey() {
  KeyPair k;
  k.seed.resize(32);
  RAND_bytes(k.seed.data(), 32);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed.data(), 32);
  k.pub.resize(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(key, k.pub.data(), &n);
  EVP_PKEY_free(key);
  return k;
}

proto::Bytes sign(const KeyPair& k, const proto::Bytes& msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.seed.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  proto::Bytes sig(64);
  size_t n = sig.size();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

std::string joinBody(const std::string& token, const KeyPair& k, const std::string& name) {
  proto::JoinRequest r;
  r.token = token;
  r.name = name;
  r.pubkey = k.pub;
  r.signature = sign(k, proto::JoinChallenge(token, k.pub));
  return proto::encode(r);
}

std::string hashOf(const std::string& bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  unsigned char out[32];
  blake3_hasher_finalize(&h, out, 32);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : out) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

void HubFixture::SetUp() {
  auto h = testsupport::Hub::start();
  ASSERT_TRUE(h) << h.error().message();
  hub = std::move(*h);
}

void HubFixture::TearDown() {
  if (hub) {
    auto r = hub->stop();
    EXPECT_TRUE(r) << r.error().message() << "\n" << hub->log();
  }
}

HttpResponse HubFixture::call(const std::string& method, const std::string& path, const std::string& body,
                              const std::string& bearer, std::vector<std::string> headers) {
  if (!bearer.empty()) headers.push_back("Authorization: Bearer " + bearer);
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  auto r = testsupport::httpRequest(method, hub->url() + path, body, headers);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : HttpResponse{};
}

Device HubFixture::redeem(const std::string& token) {
  auto r = call("POST", "/v1/join", joinBody(token, newKey()));
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = proto::decodeAs<proto::JoinResponse>(r.body);
  EXPECT_TRUE(j);
  return j ? Device{j->device_id, j->bearer} : Device{};
}

Device HubFixture::enrol(const std::string& principal) {
  auto t = hub->token(principal);
  EXPECT_TRUE(t) << t.error().message();
  return redeem(t ? *t : "");
}

std::string HubFixture::putBlob(const Device& d, const std::string& bytes) {
  std::string h = hashOf(bytes);
  auto r = call("PUT", "/v1/blob/" + h, bytes, d.bearer, {"Content-Type: application/octet-stream"});
  EXPECT_TRUE(r.status == 200 || r.status == 201) << r.status << " " << r.body;
  return h;
}

std::string HubFixture::putManifest(const Device& d, const std::vector<std::string>& chunks, const std::string& path) {
  std::string m = R"({"Entries":[{"Path":")" + path + R"(","Mode":420,"Size":1,"Chunks":)";
  if (chunks.empty()) {
    m += "null";
  } else {
    m += "[";
    for (size_t i = 0; i < chunks.size(); ++i) m += (i ? ",\"" : "\"") + chunks[i] + "\"";
    m += "]";
  }
  m += "}]}";
  return putBlob(d, m);
}

proto::PushResponse HubFixture::push(const Device& d, const std::string& share, const std::string& parent,
                                     const std::string& manifest, long wantStatus) {
  proto::PushRequest p;
  p.share = share;
  p.parent = parent;
  p.manifest_hash = manifest;
  auto r = call("POST", "/v1/push", proto::encode(p), d.bearer);
  EXPECT_EQ(r.status, wantStatus) << r.body;
  auto out = proto::decodeAs<proto::PushResponse>(r.body);
  return out ? *out : proto::PushResponse{};
}

void HubFixture::publish(const Device& d, const std::string& share) {
  auto r = call("POST", "/v1/publish", R"({"share":")" + share + "\"}", d.bearer);
  EXPECT_TRUE(r.status == 200 || r.status == 201) << r.status << " " << r.body;
}

}  // namespace varnix::hubtest
