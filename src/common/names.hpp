// Small text routines for share names and snapshot ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnix {

// The first 12 characters of a snapshot id for human-readable reports, or
// the whole id when it is shorter.
std::string shortID(std::string_view id);

// A share argument "share[/subpath]" split at its first "/": (share,
// subpath). Nothing else is normalised: "a/b/c" gives ("a", "b/c"), "a/"
// gives ("a", ""), "/b" gives ("", "b").
std::pair<std::string, std::string> splitShare(std::string_view arg);

// s escaped as a URL query component: a blank becomes "+", every byte other
// than an ASCII letter, digit, "-", "_", "." and "~" becomes "%XX".
std::string queryEscape(std::string_view s);

// The reverse: "+" becomes a blank and "%XX" (either case) its byte; none
// when a "%" is not followed by two hex digits.
std::optional<std::string> queryUnescape(std::string_view s);

}  // namespace varnix
