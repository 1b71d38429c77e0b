// Moving an embedded hub (a data directory) into PostgreSQL: every row and
// every blob, so that devices go on with the bearers they hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "common/error.hpp"

namespace varnix::hub {

struct MigrateReport {
  std::map<std::string, std::int64_t> rows;  // by table
  std::int64_t blobs = 0;
  std::int64_t bytes = 0;
};

// Copies the hub in dataDir into the database at url, with blobs in the
// database, or in blobDir when it is not empty. A target that already
// holds a hub's rows or blobs is refused and left alone. The hub in
// dataDir must not be serving meanwhile.
Result<MigrateReport> migrate(const std::filesystem::path& dataDir, const std::string& url,
                              const std::filesystem::path& blobDir);

}  // namespace varnix::hub
