#include "common/json.hpp"

#include <array>
#include <cstdint>

namespace varnix {

// Requires i < s.size(). The lead byte fixes the length and its payload bits; C0, C1 and F5 upward
// can only start overlong or out-of-range forms and are rejected, as is a lone continuation byte.
size_t utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as invalid.
  if (i + n > s.size()) return 0;
  // Each continuation byte must be 10xxxxxx and adds six bits: for C3 A9, v goes from 0x03 to
  // (0x03 << 6) | 0x29 = 0xE9.
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // Overlongs the lead byte cannot exclude (E0 below 0x800, F0 below 0x10000), values past
  // U+10FFFF and UTF-16 surrogates are rejected after decoding.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes four lowercase hex digits of the low 16 bits only, so callers pass values up to 0xFFFF.
void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Code points outside the printable set (letters, marks, numbers,
// punctuation, symbols, ASCII space) that a terminal shows as blank,
// invisible or text-reordering: C1 controls, non-ASCII spaces, line and
// paragraph separators, format characters (zero-width, bidirectional),
// private use and noncharacters. Unassigned code points are not listed.
bool nonPrintable(uint32_t cp) {
  static constexpr struct {
    uint32_t lo, hi;
  } kRanges[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // the last two code points of every plane
  for (const auto& r : kRanges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

// Shared by both overloads of encodeJSON and writeJSON; a negative indent gives compact output and
// makes newline do nothing. With indent 2, {"a":[1]} becomes "{", then "a": [ on a line indented
// two spaces, 1 indented four, ] indented two and } at column zero.
template <class J>
void encodeValue(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Empty containers stay on one line, with nothing between the brackets.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // Members follow the value's iteration order: insertion order for ordered_json, sorted keys
      // for json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendJSONString(out, it.key());
        // Keys are escaped the same way as string values.
        out += indent < 0 ? ":" : ": ";
        encodeValue(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        encodeValue(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      appendJSONString(out, v.template get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null need no escaping.
      out += v.dump();
      return;
  }
}

}  // namespace

namespace {

// Printable ASCII that goes out as it is: most of every path and all of a
// hash, appended a run at a time.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Quote, backslash and the three HTML-sensitive characters are left out so the escape branch
  // handles them; DEL (0x7F) counts as plain.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    // The run is copied in one append; if it reaches the end of s there is nothing left to escape.
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendU(out, c); break;
        default:
          if (c < 0x20) appendU(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      appendU(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

std::string encodeJSON(const nlohmann::ordered_json& v) {
  std::string out;
  encodeValue(out, v, -1, 0);
  return out;
}

std::string encodeJSON(const nlohmann::json& v) {
  std::string out;
  encodeValue(out, v, -1, 0);
  return out;
}

void writeJSON(std::ostream& out, const nlohmann::ordered_json& v) {
  // The whole text is built first and written with a single stream insertion.
  std::string s;
  encodeValue(s, v, 2, 0);
  s += '\n';
  out << s;
}

void writeJSON(std::ostream& out, const nlohmann::json& v) {
  std::string s;
  encodeValue(s, v, 2, 0);
  s += '\n';
  out << s;
}

// Unlike appendJSONString, invalid bytes keep their value as \xNN instead of being replaced, and
// HTML characters are not escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other C0 controls and DEL use two lowercase hex digits, so 0x1B gives \x1b.
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else if (nonPrintable(cp)) {
          if (cp <= 0xFFFF) {
            appendU(out, cp);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
          }
        } else {
          // Everything else is copied as its original n bytes.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace varnix
