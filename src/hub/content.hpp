// What the hub needs to know about stored content: the blob hash of bytes,
// the chunk hashes a manifest blob names, and sets of them to look up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chunk/chunk.hpp"
#include "chunk/digest_table.hpp"
#include "common/error.hpp"

namespace varnix::hub {

std::string blobHash(std::string_view data);

// Every chunk hash the encoded manifest names, in order, duplicates kept.
// Refuses a manifest whose paths are not canonical or not unique
// (manifest::Unmarshal) unless checkPaths is false.
Result<std::vector<chunk::Digest>> manifestChunks(std::string_view encoded, bool checkPaths = true);

// Distinct chunk hashes, each found again by its digest: a push on top of
// a large share looks up hundreds of thousands of them.
using ChunkSet = chunk::DigestTable<chunk::Digest>;

}  // namespace varnix::hub
