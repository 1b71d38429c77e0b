// BLAKE3 of an input that is in memory whole, as the chunker hashes chunks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnix::chunk::detail {

// Writes the 32-byte BLAKE3 hash of data[0, n) to out: the same bytes as the
// library's incremental hasher gives for them.
void hashWhole(const void* data, size_t n, uint8_t out[32]);

}  // namespace varnix::chunk::detail
