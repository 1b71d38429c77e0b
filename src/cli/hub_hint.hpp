// What a hub's refusal means for the user, said in the user's terms: the
// hub speaks of bearers, blobs and status codes, the user of devices,
// shares, snapshots and tokens.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"

namespace varnix::cli {

// One line on what went wrong and what to do, for an error that carries a
// hub's answer (or a hub that did not answer); none for any other error.
std::optional<std::string> hubHint(const Error& e);

}  // namespace varnix::cli
