/*
 * Walks a mount's tree to collect conflict copies, recursing into each subdirectory with its
 * relative path extended by one name.
 */
#include "cli/conflicts.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace varnix::cli {

void findConflicts(const std::string& share, const std::string& dir, const std::string& rel,
                   std::vector<Conflict>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // All names are read and the stream is closed before recursing, so no directory stays open
  // across levels; sorting gives the byte order the header promises.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string abs = dir + "/" + n;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is not entered and is matched by its
    // name like a file.
    if (::lstat(abs.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      findConflicts(share, abs, r, out);
    } else if (n.find(".conflict-") != std::string::npos) {
      out.push_back({share, r, abs});
    }
  }
}

}  // namespace varnix::cli
