#include "hub/pg_blobs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "chunk/chunk.hpp"
#include "common/json.hpp"
#include "hub/pg_meta.hpp"

namespace varnix::hub {
namespace {

using pg::Param;

// Bytes of one row of blob_parts: every part of a blob but its last holds
// exactly this many, so that a reader finds the part of any byte.
constexpr std::size_t kPart = 1u << 20;
// An upload is kept in memory up to this size (every chunk is smaller),
// and goes to an unnamed temporary file beyond it.
constexpr std::size_t kInMemory = 128u << 10;

std::string rawHash(std::string_view hash) {
  chunk::Digest d{};
  chunk::parseDigest(hash, d);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// An upload on its way to the database: in memory while small, in a
// temporary file once larger.
class PgUpload final : public BlobUpload {
 public:
  // stored: asks whether the blob is stored already, once the upload is
  // too large to keep in memory (a small one is kept without asking: its
  // commit finds out).
  explicit PgUpload(std::function<bool()> stored) : stored_(std::move(stored)) {}
  ~PgUpload() override {
    if (file_) std::fclose(file_);
  }

  // Whether the bytes were dropped as they came, the blob being stored
  // already.
  bool skipped() const { return !store_; }
  // The whole upload, read back from its spool when it went to one; for
  // uploads of at most a part.
  Result<std::string_view> whole() {
    if (!file_) return std::string_view(mem_);
    mem_.clear();
    if (auto r = parts([&](std::string_view b) -> Result<void> {
          mem_.append(b);
          return {};
        });
        !r)
      return fail(r.error());
    return std::string_view(mem_);
  }

  // Calls part with the upload's bytes in pieces of at most kPart.
  Result<void> parts(const std::function<Result<void>(std::string_view)>& part) {
    if (!file_) {
      for (std::size_t off = 0; off < mem_.size(); off += kPart)
        if (auto r = part(std::string_view(mem_).substr(off, kPart)); !r) return r;
      return {};
    }
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
      return fail(sysError("rewind", "upload spool", errno));
    std::string buf(kPart, '\0');
    for (;;) {
      std::size_t n = std::fread(buf.data(), 1, buf.size(), file_);
      if (n > 0)
        if (auto r = part(std::string_view(buf.data(), n)); !r) return r;
      if (n < buf.size()) break;
    }
    if (std::ferror(file_)) return fail(sysError("read", "upload spool", errno));
    return {};
  }

 protected:
  bool storing() const override { return store_; }
  Result<void> keep(std::string_view bytes) override {
    if (!file_ && mem_.size() + bytes.size() > kInMemory) {
      // Bytes stored already are only hashed, to check the upload.
      if (stored_()) {
        store_ = false;
        std::string().swap(mem_);
        return {};
      }
      file_ = std::tmpfile();
      if (file_ == nullptr) return fail(sysError("create", "upload spool", errno));
      if (auto r = put(mem_); !r) return r;
      std::string().swap(mem_);
    }
    if (!file_) {
      mem_.append(bytes);
      return {};
    }
    return put(bytes);
  }

 private:
  Result<void> put(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      return fail(sysError("write", "upload spool", errno));
    return {};
  }

  std::function<bool()> stored_;
  bool store_ = true;
  std::string mem_;
  std::FILE* file_ = nullptr;
};

// A stored blob read a range at a time, each through a connection of its
// own from the pool (a reader may live as long as a slow download).
class PgReader final : public BlobReader {
 public:
  PgReader(pg::Pool& pool, std::string_view hash, std::uint64_t size)
      : BlobReader(size), pool_(pool), hash_(hash), raw_(rawHash(hash)) {}

  Result<std::size_t> read(std::uint64_t offset, std::span<char> buf) override {
    if (offset >= size()) return std::size_t{0};
    // A statement's answer stays well within what a bytea may hold.
    constexpr std::uint64_t kMaxRead = 64u << 20;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), size() - offset, kMaxRead}));
    if (want == 0) return std::size_t{0};
    std::uint64_t end = offset + want;
    auto c = pool_.take();
    if (!c) return fail(c.error());
    // Of each part, the bytes from where the range starts in it to where
    // it ends (the part's own end, at most).
    auto q = (*c)->query(
        "SELECT substring(data FROM (greatest($2::bigint - part::bigint * $4::bigint, 0) + 1)::int "
        "FOR ($3::bigint - greatest($2::bigint, part::bigint * $4::bigint))::int) "
        "FROM blob_parts WHERE hash = $1 AND part BETWEEN $5 AND $6 ORDER BY part",
        {Param::bytes(raw_), static_cast<std::int64_t>(offset), static_cast<std::int64_t>(end),
         static_cast<std::int64_t>(kPart), static_cast<std::int64_t>(offset / kPart),
         static_cast<std::int64_t>((end - 1) / kPart)},
        true);
    if (!q) return fail(wrapf(q.error(), "read blob {}", hash_));
    std::size_t got = 0;
    for (int r = 0; r < q->size(); ++r) {
      std::string_view piece = q->bytes(r, 0);
      if (piece.size() > want - got) break;
      std::memcpy(buf.data() + got, piece.data(), piece.size());
      got += piece.size();
    }
    if (got != want) return failf("read blob {}: {} bytes at {} instead of {}", hash_, got, offset, want);
    return want;
  }

 private:
  pg::Pool& pool_;
  std::string hash_;
  std::string raw_;
};

}  // namespace

Result<std::unique_ptr<PgBlobs>> PgBlobs::open(const std::string& url) {
  std::unique_ptr<PgBlobs> s(new PgBlobs(url));
  auto c = s->pool_.take();
  if (!c) return fail(c.error());
  if (auto r = migrateSchema(**c); !r) return fail(wrapf(r.error(), "schema of {}", pg::describe(url)));
  return s;
}

BlobStore::BlobState PgBlobs::blobState(std::string_view hash) const {
  if (!validHash(hash)) return BlobState::Missing;
  auto c = pool_.take();
  if (!c) return BlobState::Missing;
  auto q = (*c)->query("SELECT 1 FROM blobs WHERE hash = $1", {Param::bytes(rawHash(hash))});
  // A failed lookup answers missing: the client uploads the blob again,
  // and a push naming it is refused rather than trusted.
  return q && q->size() > 0 ? BlobState::Durable : BlobState::Missing;
}

std::vector<BlobStore::BlobState> PgBlobs::blobStates(std::span<const chunk::Digest> hashes) const {
  std::vector<BlobState> out(hashes.size(), BlobState::Missing);
  if (hashes.empty()) return out;
  static const std::string kStored =
      fmt::format("SELECT h.i FROM ({}) h WHERE EXISTS(SELECT 1 FROM blobs b WHERE b.hash = h.hash)", kHashRows);
  auto c = pool_.take();
  if (!c) return out;
  auto q = (*c)->query(kStored.c_str(), {Param::bytes(packHashes(hashes))});
  if (!q) return out;  // missing, as for one
  for (int r = 0; r < q->size(); ++r) out[static_cast<std::size_t>(q->integer(r, 0))] = BlobState::Durable;
  return out;
}

Result<std::optional<std::string>> PgBlobs::readBlobUpTo(std::string_view hash, std::size_t max) const {
  if (!validHash(hash)) return fail(Error(fmt::format("unknown blob {}", hash), ErrorKind::NotExist));
  std::string raw = rawHash(hash);
  auto c = pool_.take();
  if (!c) return fail(c.error());
  // The size and the first part (the whole of most blobs) together.
  auto s = (*c)->query(
      "SELECT b.size::text, p.data FROM blobs b LEFT JOIN blob_parts p ON p.hash = b.hash AND p.part = 0 "
      "AND b.size <= $2 WHERE b.hash = $1",
      {Param::bytes(raw), static_cast<std::int64_t>(std::min<std::size_t>(max, INT64_MAX))}, true);
  if (!s) return fail(wrapf(s.error(), "read blob {}", hash));
  if (s->size() == 0) return fail(Error(fmt::format("unknown blob {}", hash), ErrorKind::NotExist));
  auto size = static_cast<std::size_t>(std::strtoull(std::string(s->bytes(0, 0)).c_str(), nullptr, 10));
  if (size > max) return std::optional<std::string>();
  std::string out;
  out.reserve(size);
  if (!s->null(0, 1)) out.append(s->bytes(0, 1));
  // A part at a time: the database never sends more than a MiB at once.
  for (std::int64_t part = out.empty() ? 0 : 1; out.size() < size; ++part) {
    auto q = (*c)->query("SELECT data FROM blob_parts WHERE hash = $1 AND part = $2", {Param::bytes(raw), part},
                         true);
    if (!q) return fail(wrapf(q.error(), "read blob {}", hash));
    if (q->size() == 0 || q->bytes(0, 0).empty()) return failf("read blob {}: part {} is missing", hash, part);
    out.append(q->bytes(0, 0));
  }
  if (out.size() != size) return failf("read blob {}: {} bytes instead of {}", hash, out.size(), size);
  return std::optional<std::string>(std::move(out));
}

Result<std::unique_ptr<BlobUpload>> PgBlobs::beginUpload(std::string_view hash) {
  if (!validHash(hash)) return fail(Error(fmt::format("invalid blob hash {}", quote(hash)), ErrorKind::Invalid));
  return std::unique_ptr<BlobUpload>(
      std::make_unique<PgUpload>([this, h = std::string(hash)] { return blobState(h) != BlobState::Missing; }));
}

Result<bool> PgBlobs::finishUpload(std::string_view hash, BlobUpload& upload, std::string_view uploader) {
  auto* up = dynamic_cast<PgUpload*>(&upload);
  if (up == nullptr) return failf("blob {}: upload begun elsewhere", hash);
  // Found stored when it began: nothing to write.
  if (up->skipped()) return false;
  std::string raw = rawHash(hash);
  if (up->size() <= kPart) {
    auto bytes = up->whole();
    if (!bytes) return fail(wrapf(bytes.error(), "store blob {}", hash));
    Queued q{raw, *bytes, uploader, false, false, std::nullopt};
    if (auto r = storeQueued({&q, 1}); !r) return fail(wrapf(r.error(), "store blob {}", hash));
    return q.stored;
  }
  auto c = writers_.take();
  if (!c) return fail(c.error());
  pg::Tx tx(**c);
  if (auto r = tx.begin(); !r) return fail(r.error());
  // The row is the blob's claim: another upload of the same bytes, through
  // any node, waits for this one's commit and then finds it stored.
  auto ins = (*c)->query("INSERT INTO blobs(hash, size) VALUES($1, $2) ON CONFLICT DO NOTHING",
                         {Param::bytes(raw), static_cast<std::int64_t>(up->size())});
  if (!ins) return fail(wrapf(ins.error(), "store blob {}", hash));
  if (ins->changed() == 0) return false;
  std::int64_t part = 0;
  auto r = up->parts([&](std::string_view bytes) -> Result<void> {
    auto p = (*c)->query("INSERT INTO blob_parts(hash, part, data) VALUES($1, $2, $3)",
                         {Param::bytes(raw), part++, Param::bytes(bytes)});
    if (!p) return fail(wrapf(p.error(), "store blob {}", hash));
    return {};
  });
  if (!r) return fail(r.error());
  if (!uploader.empty())
    if (auto n = (*c)->query("INSERT INTO blob_uploads(hash, device) VALUES($1, $2) ON CONFLICT DO NOTHING",
                             {Param::bytes(raw), uploader});
        !n)
      return fail(wrapf(n.error(), "store blob {}", hash));
  if (auto cr = tx.commit(); !cr) return fail(wrapf(cr.error(), "store blob {}", hash));
  return true;
}

Result<void> PgBlobs::storeBlobs(std::span<const WholeBlob> blobs, std::vector<char>& stored,
                                 std::string_view uploader) {
  stored.assign(blobs.size(), 0);
  std::vector<Queued> small;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (blobs[i].bytes.size() > kPart) {
      auto up = beginUpload(blobs[i].hash);
      if (!up) return fail(up.error());
      if (auto w = (*up)->write(blobs[i].bytes); !w) return w;
      auto kept = finishUpload(blobs[i].hash, **up, uploader);
      if (!kept) return fail(kept.error());
      stored[i] = *kept;
      continue;
    }
    small.push_back(Queued{std::string_view(reinterpret_cast<const char*>(blobs[i].digest.data()), 32),
                           blobs[i].bytes, uploader, false, false, std::nullopt});
    at.push_back(i);
  }
  auto r = storeQueued(small);
  for (std::size_t j = 0; j < small.size(); ++j) stored[at[j]] = small[j].stored;
  return r;
}

Result<void> PgBlobs::storeQueued(std::span<Queued> blobs) {
  // At most this much in one statement: a batch is copied once more to be
  // sent.
  constexpr std::size_t kBatchBytes = 4u << 20;
  constexpr std::size_t kBatchBlobs = 1024;
  std::unique_lock lk(queueMu_);
  for (auto& q : blobs) queue_.push_back(&q);
  auto done = [&] { return std::all_of(blobs.begin(), blobs.end(), [](const Queued& q) { return q.done; }); };
  while (!done()) {
    if (writing_ == kWriters || queue_.empty()) {
      queueCv_.wait(lk);
      continue;
    }
    // A free writer: this thread writes what is queued, its own blobs or
    // others' (whose threads wait for it).
    std::vector<Queued*> batch;
    std::size_t bytes = 0;
    while (!queue_.empty() && batch.size() < kBatchBlobs &&
           (batch.empty() || bytes + queue_.front()->bytes.size() <= kBatchBytes)) {
      bytes += queue_.front()->bytes.size();
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    ++writing_;
    lk.unlock();
    writeBatch(batch);
    lk.lock();
    --writing_;
    for (auto* q : batch) q->done = true;
    queueCv_.notify_all();
  }
  for (const auto& q : blobs)
    if (q.error) return fail(*q.error);
  return {};
}

namespace {

// Appends value to the text of a PostgreSQL array ("{..."), quoted for
// text.
void appendArrayItem(std::string& array, std::string_view value, bool quote) {
  array += array.size() > 1 ? "," : "";
  if (!quote) {
    array += value;
    return;
  }
  array += '"';
  for (char ch : value) {
    if (ch == '"' || ch == '\\') array += '\\';
    array += ch;
  }
  array += '"';
}

}  // namespace

void PgBlobs::writeBatch(const std::vector<Queued*>& batch) {
  // Rows (n, hash, size, offset of its bytes in $5, uploader), n from 1; the
  // blob's row, its one part and the note of its upload only where the blob
  // is new. Blobs commit without waiting for the disk, as the header says.
  static const char* kStore =
      "WITH r AS (SELECT s.n, substring($1::bytea FROM s.n::int * 32 - 31 FOR 32) AS hash, s.size, s.off, s.device "
      "FROM unnest($2::bigint[], $3::bigint[], $4::text[]) WITH ORDINALITY AS s(size, off, device, n)), "
      "b AS (INSERT INTO blobs(hash, size) SELECT hash, size FROM r ON CONFLICT DO NOTHING RETURNING hash), "
      "p AS (INSERT INTO blob_parts(hash, part, data) SELECT r.hash, 0, substring($5::bytea FROM r.off::int + 1 "
      "FOR r.size::int) FROM r JOIN b ON b.hash = r.hash WHERE r.size > 0), "
      "u AS (INSERT INTO blob_uploads(hash, device) SELECT r.hash, r.device FROM r JOIN b ON b.hash = r.hash "
      "WHERE r.device <> '' ON CONFLICT DO NOTHING) "
      "SELECT r.n FROM r JOIN b ON b.hash = r.hash";
  // Each blob once: one sent twice at once is new to the first only.
  std::vector<std::size_t> rows;
  std::unordered_set<std::string_view> seen;
  std::string hashes, data, sizes = "{", offsets = "{", uploaders = "{";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Queued& q = *batch[i];
    if (!seen.insert(q.raw).second) continue;
    rows.push_back(i);
    hashes += q.raw;
    appendArrayItem(sizes, std::to_string(q.bytes.size()), false);
    appendArrayItem(offsets, std::to_string(data.size()), false);
    appendArrayItem(uploaders, q.uploader, true);
    data += q.bytes;
  }
  sizes += '}';
  offsets += '}';
  uploaders += '}';
  auto failAll = [&](const Error& e) {
    for (auto* q : batch) q->error = e;
  };
  auto c = writers_.take();
  if (!c) return failAll(c.error());
  auto q = (*c)->query(kStore, {Param::bytes(hashes), sizes, offsets, uploaders, Param::bytes(data)});
  if (!q) return failAll(q.error());
  for (int r = 0; r < q->size(); ++r) batch[rows[static_cast<std::size_t>(q->integer(r, 0) - 1)]]->stored = true;
}

Result<std::unique_ptr<BlobReader>> PgBlobs::openBlob(std::string_view hash) const {
  if (!validHash(hash)) return fail(Error(fmt::format("unknown blob {}", hash), ErrorKind::NotExist));
  auto c = pool_.take();
  if (!c) return fail(c.error());
  auto q = (*c)->query("SELECT size FROM blobs WHERE hash = $1", {Param::bytes(rawHash(hash))});
  if (!q) return fail(wrapf(q.error(), "read blob {}", hash));
  if (q->size() == 0) return fail(Error(fmt::format("unknown blob {}", hash), ErrorKind::NotExist));
  return std::unique_ptr<BlobReader>(
      std::make_unique<PgReader>(pool_, hash, static_cast<std::uint64_t>(q->integer(0, 0))));
}

Result<void> PgBlobs::forEach(const std::function<Result<void>(std::string_view hash)>& f) const {
  // A page at a time, in hash order, each without holding a connection
  // while f runs.
  constexpr std::int64_t kPage = 1000;
  std::string after;
  std::vector<std::string> page;
  for (;;) {
    page.clear();
    {
      auto c = pool_.take();
      if (!c) return fail(c.error());
      auto q = (*c)->query("SELECT hash FROM blobs WHERE hash > $1 ORDER BY hash LIMIT $2",
                           {Param::bytes(after), kPage}, true);
      if (!q) return fail(wrapf(q.error(), "list blobs"));
      for (int r = 0; r < q->size(); ++r) {
        std::string_view h = q->bytes(r, 0);
        chunk::Digest d{};
        if (h.size() != d.size()) return failf("list blobs: a hash of {} bytes", h.size());
        std::memcpy(d.data(), h.data(), d.size());
        page.push_back(chunk::hexOf(d));
      }
      if (q->size() > 0) after = std::string(q->bytes(q->size() - 1, 0));
    }
    for (const auto& h : page)
      if (auto r = f(h); !r) return r;
    if (static_cast<std::int64_t>(page.size()) < kPage) return {};
  }
}

}  // namespace varnix::hub
