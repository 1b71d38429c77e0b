#include <algorithm>
#include <string>
#include <vector>

#include "cli/command_env.hpp"
#include "cli/handlers.hpp"
#include "common/json.hpp"
#include "config/config.hpp"

namespace varnix::cli {

Result<void> runUnmount(Invocation& inv) {
  const std::string& share = inv.args[0];
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  auto d = config::LoadDaemon(*dir);
  if (!d) return fail(d.error());

  std::vector<config::Mount> removed, kept;
  for (auto& m : d->Mounts) (m.Share == share ? removed : kept).push_back(m);
  if (removed.empty()) return failf("no mount for share {}", quote(share));
  // A sync of a removed mount that is under way ends first, so that its
  // base is not written back after the key is gone. Taken in key order,
  // so that two commands never wait for each other.
  std::sort(removed.begin(), removed.end(), [](const config::Mount& a, const config::Mount& b) {
    return config::mountKey(a.Share, a.Subpath, a.Local) < config::mountKey(b.Share, b.Subpath, b.Local);
  });
  std::vector<FileLock> held;
  for (const auto& m : removed) {
    auto l = lockMount(*dir, m, inv.err, isTTY(inv.errFd));
    if (!l) return fail(l.error());
    held.push_back(std::move(*l));
  }
  d->Mounts = std::move(kept);
  if (auto r = config::SaveDaemon(*dir, *d); !r) return fail(r.error());

  auto r = config::UpdateState(*dir, [&](config::StateMap& s) {
    for (const auto& m : removed) s.erase(config::mountKey(m.Share, m.Subpath, m.Local));
  });
  if (!r) return fail(r.error());
  inv.out << "⏏️  unmounted " << quote(share) << " (" << removed.size() << " mount(s)); files left on disk\n";
  return {};
}

}  // namespace varnix::cli
