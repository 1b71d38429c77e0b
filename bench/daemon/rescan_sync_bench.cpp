// Times what a rescan costs the daemon when nothing changed: one Sync of
// the first mount of the device in XDG_CONFIG_HOME, as the mount loop runs
// it (ignore rules, secret guard, stat cache, pull then push). The first run
// starts from the stat cache the daemon saved, as after a restart; the
// others from the cache in memory. Prints the first run and the median of
// the others.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "ignore/load.hpp"
#include "manifest/statcache.hpp"
#include "secret/secret.hpp"
#include "syncer/syncer.hpp"
#include "transport/client.hpp"

using namespace varnix;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 3;
  auto dir = config::Dir();
  auto cfg = dir ? config::LoadDaemon(*dir) : Result<config::Daemon>(fail(dir.error()));
  if (!cfg || cfg->Mounts.empty()) {
    std::fprintf(stderr, "no device with a mount in XDG_CONFIG_HOME\n");
    return 1;
  }
  const auto& m = cfg->Mounts.front();
  auto state = config::LoadState(*dir);
  auto guard = secret::New({});
  auto matcher = ignore::LoadIgnoreWith(m.Local, m.Exclude);
  if (!state || !guard || !matcher) {
    std::fprintf(stderr, "cannot load the mount's state, guard or ignore rules\n");
    return 1;
  }
  std::string base = (*state)[config::mountKey(m.Share, m.Subpath, m.Local)];
  auto client = transport::Client::New(m.Hub);
  client->SetBearer(cfg->Bearer);
  std::vector<double> ms;
  int64_t files = 0;
  // As the daemon keeps it, but every run walks the whole mount, as a
  // rescan tick does.
  syncer::MountMemory memory;
  syncer::Carry carry = memory.carry();
  carry.Scan = nullptr;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    if (i == 0)
      memory.stat =
          manifest::StatCache::Load(config::mountFile(*dir, "statcache", config::mountKey(m.Share, m.Subpath, m.Local)));
    auto r = syncer::Sync({.client = *client,
                           .root = m.Local,
                           .share = m.Share,
                           .subpath = m.Subpath,
                           .matcher = &*matcher,
                           .guard = &*guard,
                           .host = "bench"},
                          base, {.stamp = 1, .carry = carry});
    auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      std::fprintf(stderr, "sync: %s\n", r.error().message().c_str());
      return 1;
    }
    base = r->Base;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  double first = ms.front();
  ms.erase(ms.begin());
  std::sort(ms.begin(), ms.end());
  for (const auto& e : std::filesystem::recursive_directory_iterator(m.Local))
    if (e.is_regular_file()) files++;
  std::printf("sync with nothing changed (%lld files): first after a restart %.0f ms; then median %.0f ms over %d runs "
              "(min %.0f, max %.0f)\n",
              static_cast<long long>(files), first, ms[ms.size() / 2], runs - 1, ms.front(), ms.back());
  return 0;
}
