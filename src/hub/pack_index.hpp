// Where each packed blob is: a SQLite table hash -> pack, offset, size in
// the blob directory, so that finding a blob costs a B-tree lookup and no
// memory per blob, however many millions there are. It also keeps the
// length of each pack that its durable blobs reach: bytes past it are
// what a crash cut short or left unflushed, and are cut off at start.
// An index per pack would make finding a blob a lookup in every pack (or
// one merged structure kept in memory); one table answers in one lookup,
// and a batch of blobs becomes durable in one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnix::hub {

struct PackedBlob {
  std::uint64_t pack = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Safe to call from many threads.
class PackIndex {
 public:
  static Result<std::unique_ptr<PackIndex>> open(const std::filesystem::path& file);
  ~PackIndex();

  Result<std::optional<PackedBlob>> find(const chunk::Digest& hash) const;
  // Records blobs whose bytes are on disk, and raises the durable length
  // of their packs to cover them, in one transaction.
  Result<void> add(const std::vector<std::pair<chunk::Digest, PackedBlob>>& blobs);
  // The durable length of every pack that has one.
  Result<std::map<std::uint64_t, std::uint64_t>> packLengths() const;
  // Up to n hashes in order, from the first after `after` (from the start
  // when nullopt).
  Result<std::vector<chunk::Digest>> hashes(const std::optional<chunk::Digest>& after, std::size_t n) const;

 private:
  PackIndex() = default;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* find_ = nullptr;
  mutable std::mutex mu_;
};

}  // namespace varnix::hub
