#include "chunk/chunk.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "chunk/gear.hpp"
#include "chunk/hash_whole.hpp"
#include "common/fsys.hpp"

namespace varnix::chunk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void hexDigest(const uint8_t digest[32], char* out) {
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
}

namespace {

// Value of each lower-case hex digit; 0xFF for every other byte.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

}  // namespace

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of each byte of x (bytes below 0x80) that is at least lo,
// and of each that is at most hi: adding to a byte below 0x80 never
// carries into the next.
constexpr uint64_t atLeast(uint64_t x, uint8_t lo) { return (x + kOnes * (0x80 - lo)) & kHigh; }
constexpr uint64_t atMost(uint64_t x, uint8_t hi) { return ~(x + kOnes * (0x7F - hi)) & kHigh; }

// Eight hex digits (in text order, read as a little-endian word) into four
// bytes; false unless every one is a lower-case hex digit.
bool parseWord(uint64_t x, uint8_t out[4]) {
  const uint64_t low = x & ~kHigh;
  const uint64_t digit = (atLeast(low, '0') & atMost(low, '9')) | (atLeast(low, 'a') & atMost(low, 'f'));
  // Digits keep their value in the low half; letters add 9 to theirs.
  const uint64_t v = (x & (kOnes * 0x0F)) + 9 * ((x >> 6) & kOnes);
  // Each pair of values into one byte, then the four bytes side by side.
  uint64_t u = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFULL;
  u = (u | (u >> 8)) & 0x0000FFFF0000FFFFULL;
  u = (u | (u >> 16)) & 0xFFFFFFFFULL;
  const uint32_t w = static_cast<uint32_t>(u);
  std::memcpy(out, &w, 4);
  return (~x & digit) == kHigh;
}

}  // namespace

bool parseDigest(std::string_view hex, Digest& out) {
  if (hex.size() != 2 * out.size()) return false;
  // Every manifest entry's hashes pass through here, and a push to a large
  // share names hundreds of thousands: eight digits at a time where words
  // are little-endian, else a table lookup per digit.
  if constexpr (std::endian::native == std::endian::little) {
    bool ok = true;
    for (size_t i = 0; i < out.size(); i += 4) {
      uint64_t x;
      std::memcpy(&x, hex.data() + 2 * i, 8);
      ok &= parseWord(x, out.data() + i);
    }
    return ok;
  }
  uint8_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    uint8_t hi = kHexValue[static_cast<unsigned char>(hex[2 * i])];
    uint8_t lo = kHexValue[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0F));
  }
  return (bad & 0xF0) == 0;
}

std::string hexOf(const Digest& d) {
  std::string out(2 * d.size(), '\0');
  hexDigest(d.data(), out.data());
  return out;
}

namespace {

std::string finishHex(const blake3_hasher& h) {
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, digest, sizeof digest);
  std::string out(HashHexLen, '\0');
  hexDigest(digest, out.data());
  return out;
}

std::string hashBytes(const void* data, size_t n) {
  uint8_t digest[BLAKE3_OUT_LEN];
  detail::hashWhole(data, n, digest);
  std::string out(HashHexLen, '\0');
  hexDigest(digest, out.data());
  return out;
}

}  // namespace

std::string Hash(std::string_view data) { return hashBytes(data.data(), data.size()); }
Digest HashDigest(std::string_view data) {
  Digest d;
  detail::hashWhole(data.data(), data.size(), d.data());
  return d;
}
std::string Hash(std::span<const std::byte> data) { return hashBytes(data.data(), data.size()); }

Hasher::Hasher() { blake3_hasher_init(&h_); }
void Hasher::update(std::string_view data) { blake3_hasher_update(&h_, data.data(), data.size()); }
void Hasher::update(const void* data, size_t n) { blake3_hasher_update(&h_, data, n); }
std::string Hasher::hex() const { return finishHex(h_); }
void Hasher::reset() { blake3_hasher_init(&h_); }

Reader FileReader(int fd, std::string name, const fsys::Ops& fs) {
  return [fd, name = std::move(name), fs = &fs](std::span<char> buf) -> Result<size_t> {
    for (;;) {
      ssize_t n = fs->read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(sysError("read", name, errno));
    }
  };
}

namespace {

// Scans [i, e) with the fingerprint; the first position whose fingerprint
// has none of mask's bits set ends the chunk after it. Returns the chunk
// length, or 0 when no position qualifies. Unrolled by hand: the loop is
// bound by instructions per byte, and the per-byte loop bookkeeping would
// otherwise cost a third of them.
template <uint64_t Mask>
inline size_t scan(const uint8_t* b, size_t i, size_t e, uint64_t& fp) {
#define VARNIX_GEAR_STEP(k)                \
  fp = (fp << 1) + gear[b[i + (k)]];       \
  if ((fp & Mask) == 0) return i + (k) + 1;
  for (; i + 8 <= e; i += 8) {
    VARNIX_GEAR_STEP(0)
    VARNIX_GEAR_STEP(1)
    VARNIX_GEAR_STEP(2)
    VARNIX_GEAR_STEP(3)
    VARNIX_GEAR_STEP(4)
    VARNIX_GEAR_STEP(5)
    VARNIX_GEAR_STEP(6)
    VARNIX_GEAR_STEP(7)
  }
#undef VARNIX_GEAR_STEP
  for (; i < e; ++i) {
    fp = (fp << 1) + gear[b[i]];
    if ((fp & Mask) == 0) return i + 1;
  }
  return 0;
}

}  // namespace

size_t cutPoint(const uint8_t* b, size_t n) {
  if (n <= MinSize) return n;
  const size_t limit = std::min(n, MaxSize);
  const size_t normal = std::min(limit, NormalSize);
  // The first MinSize bytes are not fed to the fingerprint.
  uint64_t fp = 0;
  if (size_t c = scan<MaskSmall>(b, MinSize, normal, fp)) return c;
  if (size_t c = scan<MaskLarge>(b, normal, limit, fp)) return c;
  return limit;
}

namespace {

// The read buffer, allocated once per thread and reused: chunking a tree of
// many small files allocates nothing per file, and threads chunk in
// parallel without sharing anything. A call made while the thread's buffer
// is in use (from inside a Reader or an emit callback) gets its own.
class BufferLease {
 public:
  BufferLease() {
    thread_local std::unique_ptr<char[]> buf;
    thread_local bool busy = false;
    if (busy) {
      own_.reset(new char[BufferSize]);
      data_ = own_.get();
      return;
    }
    if (!buf) buf.reset(new char[BufferSize]);
    data_ = buf.get();
    busy_ = &busy;
    busy = true;
  }
  ~BufferLease() {
    if (busy_) *busy_ = false;
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  bool* busy_ = nullptr;
  std::unique_ptr<char[]> own_;
};

// Cuts and hashes bytes b[0, n) while more than a window is at hand (all of
// them once the stream has ended), calling emit for each chunk. Each chunk
// is hashed right after its cut is found, while its bytes are still in
// cache. Returns how many bytes were consumed.
template <class Emit>
size_t cutAndHash(const uint8_t* b, size_t n, bool eof, int64_t& offset, Emit& emit) {
  size_t pos = 0;
  while (pos < n && (eof || n - pos >= MaxSize)) {
    const size_t len = cutPoint(b + pos, n - pos);
    emit(Chunk{hashBytes(b + pos, len), offset, static_cast<int64_t>(len)});
    offset += static_cast<int64_t>(len);
    pos += len;
  }
  return pos;
}

template <class Emit>
Result<void> split(const Reader& r, Emit&& emit) {
  BufferLease lease;
  char* buf = lease.data();
  size_t start = 0, end = 0;  // unprocessed bytes are buf[start, end)
  int64_t offset = 0;
  for (;;) {
    // Each search sees at least MaxSize bytes or all that are left, so cut
    // points depend only on the content, never on how reads deliver it.
    if (start > 0) {
      std::memmove(buf, buf + start, end - start);
      end -= start;
      start = 0;
    }
    bool eof = false;
    while (end < BufferSize) {
      auto n = r(std::span<char>(buf + end, BufferSize - end));
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) {
        eof = true;
        break;
      }
      end += *n;
    }
    start = cutAndHash(reinterpret_cast<const uint8_t*>(buf), end, eof, offset, emit);
    if (eof) return {};
  }
}

}  // namespace

Result<void> SplitReaderEach(const Reader& r, const std::function<void(Chunk&&)>& emit) {
  return split(r, emit);
}

Result<std::vector<Chunk>> SplitReader(const Reader& r) {
  std::vector<Chunk> out;
  auto res = split(r, [&](Chunk&& c) { out.push_back(std::move(c)); });
  if (!res) return fail(std::move(res.error()));
  return out;
}

Result<std::vector<Chunk>> Split(std::string_view data) {
  if (data.empty()) return std::vector<Chunk>{};
  // All bytes are at hand, so every search sees what a streamed one would;
  // no copy through the read buffer is needed.
  std::vector<Chunk> out;
  auto emit = [&](Chunk&& c) { out.push_back(std::move(c)); };
  int64_t offset = 0;
  cutAndHash(reinterpret_cast<const uint8_t*>(data.data()), data.size(), true, offset, emit);
  return out;
}

}  // namespace varnix::chunk
