// The hub's streaming decoder of /v1/have bodies against the wire record's
// own decoder: what the hub accepts is a HaveRequest naming the same
// hashes, all valid, and a HaveRequest object whose hashes are all valid
// is accepted.
#include "fuzz.hpp"
#include "hub/store.hpp"
#include "hub/wire.hpp"
#include "proto/proto.hpp"

using namespace varnix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  if (!fuzz::uniqueKeys(in)) {
    (void)hub::decodeHave(in);  // still run, for the sanitizers
    return 0;
  }
  auto hub = hub::decodeHave(in);
  auto rec = proto::decodeAs<proto::HaveRequest>(in);
  if (hub) {
    FUZZ_CHECK(rec.has_value());
    std::vector<std::string> want = rec->hashes.value_or(std::vector<std::string>{});
    FUZZ_CHECK(hub->hashes.size() == want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      FUZZ_CHECK(hub::hashView(hub->hashes[i]) == want[i]);
      FUZZ_CHECK(hub::validHash(want[i]));
    }
  }
  // The input is valid JSON here; an object is what the hub wants.
  bool object = in[in.find_first_not_of(" \t\r\n")] == '{';
  if (rec && object) {
    bool allValid = true;
    for (const auto& h : rec->hashes.value_or(std::vector<std::string>{})) allValid = allValid && hub::validHash(h);
    FUZZ_CHECK(hub.has_value() == allValid);
  }
  return 0;
}
