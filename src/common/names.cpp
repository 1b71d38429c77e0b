#include "common/names.hpp"

namespace varnix {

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

}  // namespace varnix
