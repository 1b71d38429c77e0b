#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>

#include "cli/command_env.hpp"
#include "cli/handlers.hpp"
#include "cli/mount_checks.hpp"
#include "cli/progress.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "secret/secret.hpp"
#include "syncer/syncer.hpp"

namespace varnix::cli {
namespace {

// path made absolute against the working directory, then cleaned.
Result<std::string> absPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(sysError("getwd", "", errno));
  return joinPath(buf, path);
}

}  // namespace

Result<void> runMount(Invocation& inv) {
  const std::string& arg = inv.args[0];
  auto [share, subpath] = splitShare(arg);
  auto local = absPath(inv.args[1]);
  if (!local) return fail(local.error());
  const std::string& localDir = *local;

  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  auto d = config::LoadDaemon(*dir);
  if (!d) return fail(d.error());
  if (auto r = config::requireJoined(*d); !r) return fail(r.error());

  if (auto r = mkdirAll(localDir, 0755); !r) return fail(r.error());

  bool ro = inv.flagBool("ro");
  std::vector<std::string> excludes = inv.flagStrings("exclude");
  config::Mount m;
  m.Share = share;
  m.Subpath = subpath;
  m.Local = localDir;
  m.Hub = d->Hub;
  m.ReadOnly = ro;
  m.Pinned = false;
  m.Exclude = excludes;
  // Taken before the record reaches daemon.toml: a running daemon starts
  // syncing the new mount only once this command's sync is done.
  auto held = lockMount(*dir, m, inv.err, isTTY(inv.errFd));
  if (!held) return fail(held.error());
  if (auto mounts = config::upsertMount(d->Mounts, m); mounts != d->Mounts) {
    d->Mounts = std::move(mounts);
    if (auto r = config::SaveDaemon(*dir, *d); !r) return fail(r.error());
  }

  auto client = CommandClient(*d);
  auto matcher = mountMatcher(*dir, m);
  if (!matcher) return fail(matcher.error());
  warnGitSynced(inv, localDir, *matcher);
  auto guard = secret::loadGuard(*dir);
  if (!guard) return fail(guard.error());
  std::string host = hostName();

  auto st = config::LoadState(*dir);
  if (!st) return fail(st.error());
  std::string key = config::mountKey(m.Share, m.Subpath, m.Local);
  std::string base;
  if (auto it = st->find(key); it != st->end()) base = it->second;

  // The mount's caches as the daemon or the last mount left them: a mount
  // run again reads only the files that changed since, asks the hub only
  // for what changed since its base, and learns that nothing changed
  // without a manifest.
  syncer::MountMemory memory = syncer::MountMemory::Load(
      [&](std::string_view kind) { return config::mountFile(*dir, kind, key); }, base, fsys::posix());
  syncer::PullResult pr;
  std::string newBase;
  ProgressLine line(inv.err, isTTY(inv.errFd));
  const syncer::MountSpec spec{.client = *client,
                               .root = localDir,
                               .share = share,
                               .subpath = subpath,
                               .matcher = &*matcher,
                               .guard = &*guard,
                               .host = host};
  const syncer::Options opt{
      .stamp = nowStamp(), .progress = line.fn(), .carry = {.Stat = &memory.stat, .Last = &memory.last, .Manifests = &memory.manifests}};
  if (ro) {
    auto r = syncer::Pull(spec, base, opt);
    line.clear();
    if (!r) return fail(r.error());
    pr = std::move(*r);
    newBase = pr.Snapshot;
  } else {
    auto r = syncer::Sync(spec, base, opt);
    line.clear();
    if (!r) return fail(r.error());
    pr = std::move(r->Pull);
    newBase = r->Base;
  }

  if (auto r = config::UpdateState(*dir, [&](config::StateMap& s) { s[key] = newBase; }); !r) return fail(r.error());
  // Only caches: one that cannot be kept costs the next run some work, not
  // this mount.
  memory.Save(newBase);

  inv.out << "🔗 mounted " << quote(arg) << " -> " << localDir << " [" << (ro ? "ro" : "rw") << "]\n"
          << "📥 " << pr.Written.size() << " files, " << pr.Conflicts.size() << " conflicts\n"
          << "▶️  run 'varnix start' to keep it live-synced\n";
  return {};
}

}  // namespace varnix::cli
