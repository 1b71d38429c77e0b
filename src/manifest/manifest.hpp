// Manifests: the sorted list of a tree's files with permission bits, size and
// chunk hashes. A snapshot is one manifest; its id is the hash of the
// manifest's compact JSON encoding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"

namespace varnix::manifest {

struct Entry {
  std::string Path;                 // relative, "/"-separated, no "." or ".." elements
  uint32_t Mode = 0;                // permission bits (mode & 0777)
  int64_t Size = 0;                 // length in bytes when listed
  std::vector<chunk::Digest> Chunks;  // chunk hashes in order; empty for an empty file

  bool operator==(const Entry&) const = default;
};

struct Manifest {
  std::vector<Entry> Entries;  // sorted by Path in byte order, paths unique

  // The exact bytes that are uploaded and hashed: compact JSON, members in
  // the order Path, Mode, Size, Chunks, HTML-safe strings, "Chunks":null for
  // an empty file, {"Entries":[]} for no entries.
  Result<std::string> Marshal() const;
  // The snapshot id: the blob hash of Marshal's bytes.
  Result<std::string> ID() const;

  bool operator==(const Manifest&) const = default;
};

// Decodes an encoded manifest. Member names match without regard to case,
// unknown members are ignored, null or missing members give empty values.
// A chunk hash must be 64 lower-case hex digits.
// A manifest that names a path twice or a path that is not canonical
// (CanonicalPath) is refused: it has no single meaning for a tree.
Result<Manifest> Unmarshal(std::string_view data);
// Unmarshal without the checks of paths, for what was stored before them.
Result<Manifest> UnmarshalUnchecked(std::string_view data);
// The exact form Marshal writes, read fast: a manifest only when Marshal
// of it gives back data byte for byte, else nullopt. Unmarshal tries it
// first.
std::optional<Manifest> UnmarshalCanonical(std::string_view data);
// One entry as the reader of the written form sees it, for a caller that
// needs no Entry: the views point into the encoded data and the reader's
// own buffer and hold only during the visit.
struct EntryView {
  std::string_view Path;
  uint32_t Mode = 0;
  int64_t Size = 0;
  std::span<const chunk::Digest> Chunks;
};
// UnmarshalCanonical without building entries: hands each entry to visit,
// in order. False when data is not in that form; visit may have seen the
// entries before the point where the data leaves it.
bool VisitCanonical(std::string_view data, const std::function<void(const EntryView&)>& visit);
// The general decoder alone (every form Unmarshal reads, without the
// checks of paths); what the fast one must agree with.
Result<Manifest> UnmarshalAnyForm(std::string_view data);

// Sorts entries by path in byte order: a check when they are sorted
// already, a merge when [0, mid) and [mid, end) are sorted runs.
void SortByPath(std::vector<Entry>& entries, size_t mid = 0);

// A path in the one form a manifest may hold: relative, elements
// separated by single "/", none empty, "." or "..", no trailing "/", no
// NUL byte ("sub/x", never "sub//x", "sub/./x", "./sub/x" or "sub/").
bool CanonicalPath(std::string_view path);
// Fails with a message naming the first entry whose path is not canonical
// or that repeats an earlier entry's path.
Result<void> CheckPaths(const std::vector<Entry>& entries);
// The same checks on the entries' paths alone, in entry order.
Result<void> CheckPaths(std::vector<std::string_view> paths);

// Equal size, mode and chunk hashes; an absent and an empty chunk list are
// the same.
bool SameContent(const Entry& a, const Entry& b);

struct DiffResult {
  std::vector<std::string> added;    // in new, not in old
  std::vector<std::string> changed;  // in both, not SameContent
  std::vector<std::string> removed;  // in old, not in new
};

// Calls visit once for each path on which two entry lists (each with unique
// paths, any order) disagree, in path order: old null for a path only `now`
// has, now null for one only `old` has, both set for a changed entry.
void Compare(const std::vector<Entry>& oldEntries, const std::vector<Entry>& newEntries,
             const std::function<void(const Entry* old, const Entry* now)>& visit);

// Which paths two entry lists (each with unique paths, any order) disagree
// on; each list sorted in byte order.
DiffResult Diff(const std::vector<Entry>& oldEntries, const std::vector<Entry>& newEntries);

}  // namespace varnix::manifest
