/*
 * Gathers warnings about the configured mounts. It reports a daemon that is not running, conflict
 * copies, entries the sync skips because they are not regular files, and .git entries that would
 * be synced live. Each mount's matcher comes from ignore::LoadMountIgnores with config.toml's
 * ignore_defaults applied. walkNeverSynced opens each level relative to its parent's descriptor
 * and does not follow symbolic links. mountWarnings returns its findings in a fixed order: daemon,
 * conflict copies, never synced, then one entry per repository.
 */
#include "cli/mount_checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cli/conflicts.hpp"
#include "ignore/load.hpp"

namespace varnix::cli {
namespace {

// The one-line fix for a repository that would be synced live.
std::string gitFix(const std::string& root) {
  return fmt::format(
      "keep it local: set ignore_defaults = true under [sync] in config.toml, or run in {}: varnix ignore .git", root);
}

// Depth first below the open directory dfd (which it closes), names in byte
// order; rel is dfd's mount-relative path.
void walkNeverSynced(int dfd, const std::string& rel, const ignore::Matcher& matcher, NeverSynced& out) {
  // On success fdopendir takes over dfd, and the closedir at the end closes it; only on failure
  // must dfd be closed here.
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return;
  }
  // The type from readdir is kept so that most entries need no stat call.
  std::vector<std::pair<std::string, unsigned char>> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(std::string(n), e->d_type);
  }
  std::sort(names.begin(), names.end());
  for (auto& [name, type] : names) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    // When d_type is not filled in, fstatat without following links decides; anything that is
    // neither a directory nor a regular file is classed DT_LNK, so sockets and devices are counted
    // like links.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    // Regular files are what gets synced, so they are never counted.
    if (type == DT_REG) continue;
    if (type == DT_DIR) {
      // An ignored directory is skipped whole, so nothing below it is counted.
      if (matcher.Match(path, true)) continue;
      // O_NOFOLLOW keeps the walk from entering a link that replaced the directory; a failed open
      // simply skips the subtree.
      int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walkNeverSynced(sub, path, matcher, out);
      continue;
    }
    if (matcher.Match(path, false)) continue;
    // count rises for every hit, while first records only the earliest path in walk order.
    if (out.count++ == 0) out.first = path;
  }
  ::closedir(d);
}

}  // namespace

bool ignoreDefaultsOn(const std::string& configDir) {
  auto s = config::LoadSettings(configDir);
  // A config.toml that fails to load reads as defaults off.
  return s && s->Sync.IgnoreDefaults;
}

bool syncsGitRepo(const std::string& root, const ignore::Matcher& matcher) {
  struct stat st {};
  // lstat makes a link named .git neither a directory nor a regular file; a regular file counts,
  // as git uses for worktrees.
  if (::lstat((root + "/.git").c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  return !matcher.Match(".git", S_ISDIR(st.st_mode));
}

void warnGitSynced(Invocation& inv, const std::string& root, const ignore::Matcher& matcher) {
  // The warning goes only to a terminal, so scripts that read standard error never see it.
  if (inv.errFd < 0 || ::isatty(inv.errFd) != 1 || !syncsGitRepo(root, matcher)) return;
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  inv.err << "⚠️  " << dir << "/.git will be synced — " << gitFix(dir) << "\n";
  inv.err.flush();
}

NeverSynced findNeverSynced(const std::string& root, const ignore::Matcher& matcher) {
  NeverSynced out;
  // A root that cannot be opened gives a count of zero, not an error.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walkNeverSynced(fd, "", matcher, out);
  return out;
}

std::vector<MountWarning> mountWarnings(const std::string& configDir, const config::Daemon& cfg, bool daemonLive) {
  std::vector<MountWarning> out;
  // Pinned mounts are left out of the count; when every mount is pinned, a stopped daemon gives no
  // warning.
  auto waiting = std::count_if(cfg.Mounts.begin(), cfg.Mounts.end(), [](const auto& m) { return !m.Pinned; });
  if (!daemonLive && waiting > 0)
    out.push_back(
        {"daemon", fmt::format("not running — {} mount(s) are not kept in sync (run: varnix start)", waiting)});

  std::vector<Conflict> copies;
  // Each mount is searched from its local root with rel "", so paths come out relative to that
  // mount, and copies[0] becomes the example.
  for (const auto& m : cfg.Mounts) findConflicts(m.Share, m.Local, "", copies);
  if (!copies.empty())
    out.push_back({"conflict copies", fmt::format("{} in the mounts, such as {}/{} — review them: varnix conflicts",
                                                  copies.size(), copies[0].share, copies[0].path)});

  bool defaults = ignoreDefaultsOn(configDir);
  uint64_t never = 0;
  std::string example;
  std::vector<MountWarning> repos;
  for (const auto& m : cfg.Mounts) {
    // A mount whose rules do not compile fails every sync; its last error says so.
    auto matcher = ignore::LoadMountIgnores(m.Local, m.Exclude, defaults);
    if (!matcher) continue;
    auto n = findNeverSynced(m.Local, *matcher);
    // never is still 0 only until the first mount with hits, so the example comes from that mount.
    if (n.count > 0 && never == 0) example = m.Share + "/" + n.first;
    never += n.count;
    if (syncsGitRepo(m.Local, *matcher))
      repos.push_back(
          {fmt::format("repository {} -> {}", m.Share, m.Local),
           ".git is synced live, and git's own files clash when two devices use it — " + gitFix(m.Local)});
  }
  if (never > 0)
    out.push_back({"never synced",
                   fmt::format("{} symbolic link(s) or special file(s) in the mounts, such as {} — only regular "
                               "files are synced",
                               never, example)});
  for (auto& r : repos) out.push_back(std::move(r));
  return out;
}

}  // namespace varnix::cli
