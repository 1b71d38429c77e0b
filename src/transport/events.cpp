// Following the hub's event stream.
#include "transport/http.hpp"
#include "transport/lines.hpp"

namespace varnix::transport {
namespace {

// Starting capacity of the line buffer; a line may grow past it, up to kMaxEventLine.
constexpr std::size_t kMaxEventLine = 1048576;
constexpr std::size_t kEventLineStart = 65536;

}  // namespace

Result<void> Client::Events(std::stop_token stop, std::string_view share, const EventFn& fn,
                            const std::function<void()>& onOpen) {
  std::string url = base_ + "/v1/events";
  if (!share.empty()) url += "?share=" + queryEscape(share);
  Transfer t(*this, "GET", url);
  t.stop = stop;
  // The stream may sit idle for long between events, so it is exempt from the stall abort that
  // other transfers get.
  t.stallLimit = false;
  t.onOpen = onOpen;
  t.headers.push_back(bearerHeader(Bearer()));
  std::string line;
  line.reserve(kEventLineStart);
  auto handle = [&](std::string_view l) {
    if (auto ev = eventLine(l)) fn(ev->share, ev->snapshot);
  };
  // line carries an unfinished line from one body piece to the next.
  t.onBody = [&](std::string_view d) -> Result<void> { return splitLines(line, d, kMaxEventLine, handle); };
  if (auto r = t.run(); !r) return r;
  if (!ok2xx(t.status)) return fail(apiError(t.status, t.errBody));
  // A last line that the hub sent without a line end is still handled once the stream ends.
  if (!line.empty()) handle(line);
  return {};
}

}  // namespace varnix::transport
