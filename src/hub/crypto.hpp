// The few cryptographic primitives the hub needs, on OpenSSL: secure random
// tokens and SHA-256 for storing secrets only as digests. (Enrolment
// signatures are checked with the device identity's own Verify.)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace varnix::hub {

// n bytes from the operating system's secure random source.
Result<std::string> randomBytes(std::size_t n);

// A fresh secret of n random bytes as unpadded base64url text, safe to paste
// into a shell and into an Authorization header; it never starts with "-".
Result<std::string> newSecret(std::size_t n);

// Lower-case hex SHA-256 of s: how tokens and bearers are stored.
std::string sha256Hex(std::string_view s);

// Lower-case hex of raw bytes.
std::string hexEncode(std::string_view raw);

// What enrolling a device makes before any store is touched: its new id
// and bearer token, the bearer as stored (its digest), the digest of the
// token being redeemed, and the time of enrolment in Unix seconds.
struct NewDevice {
  std::string id;
  std::string bearer;
  std::string bearerHash;
  std::string tokenHash;
  std::int64_t now = 0;
};
Result<NewDevice> newDevice(std::string_view token);

// The current time in Unix seconds, as the stores record it.
std::int64_t nowUnix();

}  // namespace varnix::hub
