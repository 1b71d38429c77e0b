// The release, fixed when the executables are built; the build reads the
// package version from this line too.
#pragma once

#include <string_view>

namespace varnix {

inline constexpr std::string_view kVersion = "v2.2.0";

}  // namespace varnix
