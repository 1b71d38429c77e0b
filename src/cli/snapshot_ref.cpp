/*
 * Turns what a user typed into one snapshot id. Input is lowercased and must be all hex: 64 digits
 * is a full id taken as it stands, and 8 to 64 digits is a prefix that matchSnapshot looks up in
 * the share's history, which resolveSnapshot fetches from the hub with Log. Anything else is
 * refused with a message that names the share. An empty input passes hexLower as an empty string
 * but is refused by the length check.
 */
#include "cli/snapshot_ref.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/names.hpp"

namespace varnix::cli {
namespace {

// typed in lower case when it is all hex digits.
std::optional<std::string> hexLower(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    // Only A-F are folded to lower case; every other character outside 0-9a-f makes the whole
    // input none.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  return out;
}

constexpr std::size_t kFullID = 64;

// typed as a prefix that may name a snapshot, in lower case.
std::optional<std::string> prefixOf(std::string_view typed) {
  auto hex = hexLower(typed);
  // Example: "ABCDEF12" becomes "abcdef12" (8 digits, accepted); "abc" (3) and a 65-digit string
  // are refused.
  if (!hex || hex->size() < kMinSnapshotPrefix || hex->size() > kFullID) return std::nullopt;
  return hex;
}

Error notASnapshot(std::string_view share, std::string_view typed) {
  return errorf("{} is not a snapshot of share {}: give a snapshot id from varnix log {}, or its first {} or more "
                "hex digits",
                quote(typed), quote(share), share, kMinSnapshotPrefix);
}

}  // namespace

std::optional<std::string> fullSnapshotID(std::string_view typed) {
  auto hex = hexLower(typed);
  if (!hex || hex->size() != kFullID) return std::nullopt;
  return hex;
}

bool snapshotShaped(std::string_view typed) { return prefixOf(typed).has_value(); }

Result<std::string> matchSnapshot(std::string_view share, std::string_view typed,
                                  const std::vector<std::string>& history) {
  auto prefix = prefixOf(typed);
  if (!prefix) return fail(notASnapshot(share, typed));
  std::vector<std::string> found;
  for (const std::string& id : history)
    if (id.starts_with(*prefix) && std::find(found.begin(), found.end(), id) == found.end()) found.push_back(id);
  if (found.empty())
    return failf("no snapshot of share {} starts with {} — see: varnix log {}", quote(share), *prefix, share);
  if (found.size() > 1) {
    std::string some;
    // At most three matches are listed, with an ellipsis when there are more.
    for (std::size_t i = 0; i < found.size() && i < 3; ++i) some += (i ? ", " : "") + found[i];
    if (found.size() > 3) some += ", …";
    return failf("{} starts {} snapshots of share {} ({}) — give more of its digits", *prefix, found.size(),
                 quote(share), some);
  }
  return found.front();
}

Result<std::string> resolveSnapshot(transport::Client& client, std::string_view share, std::string_view typed) {
  // A full id is returned without asking the hub, so it need not be in the share's history.
  if (auto full = fullSnapshotID(typed)) return *full;
  // Anything else is refused before the hub is asked, so that a mistyped
  // id reads as such rather than as the hub's complaint about it.
  if (!prefixOf(typed)) return fail(notASnapshot(share, typed));
  auto log = client.Log(share);
  if (!log) return fail(wrapf(log.error(), "look up snapshot {} in share {}", typed, quote(share)));
  std::vector<std::string> ids;
  // A log without a snapshots list gives an empty history, which matchSnapshot reports as no
  // match.
  if (log->snapshots)
    for (const auto& s : *log->snapshots) ids.push_back(s.id);
  return matchSnapshot(share, typed, ids);
}

}  // namespace varnix::cli
