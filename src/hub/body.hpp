// Request bodies as the hub receives them: the limits by kind of request,
// and the decoder that enforces them while the bytes arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace varnix {
class Gunzip;
}

namespace varnix::hub {

// Largest decoded body the hub accepts: a blob, or the hash lists of
// /v1/have and /v1/push.
inline constexpr std::size_t kMaxBody = 256u << 20;
// Largest body of any other request of an enrolled device (invites,
// publish, ...).
inline constexpr std::size_t kMaxSmallBody = 64u << 10;
// Largest body of POST /v1/blobs, many small blobs in one request; it is
// held whole, so it stays far below kMaxBody.
inline constexpr std::size_t kMaxBatchBody = 16u << 20;
// Largest body of a request without bearer: /v1/join, whose body is a
// token, a name, a key and a signature, and the public endpoints.
inline constexpr std::size_t kMaxAnonymousBody = 8u << 10;

// Most bytes all request bodies held in memory at once may take, whoever
// sends them: the largest one alone, so that a few requests near the limit
// (a gzip bomb is one) cannot add up to several times it. A request that
// would pass it is refused with 503.
inline constexpr std::size_t kMaxBodiesInMemory = kMaxBody;

// The bytes of one body counted against kMaxBodiesInMemory, given back
// when it is dropped or reset.
class BodyCharge {
 public:
  BodyCharge() = default;
  BodyCharge(BodyCharge&& o) noexcept : bytes_(std::exchange(o.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      reset();
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BodyCharge() { reset(); }
  // Raises the charge to bytes; false (and unchanged) when that would pass
  // the budget.
  bool raise(std::size_t bytes);
  void reset();

 private:
  std::size_t bytes_ = 0;
};

// What the body of a request may be, decided from its header alone: the
// most bytes it may decode to, and whether it may arrive gzip-compressed
// (only for a request whose bearer is known).
struct BodyRule {
  std::size_t limit = kMaxAnonymousBody;
  bool gzip = false;
};

// A request body decoded while it arrives: plain bytes are appended and a
// gzip body is inflated piece by piece, and either is refused as soon as
// its decoded size passes the rule's limit. So a request never holds more
// than its limit (plus one read buffer), whatever it sends; no compressed
// copy is ever kept. Errors carry the status to answer with (400 or 413).
class BodyDecoder {
 public:
  BodyDecoder();
  ~BodyDecoder();
  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;

  // Starts a body under rule; gzip says the request declared it so (the
  // caller has checked that the rule allows it). With a sink, decoded bytes
  // go to it as they come instead of being kept.
  using Sink = std::function<Result<void>(std::string_view)>;
  void start(BodyRule rule, bool gzip, Sink sink = {});
  // The body's declared length, when known: refused at once when past the
  // limit.
  Result<void> expect(std::uint64_t wireLength);
  Result<void> feed(std::string_view wire);
  // Checks that a gzip body ended with its stream.
  Result<void> finish();
  // The decoded body; the decoder is empty afterwards.
  std::string take();
  std::uint64_t wireBytes() const { return wire_; }
  std::size_t limit() const { return rule_.limit; }
  // The error that stopped decoding, if any.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  Result<void> append(std::string_view piece);
  Result<void> failWith(int status, std::string message);

  BodyRule rule_;
  bool gzip_ = false;
  Sink sink_;
  std::uint64_t decoded_ = 0;
  std::size_t expected_ = 0;  // a plain body's declared length, 0 if unknown
  std::string out_;
  // out_'s bytes; kept until the decoder ends or restarts, so that it also
  // covers the handling of the body taken from it.
  BodyCharge charge_;
  std::unique_ptr<Gunzip> z_;
  std::uint64_t wire_ = 0;
  std::optional<Error> failure_;
};

}  // namespace varnix::hub
