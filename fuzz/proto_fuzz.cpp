// Every wire record: whatever decodes re-encodes to bytes that decode to
// the same record, and encoding is canonical. The first byte picks the
// record; the rest is its JSON. Base64 round-trips on the side.
#include "fuzz.hpp"
#include "proto/proto.hpp"

using namespace varnix;

namespace {

template <class T>
void roundTrip(std::string_view json) {
  T v{};
  if (!proto::decode(json, v)) return;
  std::string once = proto::encode(v);
  T w{};
  FUZZ_CHECK(proto::decode(once, w).has_value());
  // Every field is written, so equal bytes mean equal records.
  FUZZ_CHECK(proto::encode(w) == once);
}

void base64(std::string_view in) {
  std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  std::string enc = proto::base64Encode(raw);
  FUZZ_CHECK(enc.size() % 4 == 0);
  auto dec = proto::base64Decode(enc);
  FUZZ_CHECK(dec.has_value() && std::equal(dec->begin(), dec->end(), raw.begin(), raw.end()));
  if (auto d = proto::base64Decode(in)) {
    auto back = proto::base64Decode(proto::base64Encode(*d));
    FUZZ_CHECK(back.has_value() && *back == *d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{fuzz::text(data, size)};
  std::uint8_t which = r.byte();
  std::string_view json = r.rest;
  switch (which % 19) {
    case 0: roundTrip<proto::JoinRequest>(json); break;
    case 1: roundTrip<proto::JoinResponse>(json); break;
    case 2: roundTrip<proto::HaveRequest>(json); break;
    case 3: roundTrip<proto::HaveResponse>(json); break;
    case 4: roundTrip<proto::ChunkRef>(json); break;
    case 5: roundTrip<proto::PushRequest>(json); break;
    case 6: roundTrip<proto::PushResponse>(json); break;
    case 7: roundTrip<proto::HeadResponse>(json); break;
    case 8: roundTrip<proto::SnapshotInfo>(json); break;
    case 9: roundTrip<proto::LogResponse>(json); break;
    case 10: roundTrip<proto::Member>(json); break;
    case 11: roundTrip<proto::MembersResponse>(json); break;
    case 12: roundTrip<proto::InviteRequest>(json); break;
    case 13: roundTrip<proto::InviteResponse>(json); break;
    case 14: roundTrip<proto::InviteRevokeRequest>(json); break;
    case 15: roundTrip<proto::PublishRequest>(json); break;
    case 16: roundTrip<proto::Event>(json); break;
    case 17: roundTrip<proto::Error>(json); break;
    default: base64(json); break;
  }
  return 0;
}
