#include "hub/body.hpp"

#include "common/gzip.hpp"
#include "hub/api.hpp"

#include <algorithm>
#include <atomic>

namespace varnix::hub {
namespace {

std::atomic<std::size_t> bodiesInMemory{0};

}  // namespace

bool BodyCharge::raise(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  std::size_t more = bytes - bytes_;
  std::size_t now = bodiesInMemory.load();
  do {
    if (now + more > kMaxBodiesInMemory) return false;
  } while (!bodiesInMemory.compare_exchange_weak(now, now + more));
  bytes_ = bytes;
  return true;
}

void BodyCharge::reset() {
  bodiesInMemory -= std::exchange(bytes_, 0);
}

BodyDecoder::BodyDecoder() = default;
BodyDecoder::~BodyDecoder() = default;
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;

void BodyDecoder::start(BodyRule rule, bool gzip, Sink sink) {
  rule_ = rule;
  gzip_ = gzip;
  sink_ = std::move(sink);
  decoded_ = 0;
  expected_ = 0;
  std::string().swap(out_);
  charge_.reset();
  z_.reset();
  wire_ = 0;
  failure_.reset();
}

// Leaves the decoder in place: this may run from inside its sink. feed()
// drops it on the way out.
Result<void> BodyDecoder::failWith(int status, std::string message) {
  failure_ = httpError(status, std::move(message));
  std::string().swap(out_);
  charge_.reset();
  return fail(*failure_);
}

Result<void> BodyDecoder::expect(std::uint64_t wireLength) {
  if (failure_) return fail(*failure_);
  if (wireLength > rule_.limit) return failWith(413, fmt::format("body exceeds {} bytes", rule_.limit));
  if (!gzip_) expected_ = static_cast<std::size_t>(wireLength);
  return {};
}

Result<void> BodyDecoder::append(std::string_view piece) {
  if (piece.size() > rule_.limit - decoded_)
    return failWith(413, fmt::format("body exceeds {} bytes{}", rule_.limit, gzip_ ? " decoded" : ""));
  decoded_ += piece.size();
  if (sink_) {
    if (auto r = sink_(piece); !r) {
      failure_ = r.error();
      return r;
    }
    return {};
  }
  // What is held counts against the budget; small bodies do not, so that a
  // full budget never stops the requests that need only a few KiB.
  if (rule_.limit > kMaxSmallBody && !charge_.raise(out_.size() + piece.size()))
    return failWith(503, fmt::format("hub busy: request bodies in memory would pass {} MiB; try again shortly",
                                     kMaxBodiesInMemory >> 20));
  if (out_.size() + piece.size() > out_.capacity()) {
    // Growing copies what is held, and for a moment both copies are
    // resident. So room doubles only while small; past that it is made
    // once for the declared length, or the limit when none was declared:
    // room not yet written is address space, not memory.
    constexpr std::size_t kDoubleUpTo = 4u << 20;
    std::size_t need = out_.size() + piece.size();
    std::size_t room = std::max(need, 2 * out_.capacity());
    if (expected_ != 0 || room > kDoubleUpTo) room = std::max(need, expected_ ? expected_ : rule_.limit);
    out_.reserve(std::min(room, rule_.limit));
  }
  out_.append(piece);
  return {};
}

Result<void> BodyDecoder::feed(std::string_view in) {
  if (failure_) return fail(*failure_);
  wire_ += in.size();
  // A gzip body is sent only when shorter than the plain one.
  if (wire_ > rule_.limit) return failWith(413, fmt::format("body exceeds {} bytes", rule_.limit));
  if (!gzip_) return append(in);
  if (!z_) z_ = std::make_unique<Gunzip>();
  auto r = z_->feed(in, [this](std::string_view piece) { return append(piece); });
  if (r) return r;
  z_.reset();
  if (failure_) return r;
  // The decoder's own failure: the body is malformed, or zlib could not run.
  if (r.error().isKind(ErrorKind::Invalid)) return failWith(400, "malformed gzip body");
  return failWith(500, r.error().message());
}

Result<void> BodyDecoder::finish() {
  if (failure_) return fail(*failure_);
  if (gzip_ && (!z_ || !z_->finish())) return failWith(400, "truncated gzip body");
  return {};
}

std::string BodyDecoder::take() {
  z_.reset();
  return std::move(out_);
}

}  // namespace varnix::hub
