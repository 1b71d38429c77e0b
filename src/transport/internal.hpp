// Helpers shared by the translation units of the hub client.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/gzip.hpp"

namespace varnix::transport {

// Sleeps for d unless stop fires first; false when it fired.
bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop);

}  // namespace varnix::transport
