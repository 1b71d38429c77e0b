/*
 * Runs libcurl's global setup exactly once per process through std::call_once.
 */
#include "common/curl.hpp"

#include <mutex>

#include <curl/curl.h>

namespace varnix {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace varnix
