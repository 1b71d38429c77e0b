// Splitting the hub's event stream into lines: the stream arrives in pieces
// cut anywhere, and every line must come out whole and exactly once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "proto/proto.hpp"

namespace varnix::transport {

using LineFn = std::function<void(std::string_view line)>;

// Feeds one piece of a stream to the splitter. carry holds the start of a
// line that is not complete yet, from one call to the next; each complete
// line is passed to onLine without its "\n". A line (or the unfinished rest)
// longer than maxLine bytes fails the stream, after the lines before it were
// passed on. At the end of the stream a non-empty carry is the last line.
Result<void> splitLines(std::string& carry, std::string_view piece, std::size_t maxLine, const LineFn& onLine);

// The event one stream line announces: a "data: " line whose JSON decodes
// as an event (a trailing "\r" is dropped first); nothing for every other line.
std::optional<proto::Event> eventLine(std::string_view line);

}  // namespace varnix::transport
