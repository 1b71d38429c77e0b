#include "cli/line_reader.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace varnix::cli {

LineReader::LineReader(Source src, std::size_t bufferSize)
    : src_(std::move(src)), buf_(bufferSize < kBufferSize ? kBufferSize : bufferSize) {}

LineReader LineReader::fromFd(int fd) {
  return LineReader([fd](char* p, std::size_t n) -> long {
    for (;;) {
      ssize_t r = ::read(fd, p, n);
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
    std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : end_ - pos_;
    if (line.size() < kMaxLine) line.append(start, std::min(take, kMaxLine - line.size()));
    pos_ += take;
    if (nl) return line;
  }
}

std::string trimSpace(const std::string& s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace varnix::cli
