// JSON text the way the rest of the system expects it: HTML-safe string
// escaping, invalid UTF-8 replaced by U+FFFD, and a pretty writer with a
// two-space indent.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnix {

// Length of the valid UTF-8 sequence at s[i] (its code point in *cp), or 0
// when the bytes there are not one (overlong forms, surrogates and values
// past U+10FFFF included).
size_t utf8Len(std::string_view s, size_t i, uint32_t* cp);

// Appends s as a quoted JSON string: "<", ">", "&", U+2028 and U+2029 escaped,
// control characters escaped, bytes that are not valid UTF-8 replaced by
// U+FFFD.
void appendJSONString(std::string& out, std::string_view s);

// Compact encoding (no blanks) with HTML-safe strings. Object members are
// written in the order the value holds them.
std::string encodeJSON(const nlohmann::ordered_json& v);
std::string encodeJSON(const nlohmann::json& v);

// One value indented by two spaces per level, then a newline. A null value
// is written as null (use it for lists that were never filled) and an empty
// array as [].
void writeJSON(std::ostream& out, const nlohmann::ordered_json& v);
void writeJSON(std::ostream& out, const nlohmann::json& v);

// s in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (the %q form of messages).
std::string quote(std::string_view s);

}  // namespace varnix
