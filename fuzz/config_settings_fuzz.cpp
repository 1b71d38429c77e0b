// config.toml: what loads is what the partial result holds; tables and keys
// the program does not know change nothing; and the same document written
// out by the TOML library loads as the same settings.
#include <sstream>

#include <toml++/toml.h>

#include "config/config.hpp"
#include "fuzz.hpp"

using namespace varnix;

namespace {

bool same(const config::Settings& a, const config::Settings& b) {
  return a.Transfer.MaxKbps == b.Transfer.MaxKbps && a.Transfer.Compress == b.Transfer.Compress &&
         a.Secrets.ExtraPatterns == b.Secrets.ExtraPatterns && a.Sync.RescanSeconds == b.Sync.RescanSeconds &&
         a.Sync.IgnoreDefaults == b.Sync.IgnoreDefaults;
}

Result<config::Settings> load(std::string_view text, config::Settings* partial = nullptr) {
  const std::string& dir = fuzz::scratchDir();
  fuzz::writeFile(config::settingsPath(dir), text);
  return config::LoadSettings(dir, partial);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  config::Settings partial;
  partial.Transfer.MaxKbps = -12345;  // overwritten on every path
  auto s = load(in, &partial);
  if (!s) {
    FUZZ_CHECK(!s.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(same(*s, partial));

  auto extra = load(std::string(in) + "\n[varnix_fuzz_unknown]\nkey = 1\n");
  FUZZ_CHECK(extra.has_value() && same(*extra, *s));

  toml::table doc;
  try {
    doc = toml::parse(in);
  } catch (const toml::parse_error&) {
    FUZZ_CHECK(false);  // the loader accepted it
  }
  std::ostringstream out;
  out << toml::toml_formatter(doc);
  auto rewritten = load(out.str());
  FUZZ_CHECK(rewritten.has_value() && same(*rewritten, *s));
  return 0;
}
