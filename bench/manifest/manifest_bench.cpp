// Encoding, decoding, identifying and comparing large manifests.
#include <algorithm>

#include <benchmark/benchmark.h>

#include "manifest/manifest.hpp"

namespace {

using namespace varnix::manifest;

// Every byte of the digest is b, so two digests made here differ only by that one repeated byte.
varnix::chunk::Digest digest(uint8_t b) {
  varnix::chunk::Digest d;
  d.fill(b);
  return d;
}

// Builds n entries, 100 to each module directory (i = 0..99 in module0, i = 100 in module1), size
// i * 37, and two chunks: one digest from six values in turn and 0xff for all. The sort puts
// entries in string order of Path, which differs from creation order: "module10" sorts before
// "module2".
Manifest make(size_t n) {
  Manifest m;
  for (size_t i = 0; i < n; ++i)
    m.Entries.push_back({"src/module" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".cpp", 0644,
                         static_cast<int64_t>(i * 37), {digest(static_cast<uint8_t>(0xa0 + i % 6)), digest(0xff)}});
  std::sort(m.Entries.begin(), m.Entries.end(), [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  return m;
}

void BM_Marshal(benchmark::State& state) {
  const Manifest m = make(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto b = m.Marshal();
    // Every iteration encodes the same manifest, so the size from the last one stands for all of
    // them.
    bytes = b->size();
    benchmark::DoNotOptimize(b);
  }
  // Throughput is iterations times the size of one encoding.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Marshal)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Unmarshal(benchmark::State& state) {
  const std::string b = *make(static_cast<size_t>(state.range(0))).Marshal();
  for (auto _ : state) benchmark::DoNotOptimize(Unmarshal(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_Unmarshal)->Arg(100000)->Unit(benchmark::kMillisecond);

// The general decoder alone, which reads every form: the reference for the
// fast reader of the written form that Unmarshal tries first.
void BM_UnmarshalAnyForm(benchmark::State& state) {
  // No bytes-processed figure is set here, so only time compares with BM_Unmarshal.
  const std::string b = *make(static_cast<size_t>(state.range(0))).Marshal();
  for (auto _ : state) benchmark::DoNotOptimize(UnmarshalAnyForm(b));
}
BENCHMARK(BM_UnmarshalAnyForm)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ID(benchmark::State& state) {
  const Manifest m = make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(m.ID());
}
BENCHMARK(BM_ID)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Diff(benchmark::State& state) {
  const Manifest a = make(static_cast<size_t>(state.range(0)));
  Manifest b = a;
  // Entries 0, 10, 20 and so on grow by one byte with their paths unchanged: 10000 of the 100000
  // entries differ.
  for (size_t i = 0; i < b.Entries.size(); i += 10) b.Entries[i].Size++;
  for (auto _ : state) benchmark::DoNotOptimize(Diff(a.Entries, b.Entries));
}
BENCHMARK(BM_Diff)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
