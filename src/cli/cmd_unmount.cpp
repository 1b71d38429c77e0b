#include <string>
#include <vector>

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
  d->Mounts = std::move(kept);
  if (auto r = config::SaveDaemon(*dir, *d); !r) return fail(r.error());

  auto st = config::LoadState(*dir);
  if (!st) return fail(st.error());
  for (const auto& m : removed) st->erase(config::mountKey(m.Share, m.Subpath, m.Local));
  if (auto r = config::SaveState(*dir, *st); !r) return fail(r.error());
  inv.out << "⏏️  unmounted " << quote(share) << " (" << removed.size() << " mount(s)); files left on disk\n";
  return {};
}

}  // namespace varnix::cli
