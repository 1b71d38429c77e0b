// Batch downloads of chunks: used only once the hub offered them, and every
// way a batch answer can be wrong, against a scripted server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chunk/chunk.hpp"
#include "fault_server.hpp"
#include "proto/proto.hpp"
#include "transport/client.hpp"

namespace varnix::transport {
namespace {

using testsupport::Conn;
using testsupport::FaultServer;
using testsupport::Request;
using testsupport::response;

// The header line a head answer carries to offer batch downloads; servers pass it to response() as
// an extra header.
const std::string kOffer = std::string(proto::BlobGetHeader) + ": " + proto::BlobGetPath;

// Three distinct chunk contents, their digests in the same order, and a map from hex hash to bytes
// that the scripted servers answer from.
struct Blobs {
  std::vector<std::string> bytes{"first chunk", "second chunk", "third chunk"};
  std::vector<chunk::Digest> digests;
  std::map<std::string, std::string> byHash;
  Blobs() {
    for (const auto& b : bytes) {
      digests.push_back(chunk::HashDigest(b));
      byHash[chunk::Hash(b)] = b;
    }
  }
};

// The hashes a batch request names.
std::vector<std::string> asked(const Request& r) {
  // at() throws when the body has no "hashes" field, so a request in another shape fails the test
  // instead of reading as an empty list.
  const auto doc = nlohmann::json::parse(r.body);
  return doc.at("hashes").get<std::vector<std::string>>();
}

// One batch record: the record line for the hash and byte count, then exactly that many raw bytes;
// records are concatenated with nothing between them.
std::string record(std::string_view hash, std::string_view bytes) {
  std::string out;
  proto::appendBlobRecordLine(out, hash, bytes.size());
  out += bytes;
  return out;
}

// Collects what GetChunks hands on, checking the order.
struct Got {
  std::vector<std::string> chunks;
  // The callback checks that index i equals the number of chunks taken so far, so chunks must
  // arrive in the order asked, each index once, from 0; returning {} accepts the chunk.
  Client::ChunkFn fn() {
    return [this](std::size_t i, std::string_view data) -> Result<void> {
      EXPECT_EQ(i, chunks.size());
      chunks.emplace_back(data);
      return {};
    };
  }
};

// Only an offered batch with compression off goes to a single POST; without the offer, or with
// compression on, each chunk is fetched alone, even though BatchDownloads still reports the offer.
TEST(GetChunks, ManyToARequestOnlyOnceOfferedAndWithoutCompression) {
  Blobs blobs;
  struct Case {
    bool offered;
    bool compress;
    std::vector<std::string> targets;
  };
  std::vector<std::string> singles{"/v1/head?share=s"};
  // Four blob requests for four digests: the repeated digest at index 0 is fetched again, not
  // reused.
  for (int i : {0, 1, 2, 0}) singles.push_back("/v1/blob/" + chunk::Hash(blobs.bytes[i]));
  const Case cases[] = {
      {false, false, singles},
      {true, true, singles},
      {true, false, {"/v1/head?share=s", proto::BlobGetPath}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "offered " << tc.offered << ", compress " << tc.compress);
    // The head answer carries the offer only when the case says so; a batch request is answered
    // with records in the order asked; any other target is a single blob, whose hash follows the
    // 9-character "/v1/blob/" prefix.
    FaultServer srv([&](const Request& r, Conn& c, int) {
      if (r.target.starts_with("/v1/head")) {
        std::vector<std::string> h;
        if (tc.offered) h.push_back(kOffer);
        return void(c.write(response(200, R"({"head":""})", h)));
      }
      if (r.target == proto::BlobGetPath) {
        std::string body;
        for (const auto& h : asked(r)) body += record(h, blobs.byHash.at(h));
        return void(c.write(response(200, body)));
      }
      c.write(response(200, blobs.byHash.at(r.target.substr(9))));
    });
    auto c = Client::New(srv.url());
    c->SetCompress(tc.compress);
    // Head must run first, since the offer is learned from its answer.
    ASSERT_TRUE(c->Head("s"));
    EXPECT_EQ(c->BatchDownloads(), tc.offered);
    std::vector<chunk::Digest> want{blobs.digests[0], blobs.digests[1], blobs.digests[2], blobs.digests[0]};
    Got got;
    auto r = c->GetChunks(want, got.fn());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got.chunks, (std::vector<std::string>{blobs.bytes[0], blobs.bytes[1], blobs.bytes[2], blobs.bytes[0]}));
    std::vector<std::string> targets;
    for (const auto& q : srv.received()) targets.push_back(q.target);
    EXPECT_EQ(targets, tc.targets);
    // A batch must be a POST naming every wanted hash in order, duplicate included.
    if (targets.back() == proto::BlobGetPath) {
      EXPECT_EQ(srv.received().back().method, "POST");
      EXPECT_EQ(asked(srv.received().back()), (std::vector<std::string>{chunk::Hash(blobs.bytes[0]),
                                                                         chunk::Hash(blobs.bytes[1]),
                                                                         chunk::Hash(blobs.bytes[2]),
                                                                         chunk::Hash(blobs.bytes[0])}));
    }
  }
}

// Each case spoils the answer at the second chunk. Whatever the fault, the
// first chunk is handed on once, the second never, and a transient fault
// is retried for the chunks not handed on yet.
TEST(GetChunks, FaultyBatchAnswersFailWithoutHandingOnBadBytes) {
  Blobs blobs;
  const std::string a = chunk::Hash(blobs.bytes[0]), b = chunk::Hash(blobs.bytes[1]), c3 = chunk::Hash(blobs.bytes[2]);
  struct Case {
    const char* name;
    // The answer to a request for hashes, whose second chunk is spoilt when
    // it is asked for.
    std::function<void(const std::vector<std::string>& hashes, Conn& c)> answer;
    // How many batch requests the server should see before the client gives up.
    int attempts;
    std::string want;  // a part of the error message
  };
  // spoilt replaces only the record for b, so a retry that asks for b and c3 meets the same fault
  // at b.
  auto good = [&](const std::string& h) { return record(h, blobs.byHash.at(h)); };
  auto spoilt = [&](const std::vector<std::string>& hashes, const std::function<std::string(const std::string&)>& bad) {
    std::string body;
    for (const auto& h : hashes) body += h == b ? bad(h) : good(h);
    return body;
  };
  const Case cases[] = {
      {"wrong bytes",
       [&](const auto& hs, Conn& c) {
         // Same length as the real bytes and differing only in the case of one letter, so the
         // record parses and only the hash check fails.
         c.write(response(200, spoilt(hs, [&](const std::string& h) { return record(h, "second chunK"); })));
       },
       3, "varnix: blob " + b + " failed integrity check"},
      {"cut off within a chunk",
       [&](const auto& hs, Conn& c) {
         std::string body = spoilt(hs, good);
         std::string full = response(200, body);
         // full.size() - body.size() is the length of the status line and headers, so the cut
         // falls 3 bytes into chunk b's data; the first record arrives whole and is handed on.
         c.write(full.substr(0, full.size() - body.size() + body.find(blobs.bytes[1]) + 3));
         c.close();
       },
       3, "transfer closed"},
      {"ends cleanly before a chunk",
       [&](const auto& hs, Conn& c) {
         // The body stops cleanly before b, and its Content-Length matches, so the fault is a
         // short batch, not a broken transfer; on a retry the body is empty.
         std::string body;
         for (const auto& h : hs) {
           if (h == b) break;
           body += good(h);
         }
         c.write(response(200, body));
       },
       3, "varnix: batch answer ended after"},
      {"another chunk in its place",
       [&](const auto& hs, Conn& c) { c.write(response(200, spoilt(hs, [&](const std::string&) { return good(c3); }))); },
       3, "varnix: batch answer sent blob \"" + c3 + "\" for " + b},
      {"longer than any chunk",
       [&](const auto& hs, Conn& c) {
         c.write(response(200, spoilt(hs, [&](const std::string& h) {
           std::string line;
           // A record line announcing one byte more than MaxChunkSize, with no data after it; the
           // size must be refused from the line alone.
           proto::appendBlobRecordLine(line, h, static_cast<std::uint64_t>(MaxChunkSize) + 1);
           return line;
         })));
       },
       3, "exceeds"},
      {"malformed record",
       [&](const auto& hs, Conn& c) { c.write(response(200, spoilt(hs, [](const std::string&) { return "x 1\nx"; }))); },
       3, "varnix: batch answer: malformed record"},
      {"refused",
       [&](const auto& hs, Conn& c) {
         // A refusal is not retried and nothing is handed on, because no record is read from an
         // error answer.
         c.write(response(404, fmt::format(R"({{"error":"unknown blob {}"}})", hs.size() > 1 ? hs[1] : hs[0])));
       },
       1, "(status 404)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::vector<std::string>> requests;
    FaultServer srv([&](const Request& r, Conn& c, int) {
      // Every head answer here offers batches, so each later request is a batch.
      if (r.target.starts_with("/v1/head")) return void(c.write(response(200, R"({"head":""})", {kOffer})));
      requests.push_back(asked(r));
      tc.answer(requests.back(), c);
    });
    auto c = Client::New(srv.url());
    ASSERT_TRUE(c->Head("s"));
    Got got;
    auto r = c->GetChunks(blobs.digests, got.fn());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(tc.want), std::string::npos) << r.error().message();
    ASSERT_EQ(static_cast<int>(requests.size()), tc.attempts);
    // In the retried cases the first chunk is handed on only once, and the second request leaves
    // out a.
    if (tc.attempts > 1) {
      EXPECT_EQ(got.chunks, std::vector<std::string>{blobs.bytes[0]});
      // A retry asks only for what was not handed on.
      EXPECT_EQ(requests[0], (std::vector<std::string>{a, b, c3}));
      EXPECT_EQ(requests[1], (std::vector<std::string>{b, c3}));
    } else {
      EXPECT_TRUE(got.chunks.empty());
    }
  }
}

// The callback's own error comes back unchanged after one call, and the server sees only the head
// request and one batch, so a failure to take a chunk is never retried.
TEST(GetChunks, AFailureToTakeAChunkEndsTheDownloadUnretried) {
  Blobs blobs;
  FaultServer srv([&](const Request& r, Conn& c, int) {
    if (r.target.starts_with("/v1/head")) return void(c.write(response(200, R"({"head":""})", {kOffer})));
    std::string body;
    for (const auto& h : asked(r)) body += record(h, blobs.byHash.at(h));
    c.write(response(200, body));
  });
  auto c = Client::New(srv.url());
  ASSERT_TRUE(c->Head("s"));
  int calls = 0;
  auto r = c->GetChunks(blobs.digests, [&](std::size_t, std::string_view) -> Result<void> {
    ++calls;
    return failf("disk full");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(srv.requestCount(), 2);
}

}  // namespace
}  // namespace varnix::transport
