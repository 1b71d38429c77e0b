// libcurl's process-wide setup, which must happen once before the first
// handle and is not thread-safe on its own.
#pragma once

namespace varnix {

// Initialises libcurl once per process; safe to call from any thread.
void curlGlobalInit();

}  // namespace varnix
