#include "hub/content.hpp"

#include "chunk/chunk.hpp"
#include "manifest/manifest.hpp"

namespace varnix::hub {

std::string blobHash(std::string_view data) { return chunk::Hash(data); }

Result<std::vector<chunk::Digest>> manifestChunks(std::string_view encoded, bool checkPaths) {
  std::vector<chunk::Digest> out;
  // The written form is read without building its entries (a push reads a
  // share's whole manifest); what it names, it names at most once per
  // quoted hash and separator.
  out.reserve(encoded.size() / (chunk::HashHexLen + 3));
  std::vector<std::string_view> paths;
  bool written = manifest::VisitCanonical(encoded, [&](const manifest::EntryView& e) {
    if (checkPaths) paths.push_back(e.Path);
    out.insert(out.end(), e.Chunks.begin(), e.Chunks.end());
  });
  if (written) {
    if (checkPaths)
      if (auto r = manifest::CheckPaths(std::move(paths)); !r) return fail(r.error());
    return out;
  }
  auto m = manifest::UnmarshalAnyForm(encoded);
  if (!m) return fail(m.error());
  if (checkPaths)
    if (auto r = manifest::CheckPaths(m->Entries); !r) return fail(r.error());
  out.clear();
  for (auto& e : m->Entries) out.insert(out.end(), e.Chunks.begin(), e.Chunks.end());
  return out;
}

}  // namespace varnix::hub
