#include "common/names.hpp"

namespace varnix {

std::string shortID(std::string_view id) { return std::string(id.substr(0, 12)); }

std::pair<std::string, std::string> splitShare(std::string_view arg) {
  size_t slash = arg.find('/');
  if (slash == std::string_view::npos) return {std::string(arg), ""};
  return {std::string(arg.substr(0, slash)), std::string(arg.substr(slash + 1))};
}

}  // namespace varnix
