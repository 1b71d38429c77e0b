// Helpers shared by the translation units of the hub client.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include <zlib.h>

#include "common/error.hpp"

namespace varnix::transport {

// Sleeps for d unless stop fires first; false when it fired.
bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop);

// Makes room in s for extra more bytes without letting its capacity pass
// limit: doubling as usual below it, so a bounded buffer never takes twice
// its bound.
inline void reserveWithin(std::string& s, std::size_t extra, std::size_t limit) {
  std::size_t need = s.size() + extra;
  if (need <= s.capacity()) return;
  s.reserve(std::min(std::max(need, 2 * s.capacity()), std::max(need, limit)));
}

// Streaming gzip decoder that appends what it decodes to out, refusing to
// let out grow past limit. Concatenated gzip members are decoded in turn.
class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Feeds compressed bytes. Fails on malformed input, and with tooLarge set
  // when out would exceed limit.
  Result<void> feed(std::string_view in, std::string& out, std::size_t limit, bool& tooLarge);
  // Checks that the input ended at the end of a member.
  Result<void> finish() const;

 private:
  z_stream z_{};
  bool started_ = false;  // at least one byte fed
  bool inMember_ = true;  // inside a member, not between two
  bool ok_ = false;
};

}  // namespace varnix::transport
