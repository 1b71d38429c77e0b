// The device's Ed25519 key pair, kept in the configuration directory as
// device.key (private, 0600) and device.key.pub (public, 0644).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace varnix::identity {

using Bytes = std::vector<uint8_t>;

struct Identity {
  Bytes Public;   // 32 bytes
  Bytes Private;  // 64 bytes: the seed, then the public key
};

inline constexpr std::string_view kPrivateLabel = "VARNIX PRIVATE KEY";
inline constexpr std::string_view kPublicLabel = "VARNIX PUBLIC KEY";

// A new key pair from the operating system's secure random source.
Result<Identity> Generate();

// Writes device.key, then device.key.pub, creating dir (0700) if needed.
Result<void> Save(const Identity& id, const std::string& dir);

// Reads device.key. A missing file gives the file system's error; a damaged
// one "identity: bad private key PEM in <dir>" or
// "identity: private key wrong size <n>".
Result<Identity> Load(const std::string& dir);

// Load, or Generate and Save when device.key does not exist. An existing
// device.key is never rewritten.
Result<Identity> LoadOrCreate(const std::string& dir);

// 16 lower-case hex digits: the first 8 bytes of SHA-256(public key).
std::string FingerprintOf(const Bytes& publicKey);
inline std::string Fingerprint(const Identity& id) { return FingerprintOf(id.Public); }

// Ed25519 signature (64 bytes) of message with a 64-byte private key.
Result<Bytes> Sign(const Bytes& privateKey, std::string_view message);
// Whether signature is a valid Ed25519 signature of message by publicKey.
bool Verify(const Bytes& publicKey, std::string_view message, const Bytes& signature);

// One PEM block (no headers, base64 in lines of 64 characters).
std::string encodePEM(std::string_view label, const Bytes& bytes);

}  // namespace varnix::identity
