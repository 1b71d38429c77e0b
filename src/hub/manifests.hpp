// Decoded manifests for the hub's delta endpoints: a push by delta is
// rebuilt on top of its parent, a pull by delta is computed between two
// snapshots, and both usually touch the manifests of the last few pushes.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "hub/store.hpp"
#include "manifest/manifest.hpp"

namespace varnix::hub {

struct DecodedManifest {
  std::vector<manifest::Entry> entries;
  std::size_t bytes = 0;  // what the entries take in memory, about
};

// Keeps decoded manifests up to a total size, newest use first; a manifest
// larger than the whole budget is decoded for its caller alone.
class ManifestCache {
 public:
  // Encoded manifests above this are never decoded for a delta: their
  // callers take the whole blob, which the hub sends from its file.
  static constexpr std::size_t kMaxEncoded = 32u << 20;

  ManifestCache(BlobStore& blobs, std::size_t budget) : blobs_(blobs), budget_(budget) {}

  // The manifest stored as blob id; NotExist when it is not stored or is
  // larger than kMaxEncoded, Invalid when it is not a manifest.
  Result<std::shared_ptr<const DecodedManifest>> get(const std::string& id);
  // Keeps entries as the manifest id (whose encoding the caller checked).
  std::shared_ptr<const DecodedManifest> put(const std::string& id, std::vector<manifest::Entry> entries);

 private:
  BlobStore& blobs_;
  const std::size_t budget_;
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<const DecodedManifest>>> kept_;  // most recent first
  std::size_t used_ = 0;
};

// The deltas of the last few pushes by delta (decoded and encoded again):
// the other devices of the share then pull the same change from the same
// base, and each would otherwise have the hub compare both manifests whole.
// A delta was checked to rebuild its snapshot from its parent before it is
// kept; only small ones are, and only a few, within a total size.
class DeltaMemo {
 public:
  static constexpr std::size_t kMaxEach = 1u << 20;
  static constexpr std::size_t kMaxTotal = 8u << 20;
  static constexpr std::size_t kMaxKept = 64;

  void put(const std::string& from, const std::string& to, std::string delta);
  // The delta from `from` to `to`, when kept.
  std::shared_ptr<const std::string> get(const std::string& from, const std::string& to);

 private:
  struct Kept {
    std::string from, to;
    std::shared_ptr<const std::string> delta;
  };
  std::mutex mu_;
  std::list<Kept> kept_;  // most recent first
  std::size_t used_ = 0;
};

// At most a few delta requests decode, rebuild or encode manifests at once:
// each may hold two decoded manifests and an answer beside the cache.
class DeltaSlots {
 public:
  static constexpr std::ptrdiff_t kSlots = 2;
  // Waits a little for a slot; false when none came free.
  bool acquire() { return slots_.try_acquire_for(std::chrono::seconds(1)); }
  void release() { slots_.release(); }

 private:
  std::counting_semaphore<kSlots> slots_{kSlots};
};

// Delta answers wait in memory until they are sent, to slow readers too:
// together they stay within a budget, past which a puller is told to take
// the whole manifest (sent from its file) instead.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t bytes) : state_(std::make_shared<State>(bytes)) {}
  // Holds n bytes of the budget until the last copy is dropped (which may
  // outlive the budget's owner); null when they do not fit.
  std::shared_ptr<const void> take(std::size_t n) {
    std::lock_guard lk(state_->mu);
    if (n > state_->left) return nullptr;
    state_->left -= n;
    auto state = state_;
    return std::shared_ptr<const void>(state.get(), [state, n](State*) {
      std::lock_guard lk(state->mu);
      state->left += n;
    });
  }

 private:
  struct State {
    explicit State(std::size_t bytes) : left(bytes) {}
    std::mutex mu;
    std::size_t left;
  };
  std::shared_ptr<State> state_;
};

}  // namespace varnix::hub
