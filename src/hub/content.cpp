#include "hub/content.hpp"

#include "chunk/chunk.hpp"
#include "manifest/manifest.hpp"

namespace varnix::hub {

std::string blobHash(std::string_view data) { return chunk::Hash(data); }

Result<std::vector<chunk::Digest>> manifestChunks(std::string_view encoded, bool checkPaths) {
  auto m = checkPaths ? manifest::Unmarshal(encoded) : manifest::UnmarshalUnchecked(encoded);
  if (!m) return fail(m.error());
  std::vector<chunk::Digest> out;
  for (auto& e : m->Entries)
    out.insert(out.end(), e.Chunks.begin(), e.Chunks.end());
  return out;
}

}  // namespace varnix::hub
