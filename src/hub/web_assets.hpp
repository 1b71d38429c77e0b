// The files of the hub's web pages (src/hub/web), compiled into the binary.
#pragma once

#include <string_view>
#include <vector>

namespace varnix::hub {

struct WebAsset {
  std::string_view name;  // file name, as served below /web/
  std::string_view text;
};

const std::vector<WebAsset>& webAssets();

}  // namespace varnix::hub
