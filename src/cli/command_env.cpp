/*
 * Builds what a command needs before it can work. openJoined reads the configuration directory and
 * daemon.toml, refuses a device that has not joined, and returns a hub client made by
 * CommandClient. findDeployMount, mountMatcher and lockMount each work on one mount record from
 * that configuration. lockMount keys its lock by mountKey of share, subpath and local path, which
 * is the same key the unmount command sorts on and erases from state.
 */
#include "cli/command_env.hpp"

#include <chrono>

#include "ignore/load.hpp"

namespace varnix::cli {

std::unique_ptr<transport::Client> CommandClient(const config::Daemon& d) {
  auto c = transport::Client::New(d.Hub);
  c->SetBearer(d.Bearer);
  return c;
}

Result<CommandEnv> openJoined() {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  auto d = config::LoadDaemon(*dir);
  if (!d) return fail(d.error());
  if (auto r = config::requireJoined(*d); !r) return fail(r.error());
  auto client = CommandClient(*d);
  return CommandEnv{*dir, std::move(*d), std::move(client)};
}

std::optional<config::Mount> findDeployMount(const config::Daemon& d, std::string_view share) {
  const config::Mount* first = nullptr;
  for (const auto& m : d.Mounts) {
    if (m.Share != share) continue;
    // A read-only record is returned at once, even if a writable record came before it; first only
    // remembers the earliest record as the fallback.
    if (m.ReadOnly) return m;
    if (first == nullptr) first = &m;
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

Result<ignore::Matcher> mountMatcher(const std::string& dir, const config::Mount& m) {
  auto settings = config::LoadSettings(dir);
  if (!settings) return fail(settings.error());
  return ignore::LoadMountIgnores(m.Local, m.Exclude, settings->Sync.IgnoreDefaults);
}

Result<FileLock> lockMount(const std::string& dir, const config::Mount& m, std::ostream& err, bool tty) {
  // The waiting message is written only when tty is true, so a command whose standard error is not
  // a terminal waits without saying so.
  return config::LockMount(dir, config::mountKey(m.Share, m.Subpath, m.Local), {}, [&] {
    if (tty) err << "⏳ waiting for the running daemon to finish syncing " << m.Local << "\n" << std::flush;
  });
}

long long nowStamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace varnix::cli
