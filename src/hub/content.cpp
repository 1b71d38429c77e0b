#include "hub/content.hpp"

#include <cstring>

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

namespace {

// A digest's first bytes: hash output, uniform already.
std::size_t slotOf(const chunk::Digest& d, std::size_t mask) {
  uint64_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return static_cast<std::size_t>(h) & mask;
}

}  // namespace

ChunkSet::ChunkSet(std::vector<chunk::Digest> digests) : digests_(std::move(digests)) {
  std::size_t n = 16;
  while (n < 2 * digests_.size()) n *= 2;
  slots_.assign(n, 0);
  const std::size_t mask = n - 1;
  for (std::size_t pos = 0; pos < digests_.size(); ++pos) {
    std::size_t i = slotOf(digests_[pos], mask);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(pos + 1);
  }
}

std::size_t ChunkSet::find(const chunk::Digest& d) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slotOf(d, mask);; i = (i + 1) & mask) {
    uint32_t pos = slots_[i];
    if (pos == 0) return npos;
    if (digests_[pos - 1] == d) return pos - 1;
  }
}

}  // namespace varnix::hub
