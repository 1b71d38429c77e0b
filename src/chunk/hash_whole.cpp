#include "chunk/hash_whole.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "chunk/chunk.hpp"

extern "C" {
#include "blake3_impl.h"
}

namespace varnix::chunk::detail {
namespace {

// BLAKE3 splits its input into 1 KiB leaves (its "chunks", a different
// thing from ours) of 64-byte blocks each. Inputs of up to this many leaves
// take the path below; larger ones go to the library's hasher, which is as
// fast on them.
constexpr size_t kMaxLeaves = MaxSize / BLAKE3_CHUNK_LEN;
constexpr size_t kBlocksPerLeaf = BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN;

void libraryHash(const void* data, size_t n, uint8_t out[32]) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, n);
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
}

}  // namespace

// The library hashes an input as subtrees of power-of-two sizes, each in one
// SIMD call, so the last few leaves of a chunk some 16 KiB long go through
// narrow or one-at-a-time code: about a tenth of the hashing time of typical
// chunks. Here all full leaves are hashed in one call, the remainder padded
// with dummy lanes to the next SIMD width, as a wide pass costs little more
// than a narrow one. Above the leaves, pairing neighbours level by level
// (an odd one out moves up as it is) builds the same left-filled tree as the
// library's power-of-two split.
void hashWhole(const void* data, size_t n, uint8_t out[32]) {
  if (n <= BLAKE3_CHUNK_LEN || n > kMaxLeaves * BLAKE3_CHUNK_LEN) return libraryHash(data, n, out);
  const auto* p = static_cast<const uint8_t*>(data);
  const size_t leaves = (n + BLAKE3_CHUNK_LEN - 1) / BLAKE3_CHUNK_LEN;
  const size_t full = n / BLAKE3_CHUNK_LEN;  // a short last leaf is hashed on its own
  const size_t width = blake3_simd_degree();

  alignas(32) uint8_t cvs[kMaxLeaves * BLAKE3_OUT_LEN];
  const uint8_t* in[kMaxLeaves + MAX_SIMD_DEGREE];
  for (size_t i = 0; i < full; ++i) in[i] = p + i * BLAKE3_CHUNK_LEN;
  const size_t wide = full - full % width;
  if (wide > 0) blake3_hash_many(in, wide, kBlocksPerLeaf, IV, 0, true, 0, CHUNK_START, CHUNK_END, cvs);
  if (const size_t rest = full - wide; rest > 0) {
    // One or two lanes run as fast alone; more are padded to a power of two.
    const size_t lanes = rest <= 2 ? rest : std::min(std::bit_ceil(rest), width);
    for (size_t i = full; i < wide + lanes; ++i) in[i] = p;  // dummy lanes, their results dropped
    alignas(32) uint8_t padded[MAX_SIMD_DEGREE * BLAKE3_OUT_LEN];
    blake3_hash_many(in + wide, lanes, kBlocksPerLeaf, IV, wide, true, 0, CHUNK_START, CHUNK_END, padded);
    std::memcpy(cvs + wide * BLAKE3_OUT_LEN, padded, rest * BLAKE3_OUT_LEN);
  }

  // A short last leaf, one block after the other.
  uint32_t cv[8];
  if (const size_t lastLen = n - full * BLAKE3_CHUNK_LEN; lastLen > 0) {
    const uint8_t* last = p + full * BLAKE3_CHUNK_LEN;
    const size_t blocks = (lastLen + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
    std::memcpy(cv, IV, sizeof cv);
    for (size_t k = 0; k < blocks; ++k) {
      const size_t len = std::min<size_t>(BLAKE3_BLOCK_LEN, lastLen - k * BLAKE3_BLOCK_LEN);
      const uint8_t* block = last + k * BLAKE3_BLOCK_LEN;
      uint8_t tail[BLAKE3_BLOCK_LEN];
      if (len < BLAKE3_BLOCK_LEN) {  // a short final block is hashed zero-filled
        std::memset(tail, 0, sizeof tail);
        block = static_cast<const uint8_t*>(std::memcpy(tail, block, len));
      }
      const uint8_t flags = (k == 0 ? CHUNK_START : 0) | (k + 1 == blocks ? CHUNK_END : 0);
      blake3_compress_in_place(cv, block, static_cast<uint8_t>(len), full, flags);
    }
    store_cv_words(cvs + full * BLAKE3_OUT_LEN, cv);
  }

  // Parents level by level, up to the two children of the root.
  for (size_t count = leaves; count > 2;) {
    const size_t pairs = count / 2;
    const uint8_t* children[kMaxLeaves / 2];
    for (size_t i = 0; i < pairs; ++i) children[i] = cvs + 2 * i * BLAKE3_OUT_LEN;
    alignas(32) uint8_t parents[kMaxLeaves / 2 * BLAKE3_OUT_LEN];
    blake3_hash_many(children, pairs, 1, IV, 0, false, PARENT, 0, 0, parents);
    if (count % 2 == 1)
      std::memcpy(parents + pairs * BLAKE3_OUT_LEN, cvs + (count - 1) * BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
    count = pairs + count % 2;
    std::memcpy(cvs, parents, count * BLAKE3_OUT_LEN);
  }
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, cvs, BLAKE3_BLOCK_LEN, 0, PARENT | ROOT);
  store_cv_words(out, cv);
}

}  // namespace varnix::chunk::detail
