/*
 * Makes secrets and digests on OpenSSL: randomBytes fills a string from RAND_bytes, newSecret
 * turns such bytes into base64url text, and sha256Hex hashes through hexEncode. newDevice combines
 * them for an enrolment: a fresh bearer, a random id, both digests and the time from nowUnix. A
 * failed random draw is passed up as the Result's error.
 */
#include "hub/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ctime>
#include <memory>

namespace varnix::hub {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return failf("secure random source failed");
  return out;
}

Result<std::string> newSecret(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto raw = randomBytes(n);
  if (!raw) return fail(raw.error());
  // Tokens are pasted as command arguments, where a leading "-" reads as a
  // flag: draw again (costs under 0.03 bits of the secret's entropy).
  while (n > 0 && (static_cast<unsigned char>((*raw)[0]) >> 2) == 62) {
    raw = randomBytes(n);
    if (!raw) return fail(raw.error());
  }
  std::string out;
  // Four characters per three bytes, rounded up: n = 32 gives 40 from ten groups plus 3 from the
  // two bytes left, 43.
  out.reserve((n * 4 + 2) / 3);
  const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes give two or three characters, with no "=" padding.
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string hexEncode(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

Result<NewDevice> newDevice(std::string_view token) {
  auto bearer = newSecret(32);
  if (!bearer) return fail(bearer.error());
  auto rawId = randomBytes(16);
  if (!rawId) return fail(rawId.error());
  NewDevice d;
  // 16 random bytes give a 32-character hex id.
  d.id = hexEncode(*rawId);
  d.bearerHash = sha256Hex(*bearer);
  d.bearer = std::move(*bearer);
  d.tokenHash = sha256Hex(token);
  d.now = nowUnix();
  return d;
}

std::int64_t nowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace varnix::hub
