// What an operating-system error says about the storage it came from, for
// the hub's answers and the daemon's reports and retries.
#pragma once

#include "common/error.hpp"

namespace varnix {

// Full (no space, or over quota), read-only, or failing (an I/O error).
// Read from the errno that sysError keeps as the code through any wrapping.
enum class DiskFault { None, Full, ReadOnly, Failing };
DiskFault diskFault(const Error& e);

}  // namespace varnix
