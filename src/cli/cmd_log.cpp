#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command_env.hpp"
#include "cli/handlers.hpp"
#include "common/duration.hpp"
#include "common/json.hpp"

namespace varnix::cli {

Result<void> runLog(Invocation& inv) {
  long long limit = inv.flagInt("limit");
  if (limit < 1 || limit > 100) return failf("limit must be between 1 and 100");
  auto env = openJoined();
  if (!env) return fail(env.error());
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
      for (const auto& s : records)
        arr.push_back({{"id", s.id}, {"parent", s.parent}, {"device", s.device}, {"created_at", s.created_at}});
    }
    writeJSON(inv.out, arr);
    return {};
  }
  std::string text;
  for (const auto& s : records) text += fmt::format("{}  {}  {}\n", s.id, localDateTime(s.created_at), s.device);
  inv.out << text;
  return {};
}

}  // namespace varnix::cli
