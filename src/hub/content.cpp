#include "hub/content.hpp"

#include "chunk/chunk.hpp"
#include "manifest/manifest.hpp"

namespace varnix::hub {

std::string blobHash(std::string_view data) { return chunk::Hash(data); }

Result<std::vector<std::string>> manifestChunks(std::string_view encoded, bool checkPaths) {
  auto m = checkPaths ? manifest::Unmarshal(encoded) : manifest::UnmarshalUnchecked(encoded);
  if (!m) return fail(m.error());
  std::vector<std::string> out;
  for (auto& e : m->Entries)
    for (auto& h : e.Chunks) out.push_back(std::move(h));
  return out;
}

}  // namespace varnix::hub
