// Chunking, hashing and matching throughput, single thread, from memory
// and from a file in the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chunk/chunk.hpp"
#include "chunk/gear.hpp"
#include "ignore/ignore.hpp"
#include "secret/secret.hpp"

namespace {

using namespace varnix;

const std::string& randomData() {
  static const std::string data = [] {
    std::mt19937_64 rng(1);
    std::string s(64 << 20, '\0');
    for (size_t i = 0; i < s.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return data;
}

// A stream of `total` bytes cycling through the random buffer.
chunk::Reader cyclingReader(size_t total) {
  const std::string& d = randomData();
  auto pos = std::make_shared<size_t>(0);
  return [&d, total, pos](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), total - *pos);
    size_t off = *pos % d.size();
    n = std::min(n, d.size() - off);
    std::memcpy(buf.data(), d.data() + off, n);
    *pos += n;
    return n;
  };
}

void BM_SplitReader(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  randomData();
  size_t chunks = 0;
  for (auto _ : state) {
    auto r = chunk::SplitReader(cyclingReader(total));
    chunks = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_SplitReader)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work on bytes already in memory: no copy through the read buffer.
void BM_SplitInMemory(benchmark::State& state) {
  const std::string& d = randomData();
  for (auto _ : state) benchmark::DoNotOptimize(chunk::Split(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_SplitInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// A file of the random bytes repeated, written once and then read from the
// page cache: what describing a mount reads through.
class CachedFile {
 public:
  static const CachedFile& get() {
    static const CachedFile f;
    return f;
  }
  int fd() const { return fd_; }
  size_t size() const { return size_; }

 private:
  CachedFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/chunk_bench.XXXXXX";
    fd_ = ::mkstemp(path.data());
    if (fd_ < 0) std::abort();
    ::unlink(path.c_str());  // gone with the process
    const std::string& d = randomData();
    for (int i = 0; i < 4; ++i)
      for (size_t off = 0; off < d.size();) {
        ssize_t n = ::write(fd_, d.data() + off, d.size() - off);
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
      }
    size_ = 4 * d.size();
  }
  int fd_ = -1;
  size_t size_ = 0;
};

// The way a manifest build chunks a file: FileReader over a descriptor,
// each chunk's hash kept as it comes.
void BM_SplitFile(benchmark::State& state) {
  const auto& f = CachedFile::get();
  size_t chunks = 0;
  for (auto _ : state) {
    ::lseek(f.fd(), 0, SEEK_SET);
    std::vector<std::string> hashes;
    auto r = chunk::SplitReaderEach(chunk::FileReader(f.fd()),
                                    [&](chunk::Chunk&& c) { hashes.push_back(std::move(c.Hash)); });
    if (!r) state.SkipWithError(r.error().message().c_str());
    chunks = hashes.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_SplitFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: reading that file alone into a buffer the size of the
// chunker's; the floor for BM_SplitFile.
void BM_BaselineReadFile(benchmark::State& state) {
  const auto& f = CachedFile::get();
  std::vector<char> buf(chunk::BufferSize);
  for (auto _ : state) {
    ::lseek(f.fd(), 0, SEEK_SET);
    while (::read(f.fd(), buf.data(), buf.size()) > 0) benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_BaselineReadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the reader of BM_SplitReader alone, copying into a buffer the
// size of the chunker's; a floor that no chunker over a Reader can go below.
void BM_BaselineReadOnly(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  randomData();
  std::vector<char> buf(chunk::BufferSize);
  for (auto _ : state) {
    auto r = cyclingReader(total);
    while (*r(std::span<char>(buf))) benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_BaselineReadOnly)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the bare gear loop with one mask plus BLAKE3 per chunk, over the
// same bytes in memory, without any buffer management.
void BM_BaselineGearPlusHash(benchmark::State& state) {
  const std::string& d = randomData();
  const auto* b = reinterpret_cast<const uint8_t*>(d.data());
  for (auto _ : state) {
    size_t start = 0;
    uint64_t fp = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      fp = (fp << 1) + chunk::gear[b[i]];
      if ((fp & 0x3FFF) == 0 || i + 1 == d.size()) {
        benchmark::DoNotOptimize(chunk::Hash(std::string_view(d.data() + start, i + 1 - start)));
        start = i + 1;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_BaselineGearPlusHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: BLAKE3 alone over pieces of the lengths the chunker cuts from
// the random data, each hashed from cache. BLAKE3 hashes such lengths more
// slowly than one large input, so this, not BM_Hash on 64 MiB, is what
// hashing costs the chunker: SplitInMemory is about this plus
// CutPointsOnly, and SplitReader that plus BaselineReadOnly.
void BM_BaselineHashChunkLengths(benchmark::State& state) {
  const std::string& d = randomData();
  const auto* b = reinterpret_cast<const uint8_t*>(d.data());
  std::vector<size_t> lengths;
  for (size_t pos = 0; pos < d.size(); pos += lengths.back())
    lengths.push_back(chunk::cutPoint(b + pos, d.size() - pos));
  for (auto _ : state)
    for (size_t n : lengths) benchmark::DoNotOptimize(chunk::Hash(std::string_view(d.data(), n)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_BaselineHashChunkLengths)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CutPointsOnly(benchmark::State& state) {
  const std::string& d = randomData();
  const auto* b = reinterpret_cast<const uint8_t*>(d.data());
  for (auto _ : state) {
    size_t pos = 0;
    while (pos < d.size()) pos += chunk::cutPoint(b + pos, d.size() - pos);
    benchmark::DoNotOptimize(pos);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_CutPointsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Hash(benchmark::State& state) {
  const std::string_view d(randomData().data(), static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(chunk::Hash(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
// 18555 bytes: a typical chunk length, not a power of two, so BLAKE3 cannot
// hash all of its 1 KiB pieces in parallel.
BENCHMARK(BM_Hash)->Arg(16384)->Arg(18555)->Arg(64 << 20);

const std::vector<std::string>& samplePaths() {
  static const std::vector<std::string> p = {
      "src/main.cpp", "src/lib/util/strings.hpp", "docs/guide/intro.md", "web/node_modules/react/index.js",
      "a/b/c/d/e/f/g.txt", "README.md", "build/out/app.o", "config/app.yaml", "tls/server.key", ".env.example",
  };
  return p;
}

void BM_MatchDefaultIgnores(benchmark::State& state) {
  auto m = *ignore::Compile(ignore::DefaultIgnores);
  const auto& paths = samplePaths();
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(m.Match(p, false));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_MatchDefaultIgnores);

void BM_GuardBlocked(benchmark::State& state) {
  secret::Guard g;
  const auto& paths = samplePaths();
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(g.Blocked(p));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
}
BENCHMARK(BM_GuardBlocked);

}  // namespace

BENCHMARK_MAIN();
