#include "ignore/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnix::ignore {
namespace {

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> readIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(sysError("open", path, errno));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("read", path, errno);
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace

Result<Matcher> LoadIgnoreWith(const std::filesystem::path& root, const std::vector<std::string>& extraPatterns) {
  auto content = readIfExists((root / IgnoreFileName).string());
  if (!content) return fail(std::move(content.error()));
  std::vector<std::string> lines;
  if (*content) {
    std::string_view rest = **content;
    for (;;) {
      size_t nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  lines.insert(lines.end(), extraPatterns.begin(), extraPatterns.end());
  return Compile(lines);
}

}  // namespace varnix::ignore
