#include "hub/content.hpp"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "blake3.h"
#include "hub/crypto.hpp"

namespace varnix::hub {

std::string blobHash(std::string_view data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

Result<std::vector<std::string>> manifestChunks(std::string_view encoded) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(encoded.begin(), encoded.end());
  } catch (const std::exception& e) {
    return failf("{}", e.what());
  }
  std::vector<std::string> out;
  if (!doc.is_object()) return failf("not a JSON object");
  for (auto& [k, entries] : doc.items()) {
    if (k.size() != 7 || strncasecmp(k.c_str(), "entries", 7) != 0 || entries.is_null()) continue;
    if (!entries.is_array()) return failf("Entries is not a list");
    for (auto& e : entries) {
      if (!e.is_object()) return failf("entry is not an object");
      for (auto& [ek, chunks] : e.items()) {
        if (ek.size() != 6 || strncasecmp(ek.c_str(), "chunks", 6) != 0 || chunks.is_null()) continue;
        if (!chunks.is_array()) return failf("Chunks is not a list");
        for (auto& c : chunks) {
          if (!c.is_string()) return failf("chunk hash is not a string");
          out.push_back(c.get<std::string>());
        }
      }
    }
  }
  return out;
}

}  // namespace varnix::hub
