// Runs Build over a directory the way a push does (the mount's ignore file
// with the default ignores, the built-in secret guard) and prints one line:
// entries, bytes, wall and CPU seconds, throughput, peak RSS; then the wall
// time of a second Build from the stat cache the first one filled, as the
// daemon's next scan of an unchanged tree runs.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ignore/load.hpp"
#include "manifest/build.hpp"
#include "manifest/manifest.hpp"
#include "manifest/statcache.hpp"
#include "secret/secret.hpp"

// Peak resident set of this program image in KiB. VmHWM, unlike ru_maxrss,
// starts afresh at exec and so does not include the parent's peak.
long peakKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

int main(int argc, char** argv) {
  using namespace varnix;
  if (argc != 2) {
    std::fprintf(stderr, "usage: build_bench <dir>\n");
    return 2;
  }
  auto matcher = ignore::LoadIgnoreWith(argv[1], ignore::DefaultIgnores);
  if (!matcher) {
    std::fprintf(stderr, "ignore: %s\n", matcher.error().message().c_str());
    return 1;
  }
  secret::Guard guard;
  manifest::StatCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = manifest::Build(argv[1], &*matcher, &guard, {}, {}, &cache);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "build: %s\n", r.error().message().c_str());
    return 1;
  }
  int64_t bytes = 0;
  size_t chunks = 0;
  for (const auto& e : r->manifest.Entries) {
    bytes += e.Size;
    chunks += e.Chunks.size();
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("entries=%zu chunks=%zu bytes=%lld wall_s=%.3f cpu_s=%.3f wall_GiBps=%.3f peak_rss_MiB=%.1f\n",
              r->manifest.Entries.size(), chunks, static_cast<long long>(bytes), wall, cpu,
              static_cast<double>(bytes) / wall / (1 << 30), static_cast<double>(peakKiB()) / 1024.0);
  const auto t1 = std::chrono::steady_clock::now();
  auto again = manifest::Build(argv[1], &*matcher, &guard, {}, {}, &cache);
  const double warm = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  if (!again || again->manifest != r->manifest) {
    std::fprintf(stderr, "build from the cache differs\n");
    return 1;
  }
  std::printf("warm_wall_s=%.3f\n", warm);
  return 0;
}
