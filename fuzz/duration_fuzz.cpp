// Durations: every duration formats to text that parses back to it, and
// whatever text parses formats to text that parses to the same duration.
// The first eight bytes are a duration; all of the input is also parsed.
#include "common/duration.hpp"
#include "fuzz.hpp"

using namespace varnix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view whole = fuzz::text(data, size);
  fuzz::Reader r{whole};
  Duration d(static_cast<std::int64_t>(r.u64()));
  std::string text = formatDuration(d);
  auto back = parseDuration(text);
  FUZZ_CHECK(back && *back == d);

  if (auto p = parseDuration(whole)) {
    auto again = parseDuration(formatDuration(*p));
    FUZZ_CHECK(again && *again == *p);
  }
  return 0;
}
