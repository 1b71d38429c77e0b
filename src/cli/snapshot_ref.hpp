// What restore and deploy accept as a snapshot: a full id, or a prefix of at
// least 8 hex digits that names one snapshot of the share's history (such as
// the short id that publish, status and log show).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "transport/client.hpp"

namespace varnix::cli {

inline constexpr std::size_t kMinSnapshotPrefix = 8;

// typed as a full snapshot id (64 hex digits, in lower case), or none.
std::optional<std::string> fullSnapshotID(std::string_view typed);

// typed has the form of a snapshot id or of a prefix that may name one.
bool snapshotShaped(std::string_view typed);

// The one id of history (the share's snapshot ids) that begins with typed,
// case aside; the errors say what is wrong and name the share.
Result<std::string> matchSnapshot(std::string_view share, std::string_view typed,
                                  const std::vector<std::string>& history);

// A full id as typed; otherwise the match in the share's history, which is
// asked from the hub.
Result<std::string> resolveSnapshot(transport::Client& client, std::string_view share, std::string_view typed);

}  // namespace varnix::cli
