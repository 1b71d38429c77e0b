// Content-defined chunking (FastCDC with normalised chunking) and the BLAKE3
// blob hash that names every stored object.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blake3.h"
#include "common/error.hpp"
#include "common/fsys.hpp"

namespace varnix::chunk {

// Fixed chunk format: every client must use these values, since chunk lists
// of different devices are compared entry by entry.
inline constexpr size_t MinSize = 4096;
inline constexpr size_t NormalSize = 16384;
inline constexpr size_t MaxSize = 65536;
inline constexpr uint64_t MaskSmall = 0xFFFF;  // below the normal size: cuts are rare
inline constexpr uint64_t MaskLarge = 0x0FFF;  // from the normal size on: cuts are likely

// Read buffer of SplitReader, one per thread. Not part of the format: any
// size of at least MaxSize gives the same chunks. Several windows make the
// move of the unprocessed rest (under MaxSize) to the front rare; eight
// measured no faster than four and would only cost memory per thread.
inline constexpr size_t BufferSize = 4 * MaxSize;

// Length of a blob hash in hexadecimal digits.
inline constexpr size_t HashHexLen = 64;

// One cut piece of a stream. The bytes themselves are not kept.
struct Chunk {
  std::string Hash;    // blob hash of the chunk's bytes
  int64_t Offset = 0;  // position of the first byte in the stream
  int64_t Size = 0;    // length in bytes

  bool operator==(const Chunk&) const = default;
};

// Blob hash: BLAKE3, 32-byte output, 64 lower-case hex digits.
std::string Hash(std::string_view data);
std::string Hash(std::span<const std::byte> data);

// Incremental form of Hash for data that arrives in pieces (blob uploads and
// downloads). Cheap to create; not thread-safe.
class Hasher {
 public:
  Hasher();
  void update(std::string_view data);
  void update(const void* data, size_t n);
  // The hash of everything written so far; the hasher stays usable.
  std::string hex() const;
  // Starts over as if newly created.
  void reset();

 private:
  blake3_hasher h_;
};

// Writes the 64 hex digits of a 32-byte digest into out[0..63].
void hexDigest(const uint8_t digest[32], char* out);

// A blob hash as its 32 raw bytes: half the memory of the hex form, for
// code that holds the hashes of a whole mount at once.
using Digest = std::array<uint8_t, 32>;
// The byte order of two digests (what std::array's < gives), compared a
// word at a time: sorting a large set of them is otherwise bound by memcmp.
inline bool digestLess(const Digest& a, const Digest& b) {
  for (size_t i = 0; i < a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x == y) continue;
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(x) < __builtin_bswap64(y);
    return x < y;
  }
  return false;
}
// The blob hash of data as raw bytes.
Digest HashDigest(std::string_view data);
// For hash tables keyed by digest: a digest's bytes are uniform already.
struct DigestHash {
  size_t operator()(const Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};
// Parses the 64 lower-case hex digits of a blob hash; false for anything else.
bool parseDigest(std::string_view hex, Digest& out);
// The 64 hex digits of d.
std::string hexOf(const Digest& d);
// Hash's digest as its raw bytes.
Digest HashDigest(std::string_view data);

// A byte stream: fills up to buf.size() bytes and returns how many it wrote;
// 0 means the end of the stream. A failed read returns the error.
using Reader = std::function<Result<size_t>(std::span<char> buf)>;

// A Reader over an open file descriptor (read(2), retried on EINTR). `name`
// appears in read errors ("read <name>: ..."); reads go through fs. The
// descriptor stays owned by the caller.
Reader FileReader(int fd, std::string name = {}, const fsys::Ops& fs = fsys::posix());

// Reads the stream to its end and returns its chunks in stream order, or the
// first read error and no chunks. Each chunk is hashed right after its cut
// is found. Threads may chunk streams at the same time; each reads through
// its own fixed buffer.
Result<std::vector<Chunk>> SplitReader(const Reader& r);

// As SplitReader, but hands each chunk to `emit` as soon as it is hashed
// instead of collecting them, so callers that keep only part of each record
// need not hold the whole list twice. On a read error the chunks already
// emitted must be discarded by the caller.
Result<void> SplitReaderEach(const Reader& r, const std::function<void(Chunk&&)>& emit);

// The chunks of a byte buffer; an empty buffer gives an empty list at once.
Result<std::vector<Chunk>> Split(std::string_view data);

// Length of the chunk that starts at b[0] when n unprocessed bytes follow
// (the caller guarantees n >= min(MaxSize, bytes left in the stream)).
size_t cutPoint(const uint8_t* b, size_t n);

}  // namespace varnix::chunk
