// status and conflicts: read-only views of the device, its mounts and the
// running daemon.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/conflicts.hpp"
#include "cli/handlers.hpp"
#include "cli/mount_checks.hpp"
#include "cli/status.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "config/config.hpp"
#include "control/control.hpp"
#include "identity/identity.hpp"
#include "ignore/load.hpp"
#include "syncer/gitnote.hpp"

namespace varnix::cli {

std::string syncAge(int64_t lastSyncUnix, std::chrono::system_clock::time_point now) {
  if (lastSyncUnix == 0) return "not synced yet";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() -
            lastSyncUnix * 1'000'000'000LL;
  // Nearest whole second, halves away from zero.
  int64_t secs = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  if (secs < 60) return fmt::format("synced {}s ago", secs);
  if (secs >= 3600) return fmt::format("synced {}h ago", secs / 3600);
  return fmt::format("synced {}m ago", secs / 60);
}

namespace {

// For example, read-only and pinned give ro,pinned.
std::string mode(bool readOnly, bool pinned) {
  std::string m = readOnly ? "ro" : "rw";
  if (pinned) m += ",pinned";
  return m;
}

// Subpath, base snapshot, last sync and last error are left out when empty or zero, so the JSON
// carries only what is known.
nlohmann::ordered_json statusMount(const std::string& share, const std::string& subpath, const std::string& local,
                                   bool readOnly, bool pinned, const std::string& base, int64_t lastSync,
                                   const std::string& lastErr) {
  nlohmann::ordered_json j;
  j["share"] = share;
  if (!subpath.empty()) j["subpath"] = subpath;
  j["local"] = local;
  j["readonly"] = readOnly;
  j["pinned"] = pinned;
  if (!base.empty()) j["base_snapshot"] = base;
  if (lastSync != 0) j["last_sync_unix"] = lastSync;
  if (!lastErr.empty()) j["last_err"] = lastErr;
  return j;
}

}  // namespace

Result<void> runStatus(Invocation& inv) {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  bool asJSON = inv.flagBool("json");
  auto id = identity::Load(*dir);
  // An identity that cannot be loaded is treated as not joined, and the command still succeeds;
  // the JSON form keeps the same keys, with mounts set to null.
  if (!id) {
    if (asJSON) {
      nlohmann::ordered_json j;
      j["joined"] = false;
      j["live"] = false;
      j["paused"] = false;
      j["mounts"] = nullptr;
      writeJSON(inv.out, j);
    } else {
      inv.out << "not joined yet — run: varnix join <hub> <token>\n";
    }
    return {};
  }
  auto cfg = config::LoadDaemon(*dir);
  if (!cfg) return fail(wrapf(cfg.error(), "reading config"));
  std::string device = identity::Fingerprint(*id);
  // The daemon's live state, if one answers; without it, the view falls back to the config on
  // disk.
  auto live = control::DialState(*dir);

  if (asJSON) {
    nlohmann::ordered_json j;
    j["joined"] = true;
    if (!device.empty()) j["device"] = device;
    if (!cfg->Hub.empty()) j["hub"] = cfg->Hub;
    j["live"] = static_cast<bool>(live);
    j["paused"] = live ? live->Paused : false;
    auto mounts = nlohmann::ordered_json::array();
    // With each mount, what its rules let through but no sync carries
    // (symbolic links, special files), by the rules of its record.
    bool defaults = ignoreDefaultsOn(*dir);
    auto add = [&](nlohmann::ordered_json entry, const std::string& share, const std::string& subpath,
                   const std::string& local) {
      // Starts from the local path alone, so a live mount that is absent from the config still
      // gets ignore rules. The last config record that matches share, subpath and local supplies
      // its excludes.
      config::Mount rules;
      rules.Local = local;
      for (const auto& c : cfg->Mounts)
        if (c.Share == share && c.Subpath == subpath && c.Local == local) rules = c;
      // If the ignore rules fail to load, the mount is listed without a never_synced count.
      if (auto matcher = ignore::LoadMountIgnores(rules.Local, rules.Exclude, defaults))
        if (auto n = findNeverSynced(local, *matcher).count; n > 0) entry["never_synced"] = n;
      mounts.push_back(std::move(entry));
    };
    // Live mounts carry a base snapshot, a last sync time and an error; config mounts have none of
    // these.
    if (live) {
      for (const auto& m : live->Mounts)
        add(statusMount(m.Share, m.Subpath, m.Local, m.ReadOnly, m.Pinned, m.BaseSnapshot, m.LastSyncUnix, m.LastErr),
            m.Share, m.Subpath, m.Local);
    } else {
      for (const auto& m : cfg->Mounts)
        add(statusMount(m.Share, m.Subpath, m.Local, m.ReadOnly, m.Pinned, "", 0, ""), m.Share, m.Subpath, m.Local);
    }
    j["mounts"] = std::move(mounts);
    writeJSON(inv.out, j);
    return {};
  }

  std::string hub = cfg->Hub.empty() ? "(none)" : cfg->Hub;
  // The detailed live view is printed only to a terminal. Piped output gets the shorter config
  // listing, without the daemon-missing warning when the daemon is live.
  if (live && cmdline::outputIsTTY(inv)) {
    auto now = std::chrono::system_clock::now();
    inv.out << "device:  " << device << "\n";
    inv.out << "hub:     " << hub << "\n";
    inv.out << "mounts:  " << live->Mounts.size() << " (live)" << (live->Paused ? " ⏸️  PAUSED" : "") << "\n";
    for (const auto& m : live->Mounts) {
      std::string snap = m.BaseSnapshot.empty() ? "(none)" : shortID(m.BaseSnapshot);
      inv.out << fmt::format("  - {}/{} -> {} [{}] @{}  ({})\n", m.Share, m.Subpath, m.Local,
                             mode(m.ReadOnly, m.Pinned), snap, syncAge(m.LastSyncUnix, now));
      if (!m.LastErr.empty()) inv.out << "      ⚠️  last sync failed: " << m.LastErr << "\n";
    }
    return {};
  }
  if (!live) inv.out << "⚠️  daemon not running — showing last-known disk state (run: varnix start)\n";
  inv.out << "device:  " << device << "\n";
  inv.out << "hub:     " << hub << "\n";
  inv.out << "mounts:  " << cfg->Mounts.size() << "\n";
  for (const auto& m : cfg->Mounts)
    inv.out << fmt::format("  - {}/{} -> {} [{}]\n", m.Share, m.Subpath, m.Local, mode(m.ReadOnly, m.Pinned));
  return {};
}

Result<void> runConflicts(Invocation& inv) {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  auto cfg = config::LoadDaemon(*dir);
  if (!cfg) return fail(cfg.error());
  std::vector<Conflict> found;
  // The conflict copies of every configured mount are gathered into one list before any flag is
  // looked at.
  for (const auto& m : cfg->Mounts) findConflicts(m.Share, m.Local, "", found);

  // --rm removes every copy found without any history check, reports each failure and keeps going.
  // It takes precedence over --json and still succeeds when some removals fail.
  if (inv.flagBool("rm")) {
    int removed = 0;
    for (const auto& c : found) {
      if (::unlink(c.abs.c_str()) != 0) {
        inv.out << fmt::format("  ⚠️  could not remove {}/{}: {}\n", c.share, c.path,
                               sysError("remove", c.abs, errno).message());
      } else {
        inv.out << fmt::format("  🗑️  removed {}/{}\n", c.share, c.path);
        removed++;
      }
    }
    inv.out << fmt::format("removed {} conflict copy(ies)\n", removed);
    return {};
  }
  if (inv.flagBool("json")) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& c : found) {
      nlohmann::ordered_json j;
      j["share"] = c.share;
      j["path"] = c.path;
      // The git key is added only when gitConflictNote returns text for the path.
      if (auto note = syncer::gitConflictNote(c.path); !note.empty()) j["git"] = std::move(note);
      arr.push_back(std::move(j));
    }
    writeJSON(inv.out, arr);
    return {};
  }
  for (const auto& c : found) {
    inv.out << fmt::format("  💥 {}/{}\n", c.share, c.path);
    if (auto note = syncer::gitConflictNote(c.path); !note.empty()) inv.out << "     " << note << "\n";
  }
  if (!found.empty()) {
    inv.out << fmt::format(
        "{} conflict copy(ies) — review, then delete the loser(s) (or `varnix conflicts --rm`)\n", found.size());
  } else {
    inv.out << "✅ no conflict copies\n";
  }
  return {};
}

}  // namespace varnix::cli
