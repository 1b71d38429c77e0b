#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "chunk/chunk.hpp"
#include "chunk/gear.hpp"

namespace varnix::chunk {
namespace {

std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// A stream that hands out `data` at most `step` bytes per read.
Reader sliceReader(const std::string& data, size_t step) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, step, pos](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min({buf.size(), step, data.size() - *pos});
    std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::vector<int64_t> sizes(const std::vector<Chunk>& cs) {
  std::vector<int64_t> out;
  for (const auto& c : cs) out.push_back(c.Size);
  return out;
}

// The independent implementation's answer for the same bytes.
std::string b3sum(const std::string& data) {
  auto path = std::filesystem::temp_directory_path() / ("chunk_test_" + std::to_string(::getpid()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[128] = {};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Hash, AgreesWithB3sum) {
  const size_t lens[] = {0, 1, 1023, 1024, 1025, 65536, 3 * 1024 * 1024 + 17};
  for (size_t n : lens) {
    std::string data = randomBytes(n, n + 1);
    std::string want = b3sum(data);
    ASSERT_EQ(want.size(), 64u) << "b3sum failed for " << n << " bytes";
    EXPECT_EQ(Hash(data), want) << n << " bytes";
    // Fed in uneven pieces, the incremental form agrees.
    Hasher h;
    for (size_t i = 0; i < n; i += 777) h.update(std::string_view(data).substr(i, 777));
    EXPECT_EQ(h.hex(), want) << n << " bytes, incremental";
  }
}

TEST(Hash, KnownDigests) {
  EXPECT_EQ(Hash(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(Hash("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Split, Empty) {
  auto a = Split("");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->empty());
  std::string empty;
  auto b = SplitReader(sliceReader(empty, 10));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
}

TEST(Split, SmallInputIsOneChunk) {
  for (size_t n : {1, 100, 4095, 4096}) {
    std::string data = randomBytes(n, n);
    auto cs = Split(data);
    ASSERT_TRUE(cs);
    ASSERT_EQ(cs->size(), 1u) << n;
    EXPECT_EQ((*cs)[0], (Chunk{Hash(data), 0, static_cast<int64_t>(n)})) << n;
  }
}

TEST(Split, NoCutGivesMaximumChunks) {
  // A run of one byte value never satisfies either mask with our gear table.
  std::string data(200000, '\0');
  auto cs = SplitReader(sliceReader(data, 1 << 20));
  ASSERT_TRUE(cs);
  EXPECT_EQ(sizes(*cs), (std::vector<int64_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ((*cs)[1].Offset, 65536);
  EXPECT_EQ((*cs)[3].Hash, Hash(std::string(3392, '\0')));
}

TEST(Split, CutPointsIndependentOfReadSizes) {
  const std::string data = randomBytes(1 << 20, 42);
  auto whole = Split(data);
  ASSERT_TRUE(whole);
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{65535}, size_t{1} << 30}) {
    auto got = SplitReader(sliceReader(data, step));
    ASSERT_TRUE(got) << step;
    EXPECT_EQ(*got, *whole) << "step " << step;
  }
}

TEST(Split, SizeBoundsOnRandomData) {
  const std::string data = randomBytes(8 << 20, 7);
  auto cs = Split(data);
  ASSERT_TRUE(cs);
  ASSERT_GT(cs->size(), 100u);
  int64_t off = 0;
  for (size_t i = 0; i < cs->size(); ++i) {
    const Chunk& c = (*cs)[i];
    EXPECT_EQ(c.Offset, off);
    EXPECT_LE(c.Size, 65536);
    EXPECT_GE(c.Size, i + 1 < cs->size() ? 4097 : 1);
    EXPECT_EQ(c.Hash, Hash(std::string_view(data).substr(static_cast<size_t>(c.Offset), static_cast<size_t>(c.Size))));
    off += c.Size;
  }
  EXPECT_EQ(off, static_cast<int64_t>(data.size()));
}

TEST(Split, InsertionChangesOnlyNearbyChunks) {
  const std::string data = randomBytes(4 << 20, 99);
  std::string edited = data;
  edited.insert(edited.begin() + 1000, 'x');
  auto a = Split(data);
  auto b = Split(edited);
  ASSERT_TRUE(a && b);
  // Beyond the first two chunks, the same hashes follow in the same order,
  // each shifted by the one inserted byte.
  size_t differing = 0;
  std::set<std::string> before;
  for (const auto& c : *a) before.insert(c.Hash);
  for (const auto& c : *b) differing += before.count(c.Hash) == 0;
  EXPECT_LE(differing, 2u);
  ASSERT_GE(a->size(), 3u);
  const size_t tail = std::min(a->size(), b->size()) - 2;
  for (size_t k = 1; k <= tail; ++k) {
    const Chunk& x = (*a)[a->size() - k];
    const Chunk& y = (*b)[b->size() - k];
    EXPECT_EQ(x.Hash, y.Hash);
    EXPECT_EQ(x.Offset + 1, y.Offset);
  }
}

TEST(Split, ChunkFormatIsStable) {
  // Cut points are part of the stored format: other devices compare chunk
  // lists entry by entry, so these sizes must never change.
  const std::string data = randomBytes(200000, 2024);
  auto cs = Split(data);
  ASSERT_TRUE(cs);
  EXPECT_EQ(sizes(*cs), (std::vector<int64_t>{21654, 16852, 17484, 17672, 18555, 25158, 16525, 9726, 16940, 19486, 17108, 2840}));
}

// The cut search one byte at a time, as plainly as it can be written.
size_t plainCutPoint(const uint8_t* b, size_t n) {
  if (n <= MinSize) return n;
  const size_t limit = std::min(n, MaxSize);
  uint64_t fp = 0;
  for (size_t i = MinSize; i < limit; ++i) {
    fp = (fp << 1) + gear[b[i]];
    if ((fp & (i < NormalSize ? MaskSmall : MaskLarge)) == 0) return i + 1;
  }
  return limit;
}

TEST(Split, CutPointMatchesPlainSearch) {
  const std::string data = randomBytes(2 << 20, 77);
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  std::set<size_t> lengths;
  // Every start offset class and every remaining length class, including
  // searches that end at the stream's end before MaxSize.
  for (size_t start = 0; start + 100 < data.size(); start += 997) {
    for (size_t n : {size_t{4097}, size_t{5000}, size_t{16384}, size_t{16391}, size_t{30001}, data.size() - start}) {
      n = std::min(n, data.size() - start);
      size_t got = cutPoint(b + start, n);
      ASSERT_EQ(got, plainCutPoint(b + start, n)) << "start " << start << " n " << n;
      lengths.insert(got);
    }
  }
  // Cuts fell below the normal size, above it, and at the limits.
  EXPECT_TRUE(std::any_of(lengths.begin(), lengths.end(), [](size_t l) { return l > MinSize && l <= NormalSize; }));
  EXPECT_TRUE(std::any_of(lengths.begin(), lengths.end(), [](size_t l) { return l > NormalSize && l < MaxSize; }));
}

TEST(SplitReader, ReadErrorGivesErrorAndNoChunks) {
  const std::string data = randomBytes(300000, 5);
  size_t pos = 0;
  auto r = SplitReader([&](std::span<char> buf) -> Result<size_t> {
    if (pos >= 200000) return fail(Error("read x: input/output error"));
    size_t n = std::min(buf.size(), size_t{50000});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read x: input/output error");
}

TEST(SplitReader, FileReaderReadsADescriptor) {
  const std::string data = randomBytes(500000, 11);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    // Small uneven writes: the reader sees short reads.
    for (size_t i = 0; i < data.size(); i += 3001) {
      size_t n = std::min<size_t>(3001, data.size() - i);
      ASSERT_EQ(::write(fds[1], data.data() + i, n), static_cast<ssize_t>(n));
    }
    ::close(fds[1]);
  });
  auto got = SplitReader(FileReader(fds[0], "pipe"));
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *Split(data));
}

TEST(SplitReader, OneStreamAtATime) {
  std::latch firstInside(1), releaseFirst(1);
  std::atomic<bool> secondRead{false};
  const std::string data = randomBytes(10000, 3);
  std::jthread first([&] {
    bool once = false;
    auto r = SplitReader([&](std::span<char> buf) -> Result<size_t> {
      if (once) return size_t{0};
      once = true;
      firstInside.count_down();
      releaseFirst.wait();
      std::memcpy(buf.data(), data.data(), 100);
      return size_t{100};
    });
    EXPECT_TRUE(r);
  });
  firstInside.wait();
  std::jthread second([&] {
    auto r = SplitReader([&](std::span<char>) -> Result<size_t> {
      secondRead = true;
      return size_t{0};
    });
    EXPECT_TRUE(r);
  });
  // While the first stream is being chunked the second must wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(secondRead.load());
  releaseFirst.count_down();
  second.join();
  EXPECT_TRUE(secondRead.load());
}

}  // namespace
}  // namespace varnix::chunk
