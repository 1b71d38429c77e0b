#include "cli/command_env.hpp"

#include <unistd.h>

#include <chrono>

namespace varnix::cli {

Result<CommandEnv> openJoined() {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  auto d = config::LoadDaemon(*dir);
  if (!d) return fail(d.error());
  if (auto r = config::requireJoined(*d); !r) return fail(r.error());
  auto client = transport::CommandClient(*d);
  return CommandEnv{*dir, std::move(*d), std::move(client)};
}

std::optional<config::Mount> findDeployMount(const config::Daemon& d, std::string_view share) {
  const config::Mount* first = nullptr;
  for (const auto& m : d.Mounts) {
    if (m.Share != share) continue;
    if (m.ReadOnly) return m;
    if (first == nullptr) first = &m;
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

std::string hostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return {};
  buf[sizeof buf - 1] = '\0';
  return buf;
}

long long nowStamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace varnix::cli
