// daemon.toml: whatever loads is written back by the program's own encoder
// to text that loads as the same record, and that text is canonical (a
// second round gives the same bytes).
#include "config/config.hpp"
#include "fuzz.hpp"

using namespace varnix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = fuzz::scratchDir();
  fuzz::writeFile(config::daemonPath(dir), fuzz::text(data, size));
  auto d = config::LoadDaemon(dir);
  if (!d) return 0;

  std::string text = config::encodeDaemon(*d);
  fuzz::writeFile(config::daemonPath(dir), text);
  auto again = config::LoadDaemon(dir);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *d);
  FUZZ_CHECK(config::encodeDaemon(*again) == text);
  return 0;
}
