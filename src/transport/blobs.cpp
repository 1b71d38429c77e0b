// Blob uploads and downloads: retried, rate-limited, optionally gzip-coded,
// and downloads bounded and verified against their hash.
#include "chunk/chunk.hpp"
#include "common/gzip.hpp"
#include "common/json.hpp"
#include "transport/http.hpp"

namespace varnix::transport {
namespace {

// A download bound up to this size is reserved whole before the body
// arrives (a chunk's); a larger one grows with the body.
constexpr std::size_t kReserveWhole = 1 << 20;

}  // namespace

// Sends data as the body of a rate-limited, retried request. When compression is on, the gzip form
// replaces it only if strictly smaller, so a 1,000-byte incompressible blob that gzips to 1,020
// bytes goes out plain and with no Content-Encoding header.
Result<void> Client::raw(const char* method, std::string_view path, std::string_view data, std::stop_token stop) {
  std::string gz;
  std::string_view send = data;
  bool gzipped = false;
  if (compress_) {
    gz = gzipBytes(data);
    if (gz.size() < data.size()) {
      send = gz;
      gzipped = true;
    }
  }
  // The URL and the chosen body are built once and shared by every attempt; gz must outlive the
  // retry because send may view it.
  std::string url = base_ + std::string(path);
  return retry(
      [&]() -> Attempt {
        // Each attempt takes its own Transfer, and so its own pooled slot, which goes back to the
        // pool when t leaves scope at the end of the attempt.
        Transfer t(*this, method, url);
        t.body = send;
        t.limitBody = true;
        t.stop = stop;
        t.headers.push_back("Content-Type: application/octet-stream");
        if (gzipped) t.headers.push_back("Content-Encoding: gzip");
        t.headers.push_back(bearerHeader(Bearer()));
        auto r = t.run();
        // The status travels with each outcome so the retry loop can tell a refused request from
        // one worth repeating; it stays 0 when no answer arrived.
        if (!r) return {t.status, std::move(r)};
        if (!ok2xx(t.status)) return {t.status, fail(apiError(t.status, t.errBody))};
        return {t.status, {}};
      },
      stop, *clock_);
}

Result<void> Client::PutBlob(std::string_view hash, std::string_view data, std::stop_token stop) {
  return raw("PUT", "/v1/blob/" + std::string(hash), data, stop);
}

// The batch body is its records back to back: a header line with the hash and size, then exactly
// that many raw bytes.
void BlobBatch::add(std::string_view hash, std::string_view data) {
  proto::appendBlobRecordLine(body_, hash, data.size());
  body_ += data;
  count_++;
}

// The whole batch goes as one body, gzipped and retried as a unit by raw.
Result<void> Client::PutBlobs(const BlobBatch& batch, std::stop_token stop) {
  return raw("POST", proto::BlobBatchPath, batch.body(), stop);
}

// GetBlob and GetChunk differ only in the size bound they hand to getBlob.
Result<std::string> Client::GetBlob(std::string_view hash, std::stop_token stop) {
  return getBlob(hash, MaxBlobSize, stop);
}

Result<std::string> Client::GetChunk(std::string_view hash, std::stop_token stop) {
  return getBlob(hash, MaxChunkSize, stop);
}

// Fetches a blob into memory, bounding its decoded size by limit and checking that chunk::Hash of
// the bytes equals hash exactly as spelled. The state built inside each attempt (content, gz,
// decided) starts fresh on every retry, and blob is filled only by an attempt that passed the
// check.
Result<std::string> Client::getBlob(std::string_view hash, std::int64_t limit, std::stop_token stop) {
  std::string url = base_ + "/v1/blob/" + std::string(hash);
  std::string blob;
  const auto max = static_cast<size_t>(limit);
  auto exceeds = [&] { return errorf("varnix: blob {} exceeds {} bytes decompressed", hash, limit); };
  auto r = retry(
      [&]() -> Attempt {
        Transfer t(*this, "GET", url);
        t.stop = stop;
        t.limitBody = true;
        t.headers.push_back(bearerHeader(Bearer()));
        if (compress_) t.headers.push_back("Accept-Encoding: gzip");
        std::string content;
        std::optional<Gunzip> gz;
        bool decided = false;
        // Only the exact token "gzip" means a gzip body; anything else is
        // taken as the blob's own bytes.
        // Room is made from the bound: a small bound (a chunk) at once, a
        // large one as bytes arrive, never past the bound.
        auto decide = [&]() -> Result<void> {
          decided = true;
          if (max <= kReserveWhole) content.reserve(max);
          if (t.header("Content-Encoding") == "gzip") {
            gz.emplace();
            return {};
          }
          // A declared length over the bound fails before any byte is stored: with a bound of
          // 1,000 and a Content-Length of 1,001, the attempt ends at its first body piece.
          std::int64_t len = t.contentLength();
          if (len > 0 && static_cast<std::uint64_t>(len) > max) return fail(exceeds());
          if (len > 0) content.reserve(static_cast<size_t>(len));
          return {};
        };
        // The first body piece settles the coding, since the headers are complete by then.
        t.onBody = [&](std::string_view d) -> Result<void> {
          if (!decided)
            if (auto r = decide(); !r) return r;
          if (gz) {
            bool tooLarge = false;
            // The decoder gets the same bound, and tooLarge tells whether its failure was the
            // bound or bad gzip data.
            auto g = gz->feed(d, content, max, tooLarge);
            if (!g) return fail(tooLarge ? exceeds() : std::move(g.error()));
            return {};
          }
          // A plain body is cut off one byte past the limit, so a hostile
          // answer cannot take more memory than a valid blob.
          if (content.size() + d.size() > max) return fail(exceeds());
          reserveWithin(content, d.size(), max);
          content.append(d);
          return {};
        };
        auto run = t.run();
        if (!run) return {t.status, std::move(run)};
        if (!ok2xx(t.status)) return {t.status, fail(apiError(t.status, t.errBody))};
        // An empty body never reaches onBody, so the decision is made here; an empty plain body
        // then hashes as zero bytes.
        if (!decided)
          if (auto r2 = decide(); !r2) return {t.status, std::move(r2)};
        if (gz) {
          if (auto f = gz->finish(); !f) return {t.status, std::move(f)};
        }
        // A mismatch is returned with the hub's 2xx status, not as a transport failure.
        std::string got = chunk::Hash(content);
        if (got != hash) return {t.status, failf("varnix: blob {} failed integrity check (got {})", hash, got)};
        blob = std::move(content);
        return {t.status, {}};
      },
      stop, *clock_);
  if (!r) return fail(std::move(r.error()));
  return blob;
}

// Parses a batch answer that arrives in pieces of any size: for each wanted digest in order, a
// record line ended by a newline, then exactly the announced number of bytes. Partial lines and
// partial data wait in line_ and data_ between calls, and the loop continues so that one piece may
// finish several records.
Result<void> ChunkRecords::feed(std::string_view piece, const std::function<Result<void>(std::string_view)>& deliver) {
  for (;;) {
    if (inData_) {
      // take never exceeds what the current record still needs, so the bytes of the next record
      // stay in piece.
      std::size_t take = std::min(piece.size(), need_ - data_.size());
      data_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (data_.size() < need_) return {};
      // Each blob is checked against its digest before deliver sees it, and a failing deliver
      // stops the parse.
      const chunk::Digest& want = want_[next_];
      if (chunk::HashDigest(data_) != want)
        return failf("varnix: blob {} failed integrity check (got {})", chunk::hexOf(want), chunk::Hash(data_));
      if (auto r = deliver(data_); !r) return r;
      inData_ = false;
      ++next_;
      continue;
    }
    if (piece.empty()) return {};
    // Bytes after the last wanted blob are an error rather than being ignored.
    if (next_ == want_.size()) return failf("varnix: batch answer runs on past its {} blobs", want_.size());
    auto nl = piece.find('\n');
    std::string_view part = piece.substr(0, nl);
    // Summed over all pieces, the line without its newline must stay shorter than
    // BlobRecordLineMax, so a line that never ends cannot grow without bound.
    if (line_.size() + part.size() >= proto::BlobRecordLineMax)
      return failf("varnix: batch answer: malformed record {}", next_ + 1);
    line_.append(part);
    if (nl == std::string_view::npos) return {};
    piece.remove_prefix(nl + 1);
    auto rec = proto::parseBlobRecordLine(line_);
    if (!rec) return failf("varnix: batch answer: malformed record {}", next_ + 1);
    const std::string want = chunk::hexOf(want_[next_]);
    // Records must come in request order: the hash named must be the next wanted one.
    if (rec->hash != want) return failf("varnix: batch answer sent blob {} for {}", quote(rec->hash), want);
    // The size is bounded before reserve, so an announced size cannot claim more than MaxChunkSize
    // of memory. A size of 0 makes the next turn of the loop verify and deliver an empty blob.
    if (rec->size > static_cast<std::uint64_t>(MaxChunkSize))
      return failf("varnix: blob {} exceeds {} bytes decompressed", want, MaxChunkSize);
    line_.clear();
    data_.clear();
    need_ = static_cast<std::size_t>(rec->size);
    data_.reserve(need_);
    inData_ = true;
  }
}

// Hands each chunk to each together with its index in hashes. Without batch downloads, or with
// compression on, chunks are fetched one by one through GetChunk; otherwise they are requested in
// groups of at most BlobGetMax.
Result<void> Client::GetChunks(std::span<const chunk::Digest> hashes, const ChunkFn& each, std::stop_token stop) {
  if (!batchDownloads_ || compress_) {
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      auto blob = GetChunk(chunk::hexOf(hashes[i]), stop);
      if (!blob) return fail(blob.error());
      if (auto r = each(i, *blob); !r) return r;
    }
    return {};
  }
  const std::string url = base_ + proto::BlobGetPath;
  std::size_t done = 0;  // chunks handed on
  while (done < hashes.size()) {
    // done grows only as chunks are delivered, and each attempt rebuilds the request body and
    // ChunkRecords from done. A retry therefore asks only for what is still missing: if a group of
    // ten fails after four chunks, the retry posts the last six, and end stays where it was.
    const std::size_t end = std::min(hashes.size(), done + proto::BlobGetMax);
    auto r = retry(
        [&]() -> Attempt {
          Transfer t(*this, "POST", url);
          const std::string body = hashListBody(hashes.subspan(done, end - done));
          t.body = body;
          t.stop = stop;
          t.limitBody = true;
          t.headers.push_back("Content-Type: application/json");
          t.headers.push_back(bearerHeader(Bearer()));
          ChunkRecords records(hashes.subspan(done, end - done));
          std::optional<Error> local;
          const std::size_t from = done;
          t.onBody = [&](std::string_view piece) -> Result<void> {
            return records.feed(piece, [&](std::string_view data) -> Result<void> {
              if (auto w = each(done, data); !w) {
                local = w.error();
                return w;
              }
              ++done;
              return {};
            });
          };
          auto run = t.run();
          // An error from each is returned with the Attempt's third field set, which no hub or
          // transport failure here sets.
          if (local) return {t.status, fail(std::move(*local)), true};
          if (!run) return {t.status, std::move(run)};
          if (!ok2xx(t.status)) return {t.status, fail(apiError(t.status, t.errBody))};
          // A 2xx answer that ends before its last record is an error; from keeps the attempt's
          // starting index, so the counts refer to this attempt alone.
          if (!records.complete())
            return {t.status, failf("varnix: batch answer ended after {} of {} blobs", done - from, end - from)};
          return {t.status, {}};
        },
        stop, *clock_);
    if (!r) return r;
  }
  return {};
}

}  // namespace varnix::transport
