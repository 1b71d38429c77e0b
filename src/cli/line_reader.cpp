/*
 * Reads lines through a pluggable byte source into a buffer that persists between calls, so bytes
 * read past one newline wait for the next readLine. fill refills only when the buffer is used up.
 * It latches done_ after the first end of input or error, and from then on readLine returns only
 * what is still buffered. trimSpace stands apart from the reader: it strips Unicode white space by
 * decoding UTF-8.
 */
#include "cli/line_reader.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "common/json.hpp"

namespace varnix::cli {

LineReader::LineReader(Source src, std::size_t bufferSize)
    : src_(std::move(src)), buf_(bufferSize < kBufferSize ? kBufferSize : bufferSize) {}

LineReader LineReader::fromFd(int fd) {
  return LineReader([fd](char* p, std::size_t n) -> long {
    for (;;) {
      ssize_t r = ::read(fd, p, n);
      // Only EINTR is retried; any other error returns a negative value, which ends the reader.
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  });
}

LineReader LineReader::from(std::istream& in, int fd) {
  if (fd >= 0) return fromFd(fd);
  return LineReader([&in](char* p, std::size_t n) -> long {
    // Streams without a descriptor serve tests; a byte at a time keeps what
    // follows the line in the stream.
    if (n == 0 || !in.get(*p)) return 0;
    return 1;
  });
}

bool LineReader::fill() {
  if (done_) return false;
  long n = src_(buf_.data(), buf_.size());
  if (n <= 0) {
    done_ = true;
    return false;
  }
  pos_ = 0;
  end_ = static_cast<std::size_t>(n);
  return true;
}

std::string LineReader::readLine() {
  std::string line;
  for (;;) {
    if (pos_ == end_ && !fill()) return line;
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    // take counts through the newline, so the newline stays in the line; without one, the rest of
    // the buffer is taken and the loop reads on.
    std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : end_ - pos_;
    // pos_ still advances past bytes beyond kMaxLine, so an overlong line is consumed but cut: a
    // 70000-byte line keeps 65536 bytes.
    if (line.size() < kMaxLine) line.append(start, std::min(take, kMaxLine - line.size()));
    pos_ += take;
    if (nl) return line;
  }
}

namespace {

// Unicode white space: the ASCII ones, NEL, no-break and the other wide
// spaces, and the line and paragraph separators.
bool isSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string trimSpace(const std::string& s) {
  std::size_t b = s.size(), e = 0;
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    std::size_t n = utf8Len(s, i, &cp);
    // When utf8Len gives 0, the byte counts as one non-space character, so bad bytes at either end
    // are kept rather than trimmed.
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    if (!isSpace(cp)) {
      b = std::min(b, i);
      e = i + n;
    }
    i += n;
  }
  // b starts at the size and e at 0, so an empty string or one made only of spaces gives an empty
  // result.
  return b < e ? s.substr(b, e - b) : std::string();
}

}  // namespace varnix::cli
