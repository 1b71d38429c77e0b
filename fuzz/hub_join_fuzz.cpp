// The hub's /v1/join path, decoder and checks included, on a store without
// any join token: every body is refused with a 4xx answer that is a JSON
// error record (never a 500, never an enrolment), a body that is not a
// JoinRequest is a 400, and the record itself round-trips.
#include <memory>

#include "fuzz.hpp"
#include "hub/api.hpp"
#include "hub/store.hpp"
#include "proto/proto.hpp"

using namespace varnix;

namespace {

struct Hub {
  std::unique_ptr<hub::Store> store;
  hub::Metrics metrics;
  std::unique_ptr<hub::Api> api;
};

Hub& theHub() {
  static Hub* h = [] {
    auto* h = new Hub;
    auto s = hub::openStore({.dataDir = fuzz::scratchDir() + "/hub"});
    if (!s) {
      std::fprintf(stderr, "open store: %s\n", s.error().message().c_str());
      std::abort();
    }
    h->store = std::move(*s);
    h->api = std::make_unique<hub::Api>(*h->store, h->metrics);
    return h;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  hub::Request req;
  req.method = "POST";
  req.target = "/v1/join";
  req.body = std::string(in);
  hub::Response res = theHub().api->handle(req);
  FUZZ_CHECK(res.status >= 400 && res.status <= 499);
  FUZZ_CHECK(!res.blob);
  auto err = proto::decodeAs<proto::Error>(res.body);
  FUZZ_CHECK(err.has_value() && !err->error.empty());

  auto rec = proto::decodeAs<proto::JoinRequest>(in);
  if (!rec) {
    FUZZ_CHECK(res.status == 400);
    return 0;
  }
  if (rec->pubkey.size() != 32 || rec->signature.size() != 64) FUZZ_CHECK(res.status == 400);
  std::string once = proto::encode(*rec);
  auto again = proto::decodeAs<proto::JoinRequest>(once);
  FUZZ_CHECK(again.has_value() && proto::encode(*again) == once);
  return 0;
}
