// What the history commands (diff, show, log --stat and --path) share: a
// share's history as the hub lists it, snapshot manifests fetched one from
// another, and the paths a command was asked about. They read manifests
// only: nothing is written to a mount and no snapshot is made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"
#include "proto/proto.hpp"
#include "transport/client.hpp"

namespace varnix::cli {

using Entries = std::shared_ptr<const std::vector<manifest::Entry>>;

// A share's snapshots, newest first, and its head.
struct History {
  std::string share;
  std::string head;  // "" for a share without snapshots
  std::vector<proto::SnapshotInfo> snapshots;

  // The snapshot typed (a full id or a unique prefix of one), which must
  // be in this history.
  Result<std::string> resolve(std::string_view typed) const;
  // The record of snapshot id, or null.
  const proto::SnapshotInfo* find(std::string_view id) const;
};

// Asks the hub for the share's head (which also tells whether it sends
// manifests as deltas) and its history.
Result<History> loadHistory(transport::Client& client, std::string_view share);

// The entries of snapshot id of the share ("" gives none). When the caller
// holds the entries of snapshot `from`, a hub that offers deltas sends only
// what changed since, checked against id; otherwise the whole manifest
// comes. The caller decides how many it holds at once.
Result<Entries> fetchSnapshot(transport::Client& client, std::string_view share, std::string_view id,
                              std::string_view from = {}, const Entries& fromEntries = nullptr);

// A path as typed in manifest form: a leading "./" and a trailing "/"
// dropped, "." (the share's root) as "".
std::string manifestPath(std::string_view typed);

// The files and directories a command was given, in manifest form; none
// (or the root) means the whole share.
class PathFilter {
 public:
  explicit PathFilter(const std::vector<std::string>& typed);
  bool all() const { return paths_.empty(); }
  const std::vector<std::string>& paths() const { return paths_; }
  // The path is one of them or lies below one.
  bool matches(std::string_view path) const;
  // The first of them that names nothing in any of the entry lists.
  std::optional<std::string> unknownIn(const std::vector<const std::vector<manifest::Entry>*>& lists) const;

 private:
  std::vector<std::string> paths_;
};

// Whether path is p or lies below the directory p; every path is within "".
bool within(std::string_view path, std::string_view p);

// How two snapshots differ, counted over the paths a filter lets through.
struct ChangeCounts {
  int64_t added = 0, changed = 0, deleted = 0;
};
ChangeCounts countChanges(const std::vector<manifest::Entry>& from, const std::vector<manifest::Entry>& to,
                          const PathFilter& filter);

}  // namespace varnix::cli
