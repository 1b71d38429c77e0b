// state.json: whatever loads is written back by the program's own encoder
// to text that loads as the same map, and that text is canonical.
#include "config/config.hpp"
#include "fuzz.hpp"

using namespace varnix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = fuzz::scratchDir();
  fuzz::writeFile(config::statePath(dir), fuzz::text(data, size));
  auto m = config::LoadState(dir);
  if (!m) return 0;

  std::string text = config::encodeState(*m);
  fuzz::writeFile(config::statePath(dir), text);
  auto again = config::LoadState(dir);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *m);
  FUZZ_CHECK(config::encodeState(*again) == text);
  return 0;
}
