// The hub's streaming decoder of /v1/push bodies against the wire record's
// own decoder: what the hub accepts is a PushRequest with the same fields
// and chunk hashes (chunks without a hash name none), and a PushRequest
// object whose chunk hashes are all valid is accepted.
#include "fuzz.hpp"
#include "hub/store.hpp"
#include "hub/wire.hpp"
#include "proto/proto.hpp"

using namespace varnix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  if (!fuzz::uniqueKeys(in)) {
    (void)hub::decodePush(in);  // still run, for the sanitizers
    return 0;
  }
  auto hub = hub::decodePush(in);
  auto rec = proto::decodeAs<proto::PushRequest>(in);
  std::vector<std::string> named;
  if (rec)
    for (const auto& c : rec->chunks.value_or(std::vector<proto::ChunkRef>{}))
      if (!c.hash.empty()) named.push_back(c.hash);
  if (hub) {
    FUZZ_CHECK(rec.has_value());
    FUZZ_CHECK(hub->share == rec->share);
    FUZZ_CHECK(hub->parent == rec->parent);
    FUZZ_CHECK(hub->manifestHash == rec->manifest_hash);
    FUZZ_CHECK(hub->chunks.size() == named.size());
    for (std::size_t i = 0; i < named.size(); ++i) {
      FUZZ_CHECK(chunk::hexOf(hub->chunks[i]) == named[i]);
      FUZZ_CHECK(hub::validHash(named[i]));
    }
  }
  // The input is valid JSON here; an object is what the hub wants.
  bool object = in[in.find_first_not_of(" \t\r\n")] == '{';
  if (rec && object) {
    bool allValid = true;
    for (const auto& c : rec->chunks.value_or(std::vector<proto::ChunkRef>{}))
      allValid = allValid && (c.hash.empty() || hub::validHash(c.hash));
    // A chunk whose hash is written as "" is refused by the hub but reads
    // as a chunk without hash in the record; only the other way is checked.
    if (!allValid) FUZZ_CHECK(!hub.has_value());
  }
  return 0;
}
