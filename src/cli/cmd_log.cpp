#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command_env.hpp"
#include "cli/handlers.hpp"
#include "cli/history.hpp"
#include "common/duration.hpp"
#include "common/json.hpp"

namespace varnix::cli {
namespace {

nlohmann::ordered_json recordJSON(const proto::SnapshotInfo& s) {
  return {{"id", s.id}, {"parent", s.parent}, {"device", s.device}, {"created_at", s.created_at}};
}

std::string recordLine(const proto::SnapshotInfo& s) {
  return fmt::format("{}  {}  {}\n", s.id, localDateTime(s.created_at), s.device);
}

// log --stat and --path: each snapshot compared with its parent, newest
// first. Walking back, a snapshot's parent is usually the next one listed,
// so each manifest is fetched once, as a delta from the one before it where
// the hub offers that, and no more than two are held at a time.
Result<void> logChanges(Invocation& inv, transport::Client& client, const std::string& share, size_t limit) {
  const bool stat = inv.flagBool("stat"), json = inv.flagBool("json");
  PathFilter filter({inv.flagString("path")});
  auto h = loadHistory(client, share);
  if (!h) return fail(h.error());

  auto arr = nlohmann::ordered_json::array();
  Entries cur;
  std::string curID;
  size_t shown = 0;
  for (const auto& s : h->snapshots) {
    if (shown == limit) break;
    if (!cur || curID != s.id) {
      auto e = fetchSnapshot(client, share, s.id, curID, cur);
      if (!e) return fail(e.error());
      cur = std::move(*e);
      curID = s.id;
    }
    auto parent = fetchSnapshot(client, share, s.parent, s.id, cur);
    if (!parent) return fail(parent.error());
    ChangeCounts n = countChanges(**parent, *cur, filter);
    cur = std::move(*parent);
    curID = s.parent;
    if (!filter.all() && n.added + n.changed + n.deleted == 0) continue;
    ++shown;
    if (json) {
      auto rec = recordJSON(s);
      if (stat) {
        rec["added"] = n.added;
        rec["changed"] = n.changed;
        rec["deleted"] = n.deleted;
      }
      arr.push_back(std::move(rec));
      continue;
    }
    std::string text = recordLine(s);
    if (stat) text += fmt::format("    {} added, {} changed, {} deleted\n", n.added, n.changed, n.deleted);
    inv.out << text << std::flush;
  }
  if (json) writeJSON(inv.out, arr);
  return {};
}

}  // namespace

Result<void> runLog(Invocation& inv) {
  long long limit = inv.flagInt("limit");
  if (limit < 1 || limit > 100) return failf("limit must be between 1 and 100");
  auto env = openJoined();
  if (!env) return fail(env.error());
  if (inv.flagBool("stat") || inv.changed("path"))
    return logChanges(inv, *env->client, inv.args[0], static_cast<size_t>(limit));
  auto log = env->client->Log(inv.args[0]);
  if (!log) return fail(log.error());
  // A hub that sent no list at all is shown as null in JSON, an empty one as [].
  std::vector<proto::SnapshotInfo> records;
  if (log->snapshots) records = std::move(*log->snapshots);
  if (records.size() > static_cast<std::size_t>(limit)) records.resize(static_cast<std::size_t>(limit));

  if (inv.flagBool("json")) {
    nlohmann::ordered_json arr = nullptr;
    if (log->snapshots) {
      arr = nlohmann::ordered_json::array();
      for (const auto& s : records) arr.push_back(recordJSON(s));
    }
    writeJSON(inv.out, arr);
    return {};
  }
  std::string text;
  for (const auto& s : records) text += recordLine(s);
  inv.out << text;
  return {};
}

}  // namespace varnix::cli
