// The event stream's line splitter: fed in arbitrary pieces it gives the
// same lines, and fails at the same line, as fed whole; the lines joined by
// "\n" are the stream again. A data line written from an event reads back
// as that event.
#include "fuzz.hpp"
#include "transport/lines.hpp"

using namespace varnix;

namespace {

struct Split {
  std::vector<std::string> lines;
  bool ok = true;
};

Split split(const std::vector<std::string_view>& pieces, std::size_t maxLine) {
  Split s;
  std::string carry;
  auto onLine = [&](std::string_view l) { s.lines.emplace_back(l); };
  for (auto p : pieces) {
    if (!transport::splitLines(carry, p, maxLine, onLine)) {
      s.ok = false;
      return s;
    }
  }
  if (!carry.empty()) onLine(carry);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{fuzz::text(data, size)};
  std::uint8_t seed = r.byte();
  // Small limits reach the overlong-line failure; 0 means the client's own.
  std::size_t maxLine = r.byte();
  if (maxLine == 0) maxLine = 1 << 20;
  std::string_view stream = r.rest;

  Split whole = split({stream}, maxLine);
  Split cut = split(fuzz::pieces(stream, seed, 1 + seed % 17), maxLine);
  FUZZ_CHECK(whole.ok == cut.ok);
  FUZZ_CHECK(whole.lines == cut.lines);
  for (const auto& l : whole.lines) {
    FUZZ_CHECK(l.find('\n') == std::string::npos);
    FUZZ_CHECK(l.size() <= maxLine);
  }
  if (whole.ok) {
    std::string joined;
    for (std::size_t i = 0; i < whole.lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += whole.lines[i];
    }
    // The stream ends with a newline, or its last line is the carry; an
    // empty last line after a final newline is not reported.
    std::string_view want = stream;
    if (!want.empty() && want.back() == '\n') want.remove_suffix(1);
    FUZZ_CHECK(joined == want);
  }

  for (const auto& l : whole.lines) {
    auto ev = transport::eventLine(l);
    if (!ev) continue;
    FUZZ_CHECK(l.starts_with("data: "));
    auto again = transport::eventLine("data: " + proto::encode(*ev) + "\r");
    FUZZ_CHECK(again && again->share == ev->share && again->snapshot == ev->snapshot);
  }
  return 0;
}
