/*
 * restore and deploy both find the share's mount and resolve the snapshot. They take the mount
 * lock and load the mount's matcher and the secret guard, then run the syncer and record the
 * resulting snapshot as the mount's base in state. deploy also marks the mount pinned and saves
 * the daemon configuration before updating state.
 */
#include <string>

#include "cli/command_env.hpp"
#include "cli/handlers.hpp"
#include "cli/snapshot_ref.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "secret/secret.hpp"
#include "syncer/syncer.hpp"

namespace varnix::cli {

Result<void> runRestore(Invocation& inv) {
  auto env = openJoined();
  if (!env) return fail(env.error());
  const std::string& share = inv.args[0];
  // The path argument is optional. When it is left out, the path is empty and the whole share is
  // restored.
  std::string path = inv.args.size() > 2 ? inv.args[2] : std::string();
  auto found = config::findMount(env->daemon, share);
  if (!found) return failf("no mount for share {} — mount it first", quote(share));
  config::Mount m = *found;
  auto snapshot = resolveSnapshot(*env->client, share, inv.args[1]);
  if (!snapshot) return fail(snapshot.error());

  // held keeps the mount locked until the function returns, so the sync and the state update below
  // both happen under the lock.
  auto held = lockMount(env->dir, m, inv.err, isTTY(inv.errFd));
  if (!held) return fail(held.error());
  auto matcher = mountMatcher(env->dir, m);
  if (!matcher) return fail(matcher.error());
  auto guard = secret::loadGuard(env->dir);
  if (!guard) return fail(guard.error());

  auto res = syncer::Restore({.client = *env->client,
                              .root = m.Local,
                              .share = share,
                              .subpath = m.Subpath,
                              .matcher = &*matcher,
                              .guard = &*guard,
                              .host = hostName()},
                             *snapshot, path, {.stamp = nowStamp()});
  if (!res) return fail(res.error());
  // what is the share alone, or share/path such as "docs/a.txt".
  std::string what = path.empty() ? share : share + "/" + path;
  // A refused final push leaves the restored files on disk but no new head:
  // the base must stay where it was so the next sync merges correctly.
  if (res->Conflict)
    return failf(
        "restore of {} was applied locally but the share's head moved on the hub (now {}) — run it again",
        what, shortID(res->Head));

  // The base is keyed by share, subpath and local directory, so two mounts of one share keep
  // separate bases.
  auto saved = config::UpdateState(
      env->dir, [&](config::StateMap& s) { s[config::mountKey(m.Share, m.Subpath, m.Local)] = res->Snapshot; });
  if (!saved) return fail(saved.error());
  inv.out << "↩️  restored " << what << " -> snapshot " << shortID(res->Snapshot) << "\n";
  return {};
}

Result<void> runDeploy(Invocation& inv) {
  auto env = openJoined();
  if (!env) return fail(env.error());
  const std::string& share = inv.args[0];
  // Uses findDeployMount rather than findMount, and its error message suggests mounting read-only.
  auto found = findDeployMount(env->daemon, share);
  if (!found)
    return failf("no mount for share {} — mount it first: varnix mount {} <dir> --ro", quote(share), share);
  config::Mount m = *found;
  auto snapshot = resolveSnapshot(*env->client, share, inv.args[1]);
  if (!snapshot) return fail(snapshot.error());

  auto held = lockMount(env->dir, m, inv.err, isTTY(inv.errFd));
  if (!held) return fail(held.error());
  auto matcher = mountMatcher(env->dir, m);
  if (!matcher) return fail(matcher.error());
  auto guard = secret::loadGuard(env->dir);
  if (!guard) return fail(guard.error());

  auto res = syncer::Deploy(
      {.client = *env->client, .root = m.Local, .subpath = m.Subpath, .matcher = &*matcher, .guard = &*guard},
      *snapshot);
  if (!res) return fail(res.error());

  // The configuration is saved before state. If the state update then fails, the mount stays
  // pinned with its old base.
  m.Pinned = true;
  env->daemon.Mounts = config::upsertMount(env->daemon.Mounts, m);
  if (auto r = config::SaveDaemon(env->dir, env->daemon); !r) return fail(r.error());

  auto saved = config::UpdateState(
      env->dir, [&](config::StateMap& s) { s[config::mountKey(m.Share, m.Subpath, m.Local)] = res->Snapshot; });
  if (!saved) return fail(saved.error());

  inv.out << "🚀 deployed " << share << " -> snapshot " << shortID(res->Snapshot) << " (" << res->Written
          << " files) at " << m.Local << " [pinned]\n";
  // The warning is printed only for read-write mounts, because a pinned read-write mount keeps its
  // local edits apart from the share.
  if (!m.ReadOnly)
    inv.out << "⚠️  this is a read-write mount; local edits here are now isolated until you re-mount\n";
  return {};
}

}  // namespace varnix::cli
