/*
 * Manages the device's Ed25519 key pair through OpenSSL. Generate packs the 32-byte seed and
 * public key into one 64-byte private value, Save writes both halves as PEM files, and Load reads
 * back only the private file, recovering the public key from its last 32 bytes. LoadOrCreate
 * chooses between them by whether device.key exists. Every OpenSSL handle is held by Owned, so it
 * is freed on each return path.
 */
#include "identity/identity.hpp"

#include <cerrno>
#include <memory>
#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/files.hpp"

namespace varnix::identity {
namespace {

// One deleter with an overload per OpenSSL type, so Owned<T> picks the matching free function from
// the pointer type alone.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// The most recent OpenSSL error as text, clearing the queue.
std::string sslError() {
  unsigned long code = ERR_get_error();
  // Clearing the rest of the queue keeps older entries from being reported by a later failure.
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error cryptoError(std::string_view op) { return Error(fmt::format("identity: {}: {}", op, sslError())); }

std::string keyPath(const std::string& dir) { return joinPath(dir, "device.key"); }
std::string pubPath(const std::string& dir) { return joinPath(dir, "device.key.pub"); }

}  // namespace

Result<Identity> Generate() {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(cryptoError("generate key"));
  Identity kp;
  kp.Public.resize(32);
  kp.Private.resize(64);
  // n is both the buffer size going in and the length coming out; it is reset before the second
  // call, and any length but 32 counts as failure.
  size_t n = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), kp.Private.data(), &n) != 1 || n != 32)
    return fail(cryptoError("read private key"));
  n = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.Public.data(), &n) != 1 || n != 32)
    return fail(cryptoError("read public key"));
  // Private becomes the seed (bytes 0-31) followed by the public key (bytes 32-63), the layout
  // Load and Sign rely on.
  std::copy(kp.Public.begin(), kp.Public.end(), kp.Private.begin() + 32);
  return kp;
}

std::string encodePEM(std::string_view label, const Bytes& bytes) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  std::string name(label);
  PEM_write_bio(bio.get(), name.c_str(), "", bytes.data(), static_cast<long>(bytes.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<void> Save(const Identity& id, const std::string& dir) {
  if (auto r = mkdirAll(dir, 0700); !r) return r;
  if (auto r = writeFileAtomic(keyPath(dir), encodePEM(kPrivateLabel, id.Private), 0600); !r) return r;
  return writeFileAtomic(pubPath(dir), encodePEM(kPublicLabel, id.Public), 0644);
}

Result<Identity> Load(const std::string& dir) {
  auto text = readFile(keyPath(dir));
  if (!text) return fail(text.error());
  Owned<BIO> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len);
  // All three PEM outputs are owned at once, so they are freed whichever check below fails.
  Owned<char> name(rawName), header(rawHeader);
  Owned<unsigned char> data(rawData);
  // Cleared so that a parse failure's entries do not surface in an unrelated later sslError.
  ERR_clear_error();
  if (ok != 1 || name == nullptr || std::string_view(name.get()) != kPrivateLabel)
    return fail(Error(fmt::format("identity: bad private key PEM in {}", dir), ErrorKind::Invalid));
  if (len != 64) return fail(Error(fmt::format("identity: private key wrong size {}", len), ErrorKind::Invalid));
  Identity id;
  id.Private.assign(data.get(), data.get() + 64);
  // device.key holds no separate public key; it is the last 32 of the 64 bytes.
  id.Public.assign(id.Private.begin() + 32, id.Private.end());
  return id;
}

Result<Identity> LoadOrCreate(const std::string& dir) {
  std::string path = keyPath(dir);
  struct stat st;
  // Only ENOENT leads to a new key; any other stat failure, such as a permission error, is
  // returned rather than risking a write over a key that may exist.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sysError("stat", path, errno));
    auto kp = Generate();
    if (!kp) return fail(kp.error());
    Identity id{std::move(kp->Public), std::move(kp->Private)};
    if (auto r = Save(id, dir); !r) return fail(r.error());
    return id;
  }
  return Load(dir);
}

std::string FingerprintOf(const Bytes& publicKey) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(publicKey.data(), publicKey.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Eight digest bytes give 16 hex digits: a byte 0xa7 yields 'a' from its high nibble and '7'
  // from its low one.
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

Result<Bytes> Sign(const Bytes& privateKey, std::string_view message) {
  if (privateKey.size() != 64) return failf("identity: private key wrong size {}", privateKey.size());
  // Only the first 32 bytes, the seed, are passed; the public-key half is not used to sign.
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), 32));
  if (!key) return fail(cryptoError("load private key"));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t sigLen = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return fail(cryptoError("sign"));
  sig.resize(sigLen);
  return sig;
}

bool Verify(const Bytes& publicKey, std::string_view message, const Bytes& signature) {
  // Wrong sizes return false before any OpenSSL call, leaving the error queue untouched.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Owned<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32));
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Cleared on both outcomes: a failed verify is an answer, not an error, and must not linger for
  // sslError.
  ERR_clear_error();
  return ok;
}

}  // namespace varnix::identity
