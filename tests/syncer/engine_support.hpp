// Devices enrolled at a real hub, and small file helpers, for the sync
// engine's tests and benchmarks.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "transport/client.hpp"

namespace varnix::syncer::enginetest {

namespace fs = std::filesystem;

// A hub client enrolled as a new device.
inline Result<std::unique_ptr<transport::Client>> joinDevice(const testsupport::Hub& hub, std::string_view name) {
  auto token = hub.token();
  if (!token) return fail(token.error());
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return failf("ed25519 key generation failed");
  // The private buffer is 64 bytes: the 32-byte raw private key first, then the public key copied
  // in after it. len is reset to 32 before each call because the call writes the length it
  // produced back through it.
  std::vector<uint8_t> pub(32), priv(64);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  len = 32;
  EVP_PKEY_get_raw_private_key(key, priv.data(), &len);
  // Both raw keys are already copied out, so the key object can go before the client is made.
  EVP_PKEY_free(key);
  std::copy(pub.begin(), pub.end(), priv.begin() + 32);
  auto client = transport::Client::New(hub.url());
  auto joined = client->Join(*token, name, pub, priv);
  if (!joined) return fail(joined.error());
  return client;
}

inline std::string readFile(const fs::path& p) {
  // A file that cannot be opened reads as an empty string rather than failing.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, std::string_view s) {
  // Missing parent directories are created, so tests can write deep paths directly; trunc replaces
  // any earlier content.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(s.data(), static_cast<std::streamsize>(s.size()));
}

inline uint32_t modeOf(const fs::path& p) {
  struct stat st {};
  // lstat gives a symlink's own mode; a missing path yields 0. The mask keeps permission and
  // set-id bits and drops the type bits, e.g. 0100755 becomes 0755.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Regular files below dir (relative paths, sorted), .varnix excluded.
inline std::vector<std::string> files(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Only the top-level .varnix is skipped, and disable_recursion_pending keeps the walk out of
    // it.
    if (it->path().filename() == ".varnix" && it.depth() == 0) {
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so the is_symlink check is what leaves symlinks to files out.
    if (it->is_regular_file() && !it->is_symlink()) out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Requests the hub has answered, by endpoint.
inline std::map<std::string, long> requestsByEndpoint(const testsupport::Hub& hub) {
  // The tests index this map with operator[], so an endpoint with no requests reads as 0.
  return testsupport::metricByEndpoint(hub);
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace varnix::syncer::enginetest
