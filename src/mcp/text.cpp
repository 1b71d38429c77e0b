/*
 * Text helpers for the MCP server. replaceInvalidUTF8 and hasControl step through the input one
 * UTF-8 sequence at a time with utf8Len, treating a zero length as one bad byte. parseJSON swaps
 * bad bytes for U+FFFD before parsing and stops the parse by throwing TooDeep once nesting passes
 * kMaxDepth. appendJSON writes values back compactly, sending strings to appendJSONString and
 * floating-point numbers to appendDouble.
 */
#include "mcp/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "common/json.hpp"

namespace varnix::mcp::text {
namespace {

constexpr int kMaxDepth = 10000;

// Tag thrown from the parse callback; it unwinds out of nlohmann::json::parse and parseJSON
// catches it as a depth failure.
struct TooDeep {};

void appendDouble(std::string& out, double f) {
  // Shortest round-trip digits; plain notation for the usual range, the
  // exponent form with at least one exponent digit outside it.
  double abs = std::fabs(f);
  bool sci = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (sci) {
    size_t n = s.size();
    // Trims the leading zero of a two-digit negative exponent, so 1.5e-07 becomes 1.5e-7; positive
    // and three-digit exponents stay as to_chars wrote them.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return;
  }
  // Spell the shortest digits out in plain notation (padding with zeros
  // rather than printing the binary value's exact digits).
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  std::string digits;
  bool neg = s[0] == '-';
  for (size_t i = neg ? 1 : 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  if (neg) out += '-';
  // Worked cases: 0.00125 is 1.25e-03, digits 125, giving 0.00125; 1500 is 1.5e+03, giving 15 plus
  // two zeros; 123.45 splits 12345 after exp+1 = 3 digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
}

}  // namespace

std::string replaceInvalidUTF8(std::string_view s, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = utf8Len(s, i, &cp);
    // Only the one byte that starts no valid sequence is replaced, so the following byte is tried
    // again as a possible start.
    if (n == 0) {
      out += with;
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool hasControl(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) {
      ++i;
      continue;
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += n;
  }
  return false;
}

Result<nlohmann::json> parseJSON(std::string_view text) {
  // Cleaned first so the parser sees only valid UTF-8 and bad bytes read as U+FFFD.
  std::string clean = replaceInvalidUTF8(text, "\xEF\xBF\xBD");
  try {
    // Runs for every parse event; returning true keeps each value.
    auto cb = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxDepth) throw TooDeep{};
      return true;
    };
    return nlohmann::json::parse(clean, cb);
  } catch (const TooDeep&) {
    return failf("exceeded max depth");
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()));
  }
}

// Recurses through the value; objects keep insertion order because the type is ordered_json, and
// null, booleans and integers go through dump.
void appendJSON(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, it.key());
        out += ':';
        appendJSON(out, it.value());
      }
      out += '}';
      return;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendJSON(out, e);
      }
      out += ']';
      return;
    }
    case T::string:
      appendJSONString(out, v.get_ref<const std::string&>());
      return;
    case T::number_float:
      appendDouble(out, v.get<double>());
      return;
    default:
      out += v.dump();
      return;
  }
}

}  // namespace varnix::mcp::text
