// MCP argument validation. The first byte picks a tool, the rest is the
// call's arguments as JSON. What is accepted becomes a command line whose
// values can never be read as options: every value follows "--" or sits in
// an "--option=" word, and each passed the check of its kind. The decision
// depends on the JSON value only, not on how its text is written.
#include <filesystem>

#include "mcp/mcp.hpp"
#include "mcp/text.hpp"
#include "common/duration.hpp"
#include "fuzz.hpp"

using namespace varnix;

namespace {

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool shareName(std::string_view s) {
  if (s.empty() || s.size() > 128 || s.front() == '.' || s.front() == '-' || s.back() == '.') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

void checkArgs(const mcp::ToolSpec& tool, const std::vector<std::string>& args) {
  FUZZ_CHECK(!args.empty());
  std::size_t dashes = 0;
  while (dashes < args.size() && args[dashes] != "--") ++dashes;
  FUZZ_CHECK(dashes < args.size());  // "--" is always there
  for (std::size_t i = 1; i < dashes; ++i) {
    FUZZ_CHECK(args[i].starts_with("--"));
    FUZZ_CHECK(!mcp::text::hasControl(args[i]));
  }
  std::vector<std::string> values(args.begin() + static_cast<std::ptrdiff_t>(dashes) + 1, args.end());
  for (const auto& v : values) FUZZ_CHECK(!v.empty() && !mcp::text::hasControl(v));

  std::string_view n = tool.name;
  if (n == "history" || n == "members" || n == "unmount" || n == "restore" || n == "deploy" || n == "publish" ||
      n == "mount") {
    // The share comes first, except for publish, where it follows the directory.
    const std::string& share = n == "publish" ? values.at(1) : values.at(0);
    auto slash = share.find('/');
    FUZZ_CHECK(shareName(share.substr(0, slash)));
    if (slash != std::string::npos) {
      FUZZ_CHECK(n == "mount");
      FUZZ_CHECK(mcp::relativePath(std::string_view(share).substr(slash + 1)));
    }
  }
  if (n == "restore" || n == "deploy") FUZZ_CHECK(hex64(values.at(1)));
  if (n == "restore" && values.size() > 2) FUZZ_CHECK(mcp::relativePath(values.at(2)));
  if (n == "publish") FUZZ_CHECK(std::filesystem::path(values.at(0)).is_absolute());
  if (n == "mount") FUZZ_CHECK(std::filesystem::path(values.at(1)).is_absolute());
  for (const auto& a : args) {
    if (a.starts_with("--for=")) {
      auto d = parseDuration(a.substr(6));
      FUZZ_CHECK(d && d->count() > 0);
    }
    if (a.starts_with("--limit=")) {
      long v = std::stol(a.substr(8));
      FUZZ_CHECK(v >= 1 && v <= 100);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{fuzz::text(data, size)};
  const auto& tools = mcp::catalogue();
  const mcp::ToolSpec& tool = tools[r.byte() % tools.size()];
  std::string_view raw = r.rest;

  auto args = mcp::commandArgs(raw, tool);
  if (args) checkArgs(tool, *args);

  // The same value written out again decides the same way.
  auto parsed = mcp::text::parseJSON(raw.empty() ? std::string_view("{}") : raw);
  if (!parsed) {
    FUZZ_CHECK(!args.has_value());
    return 0;
  }
  std::string rewritten = parsed->dump();
  // Numbers beyond a double are written as null: not the same value.
  auto reparsed = mcp::text::parseJSON(rewritten);
  if (!reparsed || *reparsed != *parsed) return 0;
  auto again = mcp::commandArgs(rewritten, tool);
  FUZZ_CHECK(args.has_value() == again.has_value());
  if (args) FUZZ_CHECK(*args == *again);
  else FUZZ_CHECK(args.error().message() == again.error().message());
  return 0;
}
