#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "chunk/chunk.hpp"
#include "chunk/digest_table.hpp"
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
  // Around the 1 KiB leaves of BLAKE3's tree, and leaf counts whose last
  // few leaves are hashed in padded SIMD lanes.
  const size_t lens[] = {0, 1, 1023, 1024, 1025, 2049, 3073, 6145, 15 * 1024 + 7, 18555, 65535, 65536, 65537,
                         3 * 1024 * 1024 + 17};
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

TEST(Hash, WholeAndIncrementalAgree) {
  // Whole inputs are hashed leaf-parallel, pieces through the library's
  // incremental hasher: the two agree for every number of 1 KiB leaves and
  // every length of the last one, at any alignment.
  const std::string data = randomBytes(MaxSize + 4096, 31);
  std::vector<size_t> lens;
  for (size_t n = 0; n <= 2100; ++n) lens.push_back(n);
  for (size_t k = 3; k <= 66; ++k)
    for (size_t n : {k * 1024 - 1, k * 1024, k * 1024 + 1, k * 1024 + 64, k * 1024 + 65, k * 1024 + 1000})
      lens.push_back(n);
  for (size_t start : {0, 1}) {
    for (size_t n : lens) {
      const std::string_view v = std::string_view(data).substr(start, n);
      Hasher h;
      h.update(v);
      ASSERT_EQ(Hash(v), h.hex()) << n << " bytes from offset " << start;
    }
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

TEST(SplitReader, PinnedChunksForAnyReadSize) {
  // Boundaries and hashes of a fixed input, pinned: other devices compare
  // chunk lists entry by entry, so no change to how bytes are read, cut or
  // hashed may alter them. The run of zeros gives cuts at the maximum size.
  std::string data = randomBytes(150000, 2025);
  data.append(140000, '\0');
  data += randomBytes(60001, 2026);
  struct Want {
    int64_t size;
    std::string_view hash;
  };
  const Want want[] = {
      {19643, "37ca9938665eb6f98b01fefdecc19538cd349218dad8dd2b624ed6a212a506cd"},
      {19023, "9413f51850755ae1aca1379b805c35def47d631b2d3cb8196ddc6d826457275a"},
      {16307, "22511d34c64b7ad847208812b32885b120329a1ab52c03b56760edb91f5623d0"},
      {18338, "4c447d20f9b74eace4cca3d4a7276d7a0e4418d1bfefa0630bebadf271be6f70"},
      {15261, "07004d6d1d12254c677870c8a243881c7405a7cf38dc29b21e66a90f44eaff95"},
      {16427, "1881a1b4e0e613c1adf679bf4952dad1351eaf902bd71381d881f759563dc51a"},
      {19889, "5d0ff4c09d749797666d3abf687aca5fc097c8fa27cb9d6292b107520ac68953"},
      {10095, "59ccf56927fb321ad450118521e298c9ea18c770c0e307157cfcce9ad2af7537"},
      {65536, "c765fadb0c4aed155957510d927e521dce39d58501347e9d7ccd71e69e44eae0"},
      {65536, "3bdeaf8f8e98780b318106aafdc3ca257f73df123d97b69112b26044c91a7d56"},
      {26127, "4e22191f83791180a905ce8baaf8f0286b9fd49c8cdef894925884c592ec0f62"},
      {24966, "b2377f87fb4cbbef1ab77ab31f8caaa3003e878bbccda4da78d2185a48da94e9"},
      {18556, "a0caf8a5659e21d3260bf75a73a2aa58f0f7bedee24153a456adec9b10c8c1be"},
      {14297, "e6bf0e241737660a1e8b4eaa64d831a664fa8ff10e7109fe02968e31bdf0df89"},
  };
  std::vector<Chunk> pinned;
  int64_t offset = 0;
  for (const Want& w : want) {
    pinned.push_back(Chunk{std::string(w.hash), offset, w.size});
    offset += w.size;
  }
  ASSERT_EQ(offset, static_cast<int64_t>(data.size()));
  auto whole = Split(data);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, pinned) << "Split";
  for (size_t step : {size_t{1}, size_t{4099}, size_t{1} << 20}) {
    auto got = SplitReader(sliceReader(data, step));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, pinned) << "reads of " << step;
  }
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

// Chunks as the format defines them: each cut found by the plain search on
// everything that is left, each piece hashed on its own.
std::vector<Chunk> referenceChunks(const std::string& data) {
  std::vector<Chunk> out;
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t pos = 0; pos < data.size();) {
    const size_t len = plainCutPoint(b + pos, data.size() - pos);
    out.push_back(Chunk{Hash(std::string_view(data).substr(pos, len)), static_cast<int64_t>(pos), static_cast<int64_t>(len)});
    pos += len;
  }
  return out;
}

// Random runs between runs of zeros, in which no cut qualifies: many chunks
// reach MaxSize and they start at every phase of the read buffer.
std::string patchyBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += randomBytes(rng() % 20000, rng());
    s.append(rng() % 150000, '\0');
  }
  s.resize(n);
  return s;
}

TEST(SplitReader, MatchesReferenceForAnyLengthAndReadSize) {
  enum Fill { Random, Zeros, Patchy };
  struct Case {
    size_t len;
    Fill fill;
  };
  // Lengths around MinSize, MaxSize and multiples of it, where read buffers
  // fill up and the unprocessed rest moves.
  const Case cases[] = {
      {0, Random},
      {1, Random},
      {MinSize - 1, Random},
      {MinSize, Random},
      {MinSize + 1, Random},
      {MaxSize - 1, Random},
      {MaxSize, Random},
      {MaxSize + 1, Zeros},
      {2 * MaxSize - 1, Random},
      {2 * MaxSize, Zeros},
      {2 * MaxSize + 1, Random},
      {4 * MaxSize - 1, Zeros},
      {4 * MaxSize, Zeros},
      {4 * MaxSize + 1, Random},
      {8 * MaxSize + 1, Zeros},
      {9 * MaxSize + 12345, Random},
      {(3 << 20) + 17, Random},
      {(6 << 20) + 3, Patchy},
  };
  const size_t steps[] = {1, 7, 4096, MaxSize + 1, size_t{1} << 30};
  for (const Case& c : cases) {
    const std::string data = c.fill == Zeros    ? std::string(c.len, '\0')
                             : c.fill == Random ? randomBytes(c.len, c.len)
                                                : patchyBytes(c.len, c.len);
    const auto want = referenceChunks(data);
    auto whole = Split(data);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, want) << "Split, " << c.len << " bytes";
    for (size_t step : steps) {
      if (step == 1 && c.len > (1 << 20)) continue;  // a million tiny reads prove nothing new
      auto got = SplitReader(sliceReader(data, step));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << "SplitReader, " << c.len << " bytes, reads of " << step;
      std::vector<Chunk> each;
      ASSERT_TRUE(SplitReaderEach(sliceReader(data, step), [&](Chunk&& ch) { each.push_back(std::move(ch)); }));
      EXPECT_EQ(each, want) << "SplitReaderEach, " << c.len << " bytes, reads of " << step;
    }
  }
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

TEST(SplitReader, StreamsOnSeveralThreadsDoNotWaitForEachOther) {
  const std::string a = randomBytes(300000, 3), b = randomBytes(200000, 4);
  std::latch firstInside(1);
  std::promise<void> secondDone;
  auto done = secondDone.get_future();
  bool firstGaveUp = false;
  std::jthread first([&] {
    size_t pos = 0;
    auto got = SplitReader([&](std::span<char> buf) -> Result<size_t> {
      if (pos == 0) {
        firstInside.count_down();
        // Stays inside its read until the other stream is through; the
        // bound only turns a regression into a failure instead of a hang.
        firstGaveUp = done.wait_for(std::chrono::seconds(20)) == std::future_status::timeout;
      }
      size_t n = std::min(buf.size(), a.size() - pos);
      std::memcpy(buf.data(), a.data() + pos, n);
      pos += n;
      return n;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, referenceChunks(a));
  });
  firstInside.wait();
  auto got = SplitReader(sliceReader(b, 5000));
  secondDone.set_value();
  first.join();
  EXPECT_FALSE(firstGaveUp) << "the second stream waited for the first";
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, referenceChunks(b));
}

TEST(SplitReader, ChunkingInsideACallbackLeavesTheOuterStreamIntact) {
  const std::string outer = randomBytes(700000, 8), inner = randomBytes(150000, 9);
  std::vector<Chunk> got;
  auto res = SplitReaderEach(sliceReader(outer, 30000), [&](Chunk&& c) {
    auto nested = SplitReader(sliceReader(inner, 4000));
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, referenceChunks(inner));
    got.push_back(std::move(c));
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(got, referenceChunks(outer));
}

}  // namespace
}  // namespace varnix::chunk

namespace varnix::chunk {
namespace {

// Digits are read several at a time: every byte value, at every position,
// is taken or refused as the one-digit-at-a-time reading does.
TEST(Digest, ParseAgreesWithADigitByDigitReadingForEveryByteAtEveryPosition) {
  auto value = [](unsigned char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  const std::string base = "0123456789abcdeffedcba9876543210a1b2c3d4e5f60718293a4b5c6d7e8f90";
  for (size_t pos = 0; pos < base.size(); ++pos)
    for (int c = 0; c < 256; ++c) {
      std::string hex = base;
      hex[pos] = static_cast<char>(c);
      Digest want{};
      bool valid = true;
      for (size_t i = 0; i < want.size(); ++i) {
        int hi = value(static_cast<unsigned char>(hex[2 * i])), lo = value(static_cast<unsigned char>(hex[2 * i + 1]));
        valid = valid && hi >= 0 && lo >= 0;
        want[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0F));
      }
      Digest got{};
      ASSERT_EQ(parseDigest(hex, got), valid) << "byte " << c << " at " << pos;
      if (valid) {
        ASSERT_EQ(got, want) << "byte " << c << " at " << pos;
      }
    }
}

TEST(Digest, ParseTakesLowerCaseHexOnlyAndOrdersLikeBytes) {
  Digest d;
  const std::string hex = "00ff10ab" + std::string(56, '7');
  ASSERT_TRUE(parseDigest(hex, d));
  EXPECT_EQ(hexOf(d), hex);
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a'),
                          std::string(63, 'a') + "g", std::string(63, 'a') + ":", std::string(63, 'a') + '\0'})
    EXPECT_FALSE(parseDigest(bad, d)) << bad;

  // Every pair differs in one byte, at each position and in each direction.
  std::mt19937 rng(7);
  for (size_t pos = 0; pos < 32; ++pos)
    for (int round = 0; round < 20; ++round) {
      Digest a, b;
      for (auto& x : a) x = static_cast<uint8_t>(rng());
      b = a;
      b[pos] = static_cast<uint8_t>(rng());
      EXPECT_EQ(digestLess(a, b), a < b);
      EXPECT_EQ(digestLess(b, a), b < a);
      EXPECT_FALSE(digestLess(a, a));
    }
}

// Records are found by a hash of their digest's first bytes; digests that
// share those bytes must still be told apart by the rest, whether the table
// was given its records whole or grew one insert at a time.
TEST(DigestTables, FindEveryMemberAndNothingElse) {
  auto digest = [](uint8_t head, uint8_t tail) {
    Digest d{};
    d.fill(head);
    d[31] = tail;
    return d;
  };
  std::vector<Digest> members;
  for (uint8_t t = 0; t < 40; ++t) members.push_back(digest(7, t));  // one hash, 40 digests
  for (uint8_t h = 0; h < 40; ++h) members.push_back(digest(static_cast<uint8_t>(100 + h), 0));
  struct Rec {
    Digest hash;
    int n = 0;
  };
  DigestTable<Digest> whole(members);
  DigestTable<Rec> grown;  // from the smallest size
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_TRUE(grown.insert({members[i], static_cast<int>(i)}));
    EXPECT_FALSE(grown.insert({members[i], -1}));  // the first record stays
  }
  ASSERT_EQ(whole.size(), members.size());
  ASSERT_EQ(grown.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(whole.position(members[i]), i);
    ASSERT_NE(grown.find(members[i]), nullptr);
    EXPECT_EQ(grown.find(members[i])->n, static_cast<int>(i));
  }
  for (auto absent : {digest(7, 40), digest(7, 255), digest(99, 0), digest(100, 1)}) {
    EXPECT_EQ(whole.position(absent), DigestTable<Digest>::npos);
    EXPECT_EQ(grown.find(absent), nullptr);
  }
  EXPECT_EQ(DigestTable<Digest>(std::vector<Digest>{}).position(digest(7, 0)), DigestTable<Digest>::npos);
}

}  // namespace
}  // namespace varnix::chunk
