/*
 * Cuts stream pieces into lines, keeping an unfinished tail in carry between calls, and picks
 * events out of "data: " lines.
 */
#include "transport/lines.hpp"

namespace varnix::transport {

Result<void> splitLines(std::string& carry, std::string_view d, std::size_t maxLine, const LineFn& onLine) {
  while (!d.empty()) {
    size_t nl = d.find('\n');
    std::string_view part = d.substr(0, nl);
    // Counts carry plus the new part: maxLine 10 with 6 carried and 5 new bytes fails.
    if (carry.size() + part.size() > maxLine) return failf("varnix: event stream line longer than {} bytes", maxLine);
    if (nl == std::string_view::npos) {
      carry.append(part);
      break;
    }
    // A line wholly inside this piece is passed on without copying.
    if (carry.empty()) {
      onLine(part);
    } else {
      carry.append(part);
      onLine(carry);
      carry.clear();
    }
    d.remove_prefix(nl + 1);
  }
  return {};
}

std::optional<proto::Event> eventLine(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  // Each data line stands alone; everything else on the stream is ignored.
  if (l.size() < 6 || l.substr(0, 6) != "data: ") return std::nullopt;
  proto::Event ev;
  if (!proto::decode(l.substr(6), ev)) return std::nullopt;
  return ev;
}

}  // namespace varnix::transport
