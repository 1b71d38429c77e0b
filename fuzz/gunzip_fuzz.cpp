// The two gzip decoders: the client's bounded one and the hub's body decoder. The
// first byte picks the test:
// - even: the rest is taken as plain data, compressed at the client's and
//   the hub's levels, and must come back unchanged from both decoders;
// - odd: the rest is taken as a gzip stream; the client's decoder gives the
//   same outcome fed whole or in pieces, agrees with the hub's decoder, and
//   a size limit refuses exactly the streams that decode to more.
#include <optional>

#include "fuzz.hpp"
#include "hub/api.hpp"
#include "transport/client.hpp"
#include "common/gzip.hpp"

using namespace varnix;

namespace {

struct Outcome {
  bool ok = false;
  bool tooLarge = false;
  std::string out;
};

Outcome clientGunzip(const std::vector<std::string_view>& pieces, std::size_t limit) {
  Outcome o;
  Gunzip gz;
  for (auto p : pieces) {
    if (!gz.feed(p, o.out, limit, o.tooLarge)) return o;
  }
  o.ok = gz.finish().has_value();
  return o;
}

// The hub's decoder, the body fed whole under the largest limit.
std::optional<std::string> hubGunzip(std::string_view wire) {
  hub::BodyDecoder d;
  d.start(hub::BodyRule{hub::kMaxBody, true}, true);
  if (!d.feed(wire) || !d.finish()) return std::nullopt;
  return d.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{fuzz::text(data, size)};
  std::uint8_t mode = r.byte();
  std::string_view in = r.rest;

  if (mode % 2 == 0) {
    std::string gz = gzipBytes(in);
    auto back = clientGunzip(fuzz::pieces(gz, mode, 1 + mode), in.size());
    FUZZ_CHECK(back.ok && back.out == in);
    FUZZ_CHECK(hubGunzip(gz) == in);
    auto viaClient = clientGunzip({gzipBytes(in, kGzipFastLevel)}, in.size());
    FUZZ_CHECK(viaClient.ok && viaClient.out == in);
    return 0;
  }

  const std::size_t unlimited = hub::kMaxBody;
  Outcome whole = clientGunzip({in}, unlimited);
  Outcome cut = clientGunzip(fuzz::pieces(in, mode, 1 + mode / 2), unlimited);
  FUZZ_CHECK(whole.ok == cut.ok);
  if (whole.ok) FUZZ_CHECK(whole.out == cut.out);

  auto viaHub = hubGunzip(in);
  FUZZ_CHECK(viaHub.has_value() == whole.ok);
  if (viaHub) FUZZ_CHECK(*viaHub == whole.out);

  if (whole.ok) {
    // A limit just below the size refuses the stream as too large; the
    // exact size passes.
    if (!whole.out.empty()) {
      Outcome under = clientGunzip({in}, whole.out.size() - 1);
      FUZZ_CHECK(!under.ok && under.tooLarge);
    }
    Outcome exact = clientGunzip({in}, whole.out.size());
    FUZZ_CHECK(exact.ok && exact.out == whole.out);
  }
  return 0;
}
