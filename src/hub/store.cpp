/*
 * Implements the backend-independent parts of the hub store: role names, share-name and hash
 * checks, the private directory, the default blob paths built on BlobUpload and openBlob, and the
 * MetaStore steps that join blob storage to upload notes and read scoping. keepBlobs and
 * keepUpload first store through the storeUploads or finishUpload hooks, then pass what was new to
 * noteKept, which asks mayReadAll about the rest and calls noteUploads. openStore picks SQLite
 * with a blob directory when no URL is given, otherwise PostgreSQL with its own blobs or a shared
 * directory, and leaves blobs null for a metadata-only open.
 */
#include "hub/store.hpp"

#include <sys/stat.h>

#include "hub/dir_blobs.hpp"
#include "hub/pg_blobs.hpp"
#include "hub/pg_meta.hpp"
#include "hub/sqlite_meta.hpp"

namespace varnix::hub {
namespace fs = std::filesystem;

std::optional<Role> parseRole(std::string_view name) {
  if (name == "viewer") return Role::Viewer;
  if (name == "editor") return Role::Editor;
  if (name == "admin") return Role::Admin;
  if (name == "owner") return Role::Owner;
  return std::nullopt;
}

// Role::None and any value outside the enum both fall to "none".
const char* roleName(Role r) {
  switch (r) {
    case Role::Viewer: return "viewer";
    case Role::Editor: return "editor";
    case Role::Admin: return "admin";
    case Role::Owner: return "owner";
    default: return "none";
  }
}

// Accepts 1 to 128 ASCII characters, the first a letter or digit and the rest letters, digits,
// '.', '_' or '-'; "a.b-c" passes, ".a" and "" fail.
bool validShareName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty() || name.size() > 128 || !alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool validHash(std::string_view hash) {
  chunk::Digest d;
  return chunk::parseDigest(hash, d);
}

// Existing directories are not an error; chmod then restricts p alone to 0700, not the parents
// that were made with it.
Result<void> makePrivateDir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(sysError("mkdir", p.string(), ec.value()));
  ::chmod(p.c_str(), 0700);
  return {};
}


// Every byte is hashed and counted before storing() is asked, so hash() and size() describe the
// whole upload even when the blob was already stored and nothing is kept.
Result<void> BlobUpload::write(std::string_view bytes) {
  hasher_.update(bytes);
  size_ += bytes.size();
  if (!storing()) return {};
  return keep(bytes);
}

Result<void> BlobStore::storeBlobs(std::span<const WholeBlob> blobs, std::vector<char>& stored) {
  // Sized before the loop, so that after an early error the entries not reached read 0.
  stored.assign(blobs.size(), 0);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto up = beginUpload(blobs[i].hash);
    if (!up) return fail(up.error());
    if (auto w = (*up)->write(blobs[i].bytes); !w) return w;
    auto kept = finishUpload(blobs[i].hash, **up);
    if (!kept) return fail(kept.error());
    stored[i] = *kept;
  }
  return {};
}

std::vector<BlobStore::BlobState> BlobStore::blobStates(std::span<const chunk::Digest> hashes) const {
  std::vector<BlobState> out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) out.push_back(blobState(chunk::hexOf(h)));
  return out;
}

// Only stored hashes go to mayReadAll, and at maps each answer back: for A, B, C with B missing,
// stored is [A, C] and at is [0, 2], so a refusal of C sets states[2] to Missing.
Result<std::vector<BlobStore::BlobState>> MetaStore::visible(const Device& d, std::span<const chunk::Digest> hashes,
                                                              const BlobStore& blobs) {
  auto states = blobs.blobStates(hashes);
  std::vector<chunk::Digest> stored;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < hashes.size(); ++i)
    if (states[i] != BlobStore::BlobState::Missing) {
      stored.push_back(hashes[i]);
      at.push_back(i);
    }
  auto may = mayReadAll(d, stored);
  if (!may) return fail(may.error());
  for (std::size_t j = 0; j < at.size(); ++j)
    if (!(*may)[j]) states[at[j]] = BlobStore::BlobState::Missing;
  return states;
}

// A new blob is always created; it is noted here only when the store did not note it already. An
// old blob that d could not read is noted and created; an old readable one stays 0 and is not
// noted. For stored [1, 0, 0] with the second readable, created becomes [1, 0, 1].
Result<void> MetaStore::noteKept(const Device& d, std::span<const chunk::Digest> hashes,
                                 const std::vector<char>& stored, bool newNoted, std::vector<char>& created) {
  created.assign(hashes.size(), 0);
  std::vector<chunk::Digest> old, noted;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (stored[i]) {
      created[i] = 1;
      if (!newNoted) noted.push_back(hashes[i]);
    } else {
      old.push_back(hashes[i]);
      at.push_back(i);
    }
  }
  if (!old.empty()) {
    auto readable = mayReadAll(d, old);
    if (!readable) return fail(readable.error());
    for (std::size_t j = 0; j < old.size(); ++j)
      if (!(*readable)[j]) {
        noted.push_back(old[j]);
        created[at[j]] = 1;
      }
  }
  // Called even when nothing is to be noted.
  noteUploads(noted, d.id);
  return {};
}

// The default stores through the blob store alone and answers false: no upload was noted with the
// blobs.
Result<bool> MetaStore::storeUploads(const Device&, std::span<const BlobStore::WholeBlob> blobs, BlobStore& store,
                                     std::vector<char>& stored) {
  if (auto r = store.storeBlobs(blobs, stored); !r) return fail(r.error());
  return false;
}

Result<bool> MetaStore::finishUpload(const Device&, std::string_view hash, BlobUpload& up, BlobStore& store,
                                     bool& stored) {
  auto r = store.finishUpload(hash, up);
  if (!r) return fail(r.error());
  stored = *r;
  return false;
}

Result<void> MetaStore::keepBlobs(const Device& d, std::span<const BlobStore::WholeBlob> blobs, BlobStore& store,
                                  std::vector<char>& stored, std::vector<char>& created) {
  auto noted = storeUploads(d, blobs, store, stored);
  if (!noted) return fail(noted.error());
  std::vector<chunk::Digest> hashes;
  hashes.reserve(blobs.size());
  for (const auto& b : blobs) hashes.push_back(b.digest);
  return noteKept(d, hashes, stored, *noted, created);
}

Result<MetaStore::Kept> MetaStore::keepUpload(const Device& d, std::string_view hash, BlobUpload& up,
                                              BlobStore& store) {
  bool stored = false;
  auto noted = finishUpload(d, hash, up, store, stored);
  if (!noted) return fail(noted.error());
  chunk::Digest raw;
  chunk::parseDigest(hash, raw);
  // The single upload goes through the same batch path as keepBlobs, as one-element vectors.
  std::vector<char> created, was{static_cast<char>(stored)};
  if (auto r = noteKept(d, {&raw, 1}, was, *noted, created); !r) return fail(r.error());
  return Kept{stored, created[0] != 0};
}

Result<bool> MetaStore::mayRead(const Device& d, std::string_view hash) {
  chunk::Digest raw;
  // A malformed hash is answered as unreadable rather than as an error.
  if (!chunk::parseDigest(hash, raw)) return false;
  auto r = mayReadAll(d, {&raw, 1});
  if (!r) return fail(r.error());
  return (*r)[0] != 0;
}

Result<std::string> BlobStore::readBlob(std::string_view hash) const {
  // With SIZE_MAX as the limit the optional is never empty, so the double dereference holds.
  auto data = readBlobUpTo(hash, SIZE_MAX);
  if (!data) return fail(data.error());
  return std::move(**data);
}

Result<std::optional<std::string>> BlobStore::readBlobUpTo(std::string_view hash, std::size_t max) const {
  auto reader = openBlob(hash);
  if (!reader) return fail(reader.error());
  // The size is checked before any allocation, so a blob longer than max is never read.
  if ((*reader)->size() > max) return std::optional<std::string>();
  std::string data(static_cast<std::size_t>((*reader)->size()), '\0');
  auto n = (*reader)->read(0, data);
  if (!n) return fail(n.error());
  // A read shorter than the size the reader reported is a failure, not a truncated blob.
  if (*n != data.size()) return failf("read blob {}: {} bytes instead of {}", hash, *n, data.size());
  return std::optional<std::string>(std::move(data));
}

Result<void> Store::startServing() {
  // Leftovers are dropped before scoping reads manifests and before any background flush starts;
  // if scoping fails, no background work is started.
  blobs_->dropUnflushed();
  if (auto r = meta_->scopeExistingBlobs(*blobs_); !r) return r;
  meta_->flushInBackground();
  blobs_->flushInBackground();
  return {};
}

Result<std::unique_ptr<Store>> openStore(const StoreSettings& s) {
  const fsys::Ops& disk = s.disk != nullptr ? *s.disk : fsys::posix();
  std::unique_ptr<MetaStore> meta;
  std::unique_ptr<BlobStore> blobs;
  if (s.url.empty()) {
    // Without a URL a blob directory is refused rather than ignored.
    if (!s.blobDir.empty()) return failf("a blob directory goes with a PostgreSQL store");
    auto inDir = [&](const Error& e) { return wrapf(e, "open data directory {}", s.dataDir.string()); };
    auto m = s.existing ? SqliteMeta::openExisting(s.dataDir) : SqliteMeta::open(s.dataDir);
    // "No hub here" is the caller's to explain.
    if (!m) return fail(s.existing && m.error().isKind(ErrorKind::NotExist) ? m.error() : inDir(m.error()));
    meta = std::move(*m);
    if (!s.metadataOnly) {
      auto b = DirBlobs::open(s.dataDir, false, disk);
      if (!b) return fail(inDir(b.error()));
      blobs = std::move(*b);
    }
  } else {
    auto m = s.existing ? PgMeta::openExisting(s.url) : PgMeta::open(s.url);
    if (!m) return fail(m.error());
    meta = std::move(*m);
    // With a URL, blobs live in the database unless a shared blob directory is given; metadataOnly
    // opens neither.
    if (!s.metadataOnly && s.blobDir.empty()) {
      auto b = PgBlobs::open(s.url);
      if (!b) return fail(b.error());
      blobs = std::move(*b);
    } else if (!s.metadataOnly) {
      // Other nodes use it this very moment: what is pending there is
      // theirs.
      auto b = DirBlobs::open(s.blobDir, true, disk);
      if (!b) return fail(wrapf(b.error(), "open blob directory {}", s.blobDir.string()));
      blobs = std::move(*b);
    }
  }
  return std::make_unique<Store>(std::move(meta), std::move(blobs));
}

}  // namespace varnix::hub
