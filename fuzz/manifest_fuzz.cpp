// Manifest decoding: whatever decodes re-encodes to bytes that decode to the
// same manifest, and encoding is canonical (a second round gives the same
// bytes). The hub reads a manifest's chunks without building its entries,
// and answers as the decoder does: the same chunks or the same refusal. The
// fast reader of the written form agrees with the general decoder, accepts
// only bytes that re-encode to themselves, and reads everything the encoder
// writes without an escape.
#include "fuzz.hpp"
#include "hub/content.hpp"
#include "manifest/manifest.hpp"

using namespace varnix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  if (auto fast = manifest::UnmarshalCanonical(in)) {
    auto general = manifest::UnmarshalAnyForm(in);
    FUZZ_CHECK(general.has_value() && *general == *fast);
    auto bytes = fast->Marshal();
    FUZZ_CHECK(bytes.has_value() && *bytes == in);
  }
  auto unchecked = manifest::UnmarshalUnchecked(in);
  auto anyPaths = hub::manifestChunks(in, false);
  FUZZ_CHECK(unchecked.has_value() == anyPaths.has_value());
  if (!unchecked) FUZZ_CHECK(unchecked.error().message() == anyPaths.error().message());
  auto m = manifest::Unmarshal(in);
  auto chunks = hub::manifestChunks(in);
  FUZZ_CHECK(m.has_value() == chunks.has_value());
  if (!m) {
    FUZZ_CHECK(m.error().message() == chunks.error().message());
    return 0;
  }

  std::vector<chunk::Digest> named;
  for (const auto& e : m->Entries) named.insert(named.end(), e.Chunks.begin(), e.Chunks.end());
  FUZZ_CHECK(*chunks == named);

  auto bytes = m->Marshal();
  FUZZ_CHECK(bytes.has_value());
  FUZZ_CHECK(manifest::UnmarshalCanonical(*bytes).has_value() || bytes->find('\\') != std::string::npos);
  auto again = manifest::Unmarshal(*bytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *m);
  auto bytes2 = again->Marshal();
  FUZZ_CHECK(bytes2.has_value() && *bytes2 == *bytes);
  return 0;
}
