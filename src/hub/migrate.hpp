// Moving an embedded hub (a data directory) into PostgreSQL: every row and
// every blob, so that devices go on with the bearers they hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/error.hpp"
#include "hub/store.hpp"

namespace varnix::hub {

struct MigrateReport {
  std::map<std::string, std::int64_t> rows;  // by table
  std::int64_t blobs = 0;
  std::int64_t bytes = 0;
};

// Copies the embedded hub that from names (an existing one) into the
// PostgreSQL store that to names, with blobs in the database or in to's
// blob directory. A target that already holds a hub's rows or blobs is
// refused and left alone. The hub copied must not be serving meanwhile.
Result<MigrateReport> migrate(const StoreSettings& from, const StoreSettings& to);

}  // namespace varnix::hub
