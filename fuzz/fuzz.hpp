// Helpers shared by the fuzz targets. Each target checks a property of the
// code it drives, not only that it does not crash, and stops the run at the
// first input that breaks it, so that libFuzzer keeps that input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace varnix::fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  __builtin_trap();
}

#define FUZZ_CHECK(cond)                                         \
  do {                                                           \
    if (!(cond)) ::varnix::fuzz::broken(#cond, __FILE__, __LINE__); \
  } while (0)

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reads the input front to back; past the end every read gives zeros.
struct Reader {
  std::string_view rest;

  std::uint8_t byte() {
    if (rest.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
};

// A small deterministic generator, so that one input always gives the same cuts.
struct Rng {
  std::uint64_t s;
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// text cut into pieces of 1 to maxPiece bytes (0 pieces for empty text).
inline std::vector<std::string_view> pieces(std::string_view text, std::uint64_t seed, std::size_t maxPiece) {
  if (maxPiece == 0) maxPiece = 1;
  Rng rng(seed);
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t n = 1 + rng.next() % maxPiece;
    if (n > text.size()) n = text.size();
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// Whether text is JSON in which no object names a member twice. Decoders
// may rightly differ on such documents (which of the two values counts), so
// decoders are compared only on the others.
bool uniqueKeys(std::string_view json);

// A directory of this process for targets that read files, removed at exit.
const std::string& scratchDir();

// Replaces path's content with data.
void writeFile(const std::string& path, std::string_view data);

}  // namespace varnix::fuzz
