// Reading a stored blob a range at a time, on each store: a range reads the
// blob's own bytes wherever it starts and ends, up to the blob's end and no
// further, whether the blob is pending or durable, packed or in a file (or
// in parts, on PostgreSQL) of its own. And every durable blob is listed.
#include <set>
#include <string>

#include "helpers.hpp"
#include "hub/store.hpp"
#include "support/support.hpp"

namespace varnix::hubtest {
namespace {

// PostgreSQL keeps a blob in parts of a MiB.
constexpr std::uint64_t kPart = 1u << 20;

class BlobReads : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    hub::StoreSettings s;
    if (GetParam() == Backend::Postgres) {
      if (!testsupport::PgCluster::installed()) GTEST_SKIP() << kNoPostgres;
      auto args = pgStoreArgs();
      ASSERT_TRUE(args) << args.error().message();
      s.url = args->at(1);
    } else {
      s.dataDir = tmp_.path() / "hub";
    }
    auto st = hub::openStore(s);
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::move(*st);
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<hub::Store> store_;
};

TEST_P(BlobReads, ARangeReadsTheBlobsOwnBytes) {
  auto& blobs = store_->blobs();
  auto bytesOf = [](std::size_t n, unsigned seed) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7919 + seed) >> 3);
    return b;
  };
  // A chunk (packed in a directory) and a blob of three parts.
  const std::string small = bytesOf(1000, 1), large = bytesOf(2 * kPart + 12345, 2);
  struct Range {
    const char* what;
    std::uint64_t offset, length;
  };
  auto ranges = [](std::uint64_t size) {
    return std::vector<Range>{
        {"start", 0, 100},
        {"middle", size / 2, 500},
        {"end", size - 10, 10},
        {"over the end", size - 10, 100},
        {"at the end", size, 10},
        {"past the end", size + 5, 10},
        {"across a part boundary", kPart - 7, 20},
        {"across two part boundaries", kPart - 3, kPart + 10},
        {"whole", 0, size},
    };
  };
  auto check = [&](const std::string& bytes) {
    auto blob = blobs.openBlob(hashOf(bytes));
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ((*blob)->size(), bytes.size());
    for (const auto& r : ranges(bytes.size())) {
      if (r.offset > bytes.size() + 5) continue;  // a part boundary past a small blob
      SCOPED_TRACE(fmt::format("{} of {} bytes", r.what, bytes.size()));
      std::string buf(static_cast<std::size_t>(r.length), '?');
      auto n = (*blob)->read(r.offset, buf);
      ASSERT_TRUE(n) << n.error().message();
      std::string want = r.offset < bytes.size() ? bytes.substr(r.offset, r.length) : "";
      EXPECT_EQ(*n, want.size());
      EXPECT_TRUE(buf.substr(0, *n) == want);
    }
  };
  for (const auto* bytes : {&small, &large}) upload(blobs, *bytes);
  for (const auto* bytes : {&small, &large}) check(*bytes);  // pending, where that differs
  ASSERT_TRUE(blobs.makeDurable({hashOf(small), hashOf(large)}));
  for (const auto* bytes : {&small, &large}) check(*bytes);
  std::set<std::string> listed;
  ASSERT_TRUE(blobs.forEach([&](std::string_view h) -> Result<void> {
    listed.emplace(h);
    return {};
  }));
  EXPECT_EQ(listed, (std::set<std::string>{hashOf(small), hashOf(large)}));

  auto missing = blobs.openBlob(hashOf("never stored"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isKind(ErrorKind::NotExist)) << missing.error().message();
}

INSTANTIATE_TEST_SUITE_P(Stores, BlobReads, everyStore(), storeName);

}  // namespace
}  // namespace varnix::hubtest
