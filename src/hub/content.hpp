// What the hub needs to know about stored content: the blob hash of bytes,
// the chunk hashes a manifest blob names, and sets of them to look up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"

namespace varnix::hub {

std::string blobHash(std::string_view data);

// Every chunk hash the encoded manifest names, in order, duplicates kept.
// Refuses a manifest whose paths are not canonical or not unique
// (manifest::Unmarshal) unless checkPaths is false.
Result<std::vector<chunk::Digest>> manifestChunks(std::string_view encoded, bool checkPaths = true);

// Distinct chunk hashes, each found again by its digest: a push on top of
// a large share looks up hundreds of thousands of them. Open addressing
// over positions keeps the index at a few bytes per hash.
class ChunkSet {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // digests: distinct, fewer than 2^31 (positions are 32-bit).
  explicit ChunkSet(std::vector<chunk::Digest> digests);

  // The position of d in digests(), or npos.
  std::size_t find(const chunk::Digest& d) const;
  const std::vector<chunk::Digest>& digests() const { return digests_; }
  std::size_t size() const { return digests_.size(); }

 private:
  std::vector<chunk::Digest> digests_;
  std::vector<uint32_t> slots_;  // position + 1; 0 marks an empty slot
};

}  // namespace varnix::hub
