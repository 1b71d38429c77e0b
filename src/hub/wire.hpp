// Streaming decoders for the two request bodies that can carry hundreds of
// thousands of hashes (/v1/have and /v1/push). They read the JSON text in
// one pass and keep only the fields the hub needs, so a large body is never
// held twice (once as text and again as a document tree).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"

namespace varnix::hub {

using HashText = std::array<char, 64>;

inline std::string_view hashView(const HashText& h) { return {h.data(), h.size()}; }

struct HaveBody {
  std::vector<HashText> hashes;
};

struct PushBody {
  std::string share;
  std::string parent;
  std::string manifestHash;
  std::vector<chunk::Digest> chunks;  // hashes of the chunk references
};

// A push by delta: the push's fields, the chunk references the parent does
// not name, and the delta's JSON text.
struct DeltaPushBody {
  PushBody push;
  std::string delta;
};

// Each fails with a message fit for a 400 answer: malformed JSON, a field
// of the wrong type, or a hash that is not 64 lower-case hex digits.
Result<HaveBody> decodeHave(std::string_view json);
Result<PushBody> decodePush(std::string_view json);
Result<DeltaPushBody> decodeDeltaPush(std::string_view json);

}  // namespace varnix::hub
