/*
 * Keeps decoded manifests and small deltas in two lists ordered by recent use, each guarded by its
 * own mutex and trimmed from the back once its total passes a limit. get serves a kept manifest,
 * or reads, decodes and passes it to put. put measures it, replaces any older copy under the same
 * id and evicts the least recently used.
 */
#include "hub/manifests.hpp"

namespace varnix::hub {
namespace {

// Estimates memory as the vector's reserved slots, plus, per entry, any path buffer over 15
// characters of capacity and the reserved digests. For example, paths of capacity 10 and 20 with 3
// digests reserved each add 20 bytes and 6 digests.
std::size_t sizeOf(const std::vector<manifest::Entry>& entries) {
  std::size_t n = sizeof(manifest::Entry) * entries.capacity();
  for (const auto& e : entries)
    n += (e.Path.capacity() > 15 ? e.Path.capacity() : 0) + e.Chunks.capacity() * sizeof(chunk::Digest);
  return n;
}

}  // namespace

Result<std::shared_ptr<const DecodedManifest>> ManifestCache::get(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->first == id) {
        // splice moves the hit to the front without copying, so eviction from the back drops the
        // least recently used.
        kept_.splice(kept_.begin(), kept_, it);
        return it->second;
      }
  }
  auto data = blobs_.readBlobUpTo(id, kMaxEncoded);
  if (!data) return fail(data.error());
  // An empty result here means the blob is larger than kMaxEncoded.
  if (!*data) return fail(Error(fmt::format("manifest {} is too large for a delta", id), ErrorKind::NotExist));
  auto m = manifest::Unmarshal(**data);
  if (!m) return fail(Error(fmt::format("blob {} is not a manifest: {}", id, m.error().message()), ErrorKind::Invalid));
  return put(id, std::move(m->Entries));
}

std::shared_ptr<const DecodedManifest> ManifestCache::put(const std::string& id, std::vector<manifest::Entry> entries) {
  auto d = std::make_shared<DecodedManifest>();
  d->bytes = sizeOf(entries);
  d->entries = std::move(entries);
  // A manifest larger than the whole budget goes to the caller without being kept.
  if (d->bytes > budget_) return d;
  std::lock_guard lk(mu_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it)
    if (it->first == id) {
      used_ -= it->second->bytes;
      kept_.erase(it);
      break;
    }
  kept_.emplace_front(id, d);
  used_ += d->bytes;
  while (used_ > budget_) {
    used_ -= kept_.back().second->bytes;
    kept_.pop_back();
  }
  return d;
}

void DeltaMemo::put(const std::string& from, const std::string& to, std::string delta) {
  // Oversized deltas are dropped at once, before any lock is taken.
  if (delta.size() > kMaxEach) return;
  auto kept = std::make_shared<const std::string>(std::move(delta));
  std::lock_guard lk(mu_);
  kept_.push_front(Kept{from, to, kept});
  used_ += kept->size();
  // Drops the oldest until both the byte total and the count fit. The same pair put twice is kept
  // twice, and get returns the newer because it scans from the front.
  while (used_ > kMaxTotal || kept_.size() > kMaxKept) {
    used_ -= kept_.back().delta->size();
    kept_.pop_back();
  }
}

std::shared_ptr<const std::string> DeltaMemo::get(const std::string& from, const std::string& to) {
  std::lock_guard lk(mu_);
  for (const auto& k : kept_)
    if (k.from == from && k.to == to) return k.delta;
  return nullptr;
}

}  // namespace varnix::hub
