#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <filesystem>

#include "cli/handlers.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "ignore/ignore.hpp"

namespace varnix::cli {
namespace {

constexpr const char* kIgnoreFile = ".varnixignore";

// Writes all of data, retrying short and interrupted writes.
bool writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether dir is the root of a configured mount: only there does a sync read
// the ignore file.
bool mountRoot(const std::filesystem::path& dir) {
  auto cfgDir = config::Dir();
  if (!cfgDir) return false;
  auto d = config::LoadDaemon(*cfgDir);
  if (!d) return false;
  std::error_code ec;
  for (const auto& m : d->Mounts)
    if (std::filesystem::equivalent(dir, m.Local, ec)) return true;
  return false;
}

}  // namespace

Result<void> runIgnore(Invocation& inv) {
  const std::string& pattern = inv.args[0];
  if (auto m = ignore::Compile({pattern}); !m)
    return fail(wrapf(m.error(), "invalid ignore pattern {}", quote(pattern)));

  int fd = ::open(kIgnoreFile, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(sysError("open", kIgnoreFile, errno));

  // A last line without its newline must not run into the new pattern.
  std::string line;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.push_back('\n');
  }
  line += pattern;
  line.push_back('\n');
  if (!writeAll(fd, line)) {
    int err = errno;
    ::close(fd);
    return fail(sysError("write", kIgnoreFile, err));
  }
  inv.out << "🙈 added " << quote(pattern) << " to ./.varnixignore (applies on next sync)\n";
  ::close(fd);
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (!ec && !mountRoot(here))
    inv.err << "warning: " << here.string()
            << " is not the root of any mount; syncs read .varnixignore only at a mount's root\n";
  return {};
}

}  // namespace varnix::cli
