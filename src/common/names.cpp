/*
 * Converts between text forms used for share arguments, snapshot ids and URL query components.
 * Each function is self-contained and works on bytes, not characters.
 */
#include "common/names.hpp"

namespace varnix {

// substr clamps to the size, so a shorter id comes back whole.
std::string shortID(std::string_view id) { return std::string(id.substr(0, 12)); }

std::pair<std::string, std::string> splitShare(std::string_view arg) {
  size_t slash = arg.find('/');
  if (slash == std::string_view::npos) return {std::string(arg), ""};
  return {std::string(arg.substr(0, slash)), std::string(arg.substr(slash + 1))};
}

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Each byte is handled on its own, so "a b/é" becomes "a+b%2F%C3%A9" with uppercase hex.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < s.size(); k++) {
    if (s[k] == '+') {
      out += ' ';
    } else if (s[k] == '%') {
      // A "%" needs two more characters: "%4" at the end or "%zz" gives none, while "%41" gives
      // "A".
      if (k + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[k + 1]), lo = hexValue(s[k + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      k += 2;
    } else {
      out += s[k];
    }
  }
  return out;
}

}  // namespace varnix
