// A manifest told as its difference from another: what a push sends on top
// of its parent and a pull receives on top of its base, instead of the whole
// manifest. Whoever applies a delta checks the result against the snapshot
// id it must have; the stored manifest is always the full encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace varnix::manifest {

// One step of a chunk list rebuilt from the list of the base's entry at
// the same path: a run of that list kept, or one hash of its own.
struct ChunkOp {
  uint32_t From = 0;   // first kept position in the base's list
  uint32_t Count = 0;  // kept positions; 0: Hash is a chunk of its own
  chunk::Digest Hash{};
  bool operator==(const ChunkOp&) const = default;
};

// An entry added or changed.
struct DeltaEntry {
  std::string Path;
  uint32_t Mode = 0;
  int64_t Size = 0;
  // Edit: the chunks are Ops applied to the base entry's list (a large file
  // edited in place sends only what changed); else they are Chunks.
  bool Edit = false;
  std::vector<chunk::Digest> Chunks;
  std::vector<ChunkOp> Ops;
  bool operator==(const DeltaEntry&) const = default;
};

struct Delta {
  std::vector<DeltaEntry> Entries;   // added or changed, sorted by path
  std::vector<std::string> Removed;  // sorted
  bool operator==(const Delta&) const = default;
};

// What turns `from` into `to` (each sorted by path, paths unique).
Delta MakeDelta(const std::vector<Entry>& from, const std::vector<Entry>& to);

// `from` with d applied, sorted by path. Fails when d does not fit `from`:
// lists out of order, a removed or edited path that `from` lacks, a path
// both removed and written, or a kept run outside the base's list.
Result<std::vector<Entry>> ApplyDelta(const std::vector<Entry>& from, const Delta& d);

// The JSON form: {"Removed":[paths],"Entries":[entry...]}, an entry holding
// "Path", "Mode", "Size" and either "Chunks" (a list of hashes, or null) or
// "Edit" (a list whose items are a hash of its own or [from, count], a kept
// run). Strings are escaped as in the manifest's encoding.
std::string EncodeDelta(const Delta& d);
Result<Delta> DecodeDelta(std::string_view json);

}  // namespace varnix::manifest
