// gzip, as the client and the hub both speak it on the wire: compression,
// one-shot or streaming, and a streaming decoder for untrusted input.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "common/error.hpp"

namespace varnix {

inline constexpr int kGzipDefaultLevel = Z_DEFAULT_COMPRESSION;
inline constexpr int kGzipFastLevel = 1;

// The gzip form of data (one member) at level; data itself when compression
// fails.
std::string gzipBytes(std::string_view data, int level = kGzipDefaultLevel);

// Streaming gzip encoder: input in pieces, the same bytes as gzipBytes of
// all of it at the same level.
class Gzip {
 public:
  explicit Gzip(int level = kGzipDefaultLevel);
  ~Gzip();
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Compresses in, appending what it makes to out; last ends the member.
  Result<void> feed(std::string_view in, bool last, std::string& out);

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Makes room in s for extra more bytes without letting its capacity pass
// limit: doubling as usual below it, so a bounded buffer never takes twice
// its bound.
inline void reserveWithin(std::string& s, std::size_t extra, std::size_t limit) {
  std::size_t need = s.size() + extra;
  if (need <= s.capacity()) return;
  s.reserve(std::min(std::max(need, 2 * s.capacity()), std::max(need, limit)));
}

// Streaming gzip decoder: input arrives in pieces cut anywhere, and decoded
// bytes leave in pieces of at most 64 KiB, so memory stays bounded whatever
// the input expands to. Concatenated members decode in turn as one stream.
// Malformed input fails with kind Invalid; a decoder that cannot start
// fails without a kind.
class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Receives each decoded piece; its error stops decoding and is returned
  // as it is.
  using Sink = std::function<Result<void>(std::string_view)>;
  Result<void> feed(std::string_view in, const Sink& out);
  // feed appending to out, refusing to let out grow past limit (tooLarge
  // is set then).
  Result<void> feed(std::string_view in, std::string& out, std::size_t limit, bool& tooLarge);
  // Checks that the input ended at the end of a member.
  Result<void> finish() const;

 private:
  z_stream z_{};
  bool started_ = false;  // at least one byte fed
  bool inMember_ = true;  // inside a member, not between two
  bool ok_ = false;
};

}  // namespace varnix
