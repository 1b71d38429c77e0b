// A buffered line reader for interactive dialogue. One reader serves a whole
// dialogue so that lines typed ahead of a prompt stay buffered for the next
// question instead of being lost.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace varnix::cli {

class LineReader {
 public:
  // Reads up to n bytes into p; returns the count, 0 at the end of the input
  // and a negative value on a read error.
  using Source = std::function<long(char* p, std::size_t n)>;

  static constexpr std::size_t kBufferSize = 4096;
  // A longer line is consumed whole but only this much of it is kept.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  explicit LineReader(Source src, std::size_t bufferSize = kBufferSize);

  // Reads from a file descriptor, retrying interrupted reads.
  static LineReader fromFd(int fd);
  // Reads from fd when it is an open descriptor, else from in.
  static LineReader from(std::istream& in, int fd);

  // One line up to and including its newline. At the end of the input or on
  // a read error it gives whatever was read before, normally "".
  std::string readLine();

 private:
  bool fill();

  Source src_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
};

// s without leading and trailing white space (Unicode's, such as a no-break space).
std::string trimSpace(const std::string& s);

}  // namespace varnix::cli
