/*
 * Wraps zlib's deflate and inflate in gzip framing (window bits 15 plus 16). Gzip::feed grows the
 * output string by at least 64 KiB per round until deflate has taken all of its input.
 * Gunzip::feed decodes through a fixed 64 KiB stack buffer and hands each filled part to a sink,
 * resetting the decoder between concatenated members. The string-appending feed is a sink with a
 * size cap, and finish is called after the last feed to catch a stream that stopped early.
 */
#include "common/gzip.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace varnix {

std::string gzipBytes(std::string_view data, int level) {
  Gzip z(level);
  std::string out;
  // An encoder that fails to start or to deflate gives the input back unchanged, so the caller
  // still has bytes to send.
  if (!z.feed(data, true, out)) return std::string(data);
  return out;
}

Gzip::Gzip(int level) { ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }

Gzip::~Gzip() {
  if (ok_) deflateEnd(&z_);
}

Result<void> Gzip::feed(std::string_view in, bool last, std::string& out) {
  if (!ok_) return failf("gzip: cannot start encoder");
  if (in.size() > UINT32_MAX) return failf("gzip: {} bytes at once", in.size());
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    // Room for what this piece may make, and more when it made more.
    std::size_t at = out.size(), room = std::max<std::size_t>(deflateBound(&z_, z_.avail_in), 64 << 10);
    out.resize(at + room);
    z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z_.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
    out.resize(at + room - z_.avail_out);
    if (rc == Z_STREAM_END) return {};
    // Z_BUF_ERROR is not fatal here: it only reports that this round could make no progress.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failf("gzip: deflate failed ({})", rc);
    // Without last, stop once all input is taken and the buffer was not filled; a filled buffer
    // may mean deflate still holds output.
    if (z_.avail_in == 0 && !last && z_.avail_out > 0) return {};
  }
}

Gunzip::Gunzip() { ok_ = inflateInit2(&z_, 15 + 16) == Z_OK; }

Gunzip::~Gunzip() {
  if (ok_) inflateEnd(&z_);
}

Result<void> Gunzip::feed(std::string_view in, const Sink& out) {
  if (!ok_) return failf("gzip: cannot start decoder");
  if (!in.empty()) started_ = true;
  auto invalid = [](std::string m) { return fail(Error(std::move(m), ErrorKind::Invalid)); };
  char buf[65536];
  // Loop until the input is used up and the decoder holds no more output.
  for (bool more = true; more;) {
    if (!inMember_) {
      // Between members, running out of input is a clean stopping point that finish accepts.
      if (in.empty()) break;
      // Another member follows; start it afresh.
      if (inflateReset(&z_) != Z_OK) return failf("gzip: cannot restart decoder");
      inMember_ = true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // Input too large for uInt goes in over several rounds, since more stays set while bytes
    // remain.
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    std::size_t consumed = static_cast<std::size_t>(reinterpret_cast<const char*>(z_.next_in) - in.data());
    in.remove_prefix(consumed);
    std::size_t produced = sizeof buf - z_.avail_out;
    if (produced > 0)
      if (auto r = out(std::string_view(buf, produced)); !r) return r;
    // A full buffer means inflate may still hold output, so another round runs even with no input
    // left.
    more = !in.empty() || produced == sizeof buf;
    if (rc == Z_STREAM_END) {
      inMember_ = false;
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      // zlib's message for a failed header check becomes a plain invalid-header error.
      if (z_.msg != nullptr && std::strcmp(z_.msg, "incorrect header check") == 0) return invalid("gzip: invalid header");
      return invalid(fmt::format("gzip: {}", z_.msg != nullptr ? z_.msg : "invalid data"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return invalid(fmt::format("gzip: decoder failed ({})", rc));
    // No progress with no input left means the member continues in the next feed.
    if (consumed == 0 && produced == 0) {
      if (in.empty()) break;
      return invalid("gzip: decoder made no progress");
    }
  }
  return {};
}

Result<void> Gunzip::feed(std::string_view in, std::string& out, std::size_t limit, bool& tooLarge) {
  return feed(in, [&](std::string_view piece) -> Result<void> {
    // Checked before reserving, so out never grows past limit; the error stops feed and is
    // returned by it.
    if (out.size() + piece.size() > limit) {
      tooLarge = true;
      return failf("gzip: output exceeds {} bytes", limit);
    }
    reserveWithin(out, piece.size(), limit);
    out.append(piece);
    return {};
  });
}

Result<void> Gunzip::finish() const {
  // started_ is set only by non-empty input, so a stream that fed nothing, or stopped inside a
  // member, fails as unexpected EOF.
  if (!started_ || inMember_) return fail(Error("gzip: unexpected EOF", ErrorKind::Invalid));
  return {};
}

}  // namespace varnix
