// Text helpers shared by the MCP server's translation units.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace varnix::mcp::text {

// s with every byte that is not part of a valid UTF-8 sequence replaced by
// `with`: empty drops such bytes, U+FFFD reads them the way JSON decoders do.
std::string replaceInvalidUTF8(std::string_view s, std::string_view with);

// True when s holds a code point in U+0000..U+001F or U+007F..U+009F.
bool hasControl(std::string_view s);

// Parses exactly one JSON value (surrounding white space allowed); invalid
// UTF-8 is read as U+FFFD and nesting deeper than 10000 levels fails, so
// that nothing later recurses without bound.
Result<nlohmann::json> parseJSON(std::string_view text);

// Compact JSON with HTML-safe strings; floating-point numbers are written in
// their shortest form, in plain notation between 1e-6 and 1e21.
void appendJSON(std::string& out, const nlohmann::ordered_json& v);

}  // namespace varnix::mcp::text
