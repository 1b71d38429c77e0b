// The gear table of the rolling fingerprint. It is part of the chunk format:
// changing any value moves cut points and makes every file compare as changed.
#pragma once

#include <array>
#include <cstdint>

namespace varnix::chunk {

namespace detail {

// SplitMix64 from a fixed seed: well-mixed 64-bit values, generated at
// compile time so the table cannot drift.
constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> t{};
  uint64_t state = 0x7661726e69786364ULL;
  for (auto& v : t) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    v = z ^ (z >> 31);
  }
  return t;
}

constexpr bool allDistinct(const std::array<uint64_t, 256>& t) {
  for (size_t i = 0; i < t.size(); ++i)
    for (size_t j = i + 1; j < t.size(); ++j)
      if (t[i] == t[j]) return false;
  return true;
}

}  // namespace detail

inline constexpr std::array<uint64_t, 256> gear = detail::makeGear();
static_assert(detail::allDistinct(gear));

}  // namespace varnix::chunk
