// conflicts resolve: settles a file and its conflict copies in one go, either
// keeping the file or putting its newest copy in its place. Nothing is
// removed or replaced unless the share's history holds that exact content,
// so unpushed work survives a careless bulk resolve.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command_env.hpp"
#include "cli/conflicts.hpp"
#include "cli/handlers.hpp"
#include "cli/history.hpp"
#include "cmdline/command.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "manifest/build.hpp"
#include "manifest/manifest.hpp"
#include "syncer/files.hpp"
#include "syncer/syncer.hpp"

namespace varnix::cli {
namespace {

namespace fs = std::filesystem;

// Which side --keep keeps. Local removes each copy whose content the history holds. Copy puts the
// newest copy in the file's place and handles the older copies the same way as Local.
enum class Keep { Local, Copy };

// What happens to one conflict copy (or, for "replace", to the file that the
// copy takes the place of). The names are the JSON values.
constexpr std::string_view kRemove = "remove", kReplace = "replace", kKeep = "keep", kSkip = "skip",
                           kFailed = "failed";

// One planned step for one conflict copy. plan fills it with one of the names above; apply may
// turn remove or replace into keep or failed, and the summary and JSON output read it afterwards.
// path is empty for a copy whose name does not parse.
struct Action {
  const config::Mount* mount = nullptr;
  std::string path;  // the file, mount-relative
  std::string copy;  // the conflict copy, mount-relative
  std::string_view action;
  std::string reason;

  // What the check saw of the content this action would destroy: the copy
  // for a removal, the file for a replacement (none when no file is there).
  std::optional<manifest::Entry> seen;
  // Index of the history question for `seen`, when one was asked.
  std::optional<std::size_t> question;
};

// Whether some snapshot of a share holds the given content at one of paths.
struct Question {
  std::string share;
  // The paths at which the content counts as held, already prefixed with the mount's subpath; the
  // first is where the content sits now.
  std::vector<std::string> sharePaths;
  // Compared as a whole sequence with an entry's chunk list, so only identical content at one of
  // the paths answers the question.
  std::vector<chunk::Digest> chunks;
  std::string heldBy;  // the snapshot that holds it, once found
};

// Maps a mount-relative path into the share: subpath docs and rel a.txt give docs/a.txt.
std::string sharePath(const config::Mount& m, const std::string& rel) {
  return m.Subpath.empty() ? rel : m.Subpath + "/" + rel;
}

// The file a copy belongs to: a copy of a copy belongs to the first file.
std::optional<syncer::ConflictCopyName> copyOf(const std::string& path) {
  auto parsed = syncer::parseConflictName(path);
  if (!parsed) return std::nullopt;
  while (auto inner = syncer::parseConflictName(parsed->original)) parsed->original = inner->original;
  return parsed;
}

// Makes the path absolute and resolves links where the path exists, then drops trailing slashes
// but keeps a lone root. If making it absolute fails, the input is used as is; if resolving fails,
// it is only normalized lexically. Mount roots and arguments both pass through this so that their
// prefixes compare.
std::string canonical(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path c = fs::weakly_canonical(abs, ec);
  if (ec) c = abs.lexically_normal();
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// A selection: a mount and the part of it (mount-relative, "" for all).
struct Target {
  std::size_t mount;
  std::string rel;
};

// With no arguments, every mount is selected whole. Otherwise each argument goes to the mount with
// the longest root that contains it, so a nested mount wins: roots /d and /d/sub with argument
// /d/sub/x give the second mount and rel x.
Result<std::vector<Target>> targetsOf(const config::Daemon& d, const std::vector<std::string>& args) {
  std::vector<Target> out;
  if (args.empty()) {
    for (std::size_t i = 0; i < d.Mounts.size(); ++i) out.push_back({i, ""});
    return out;
  }
  std::vector<std::string> roots;
  for (const auto& m : d.Mounts) roots.push_back(canonical(m.Local));
  for (const auto& a : args) {
    std::string p = canonical(a);
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (!within(p, roots[i]) || roots[i].empty()) continue;
      if (!best || roots[i].size() > roots[*best].size()) best = i;
    }
    if (!best) return failf("{} is not inside any mount (see: varnix status)", quote(a));
    // An argument equal to a root gives rel "", which selects the whole mount.
    std::string rel = p.size() > roots[*best].size() ? p.substr(roots[*best].size() + 1) : std::string();
    out.push_back({*best, rel});
  }
  return out;
}

// The file's description as a push would see it, or none when nothing
// readable is there.
Result<std::optional<manifest::Entry>> describe(const config::Mount& m, const std::string& rel) {
  auto e = manifest::BuildFile(m.Local, rel);
  if (!e) return fail(wrapf(e.error(), "read {}", rel));
  return *e;
}

// Uses lstat, so a symlink counts as present but not regular. Returns true for a regular file, or
// for nothing there (exists false); any other lstat failure returns false with exists false.
bool regularOrAbsent(const config::Mount& m, const std::string& rel, bool& exists) {
  struct stat st {};
  std::string abs = (fs::path(m.Local) / rel).string();
  if (::lstat(abs.c_str(), &st) != 0) {
    exists = false;
    return errno == ENOENT;
  }
  exists = true;
  return S_ISREG(st.st_mode);
}

// Answers the questions from the shares' histories, newest snapshot first,
// fetching no more manifests than it takes.
Result<void> askHistory(transport::Client& client, std::vector<Question>& questions) {
  // Each share's log is read once, however many questions ask about it.
  std::set<std::string> shares;
  for (const auto& q : questions) shares.insert(q.share);
  for (const auto& share : shares) {
    std::vector<Question*> open;
    for (auto& q : questions)
      if (q.share == share) open.push_back(&q);
    auto log = client.Log(share);
    if (!log) return fail(wrapf(log.error(), "read the history of share {}", quote(share)));
    // A share with no snapshots leaves its questions unanswered, so their heldBy stays empty.
    if (!log->snapshots) continue;
    for (const auto& snap : *log->snapshots) {
      // The walk stops as soon as every question for this share is answered, so each answer names
      // the newest snapshot that holds the content.
      if (open.empty()) break;
      auto entries = syncer::fetchManifest(client, snap.id);
      if (!entries) return fail(wrapf(entries.error(), "read snapshot {} of share {}", shortID(snap.id), quote(share)));
      std::unordered_map<std::string_view, const manifest::Entry*> byPath;
      for (const auto& e : *entries) byPath.emplace(e.Path, &e);
      std::erase_if(open, [&](Question* q) {
        for (const auto& p : q->sharePaths) {
          auto it = byPath.find(p);
          // A match at any one of the question's paths answers it; answered questions leave open,
          // so older snapshots skip them.
          if (it != byPath.end() && it->second->Chunks == q->chunks) {
            q->heldBy = snap.id;
            return true;
          }
        }
        return false;
      });
    }
  }
  return {};
}

constexpr std::string_view kNotPushed = "not in the share's history (not pushed yet)";

// Decides every action; reads files but changes nothing.
Result<std::vector<Action>> plan(CommandEnv& env, const std::vector<Target>& targets, Keep keep) {
  const auto& mounts = env.daemon.Mounts;
  std::vector<Action> actions;
  std::vector<Question> questions;
  // Records a history question for the content that action a would destroy and links it by index;
  // indexes stay valid because questions only grows until askHistory.
  auto ask = [&](Action& a, const manifest::Entry& e, std::vector<std::string> paths) {
    Question q{a.mount->Share, {}, e.Chunks, ""};
    for (const auto& p : paths) q.sharePaths.push_back(sharePath(*a.mount, p));
    a.question = questions.size();
    questions.push_back(std::move(q));
  };

  std::set<std::size_t> seenMounts;
  for (const auto& t : targets) {
    // Each mount is planned once, with every target that names it gathered into parts, so two
    // arguments in one mount do not list its copies twice.
    if (!seenMounts.insert(t.mount).second) continue;
    const config::Mount& m = mounts[t.mount];
    std::vector<std::string> parts;
    for (const auto& u : targets)
      if (u.mount == t.mount) parts.push_back(u.rel);
    auto selected = [&](const std::string& p) {
      return std::any_of(parts.begin(), parts.end(), [&](const std::string& r) { return within(p, r); });
    };

    std::vector<Conflict> found;
    findConflicts(m.Share, m.Local, "", found);
    // The file each copy belongs to, in the order the files first appear.
    std::vector<std::string> files;
    std::map<std::string, std::vector<std::pair<syncer::ConflictCopyName, std::string>>> copies;
    for (const auto& c : found) {
      auto parsed = copyOf(c.path);
      if (!parsed) {
        // A found entry whose name does not parse as a copy gets a skip with no file, and only
        // when the selection covers it.
        if (selected(c.path)) actions.push_back({&m, "", c.path, kSkip, "not a conflict-copy name", {}, {}});
        continue;
      }
      if (!copies.contains(parsed->original)) files.push_back(parsed->original);
      copies[parsed->original].emplace_back(*parsed, c.path);
    }

    for (const auto& file : files) {
      auto& list = copies[file];
      // Naming the file or any one of its copies settles them all.
      if (!selected(file) &&
          std::none_of(list.begin(), list.end(), [&](const auto& c) { return selected(c.second); }))
        continue;
      // Newest first: the stamp is the time of the operation that made it.
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a.first.stamp != b.first.stamp) return a.first.stamp > b.first.stamp;
        if (a.first.n != b.first.n) return a.first.n > b.first.n;
        // Ties on stamp and n fall back to the copy's path in descending order, so the order is
        // fixed.
        return a.second > b.second;
      });
      bool fileExists = false;
      // Checked once per file; the replace branch uses it to refuse a place taken by a directory,
      // a link or another non-regular entry.
      bool fileRegular = regularOrAbsent(m, file, fileExists);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string& copy = list[i].second;
        Action a{&m, file, copy, kRemove, "", {}, {}};
        bool exists = false;
        // A copy that is a link, a directory or another non-regular entry, or that vanished since
        // the scan, is skipped without being read.
        if (!regularOrAbsent(m, copy, exists) || !exists) {
          a.action = kSkip;
          a.reason = "not a regular file";
          actions.push_back(std::move(a));
          continue;
        }
        // Only the newest copy (index 0 after the sort) replaces; the older copies fall through to
        // the removal check, as with --keep local.
        if (keep == Keep::Copy && i == 0) {
          a.action = kReplace;
          if (!fileRegular) {
            a.action = kKeep;
            a.reason = "newest copy, but the file's place holds something other than a regular file";
          } else if (fileExists) {
            auto e = describe(m, file);
            if (!e) return fail(e.error());
            if (!*e) return failf("{}/{} could not be read", m.Share, file);
            a.seen = std::move(**e);
            ask(a, *a.seen, {file, copy});
          }
          actions.push_back(std::move(a));
          continue;
        }
        auto e = describe(m, copy);
        if (!e) return fail(e.error());
        if (!*e) {
          a.action = kSkip;
          a.reason = "could not be read";
        } else {
          a.seen = std::move(**e);
          ask(a, *a.seen, {copy, file});
        }
        actions.push_back(std::move(a));
      }
    }
  }

  // The questions from all mounts are answered in one pass per share before any action is settled.
  if (auto r = askHistory(*env.client, questions); !r) return fail(r.error());
  for (auto& a : actions) {
    if (a.action == kReplace) {
      if (!a.question) {
        a.reason = "newest copy; no file at the path";
      } else if (const auto& q = questions[*a.question]; !q.heldBy.empty()) {
        a.reason = fmt::format("newest copy; snapshot {} holds the file's version", shortID(q.heldBy));
      } else {
        a.action = kKeep;
        a.reason = "newest copy, but the file's version is " + std::string(kNotPushed);
      }
    } else if (a.action == kRemove) {
      // Every action still marked remove asked a question, because unreadable copies already
      // became skips.
      const auto& q = questions[*a.question];
      if (q.heldBy.empty()) {
        a.action = kKeep;
        a.reason = std::string(kNotPushed);
      } else {
        a.reason = fmt::format("snapshot {} holds it", shortID(q.heldBy));
      }
    }
  }
  return actions;
}

// True when rel still holds what the check saw (or still holds nothing).
Result<bool> unchanged(const config::Mount& m, const std::string& rel, const std::optional<manifest::Entry>& seen) {
  // Reads rel again at apply time. If nothing was seen, unchanged means nothing is there still;
  // otherwise the chunks must still match. This covers the gap between the history check and the
  // change on disk.
  auto now = describe(m, rel);
  if (!now) return fail(now.error());
  if (!seen) {
    bool exists = false;
    regularOrAbsent(m, rel, exists);
    return !exists;
  }
  return now->has_value() && (*now)->Chunks == seen->Chunks;
}

constexpr std::string_view kChanged = "changed since it was checked";

void apply(Action& a) {
  const config::Mount& m = *a.mount;
  fs::path copyAbs = fs::path(m.Local) / a.copy;
  auto failed = [&](const Error& e) {
    a.action = kFailed;
    a.reason = e.message();
  };
  if (a.action == kRemove) {
    auto same = unchanged(m, a.copy, a.seen);
    if (!same) return failed(same.error());
    if (!*same) {
      a.action = kKeep;
      a.reason = std::string(kChanged);
      return;
    }
    if (::unlink(copyAbs.c_str()) != 0) failed(sysError("remove", copyAbs.string(), errno));
    return;
  }
  if (a.action != kReplace) return;
  auto same = unchanged(m, a.path, a.seen);
  if (!same) return failed(same.error());
  if (!*same) {
    a.action = kKeep;
    a.reason = "newest copy, but the file " + std::string(kChanged);
    return;
  }
  fs::path fileAbs = fs::path(m.Local) / a.path;
  // The file keeps its permission bits; with no file there the copy's go.
  struct stat st {};
  // The file's own stat is tried first; the copy's is used only when that fails, and the error
  // names the copy.
  if (::stat(fileAbs.c_str(), &st) != 0 && ::stat(copyAbs.c_str(), &st) != 0)
    return failed(sysError("stat", copyAbs.string(), errno));
  auto data = readFile(copyAbs.string());
  if (!data) return failed(data.error());
  // The copy's bytes go to the file's path through atomicWrite with only the permission bits of
  // the chosen stat. The copy is removed only after that write succeeds, so a failed write leaves
  // both in place.
  if (auto r = syncer::atomicWrite(fsys::posix(), fileAbs, *data, st.st_mode & 0777); !r) return failed(r.error());
  // If this unlink fails, the file has already been replaced, yet the action is reported as
  // failed.
  if (::unlink(copyAbs.c_str()) != 0) failed(sysError("remove", copyAbs.string(), errno));
}

// Prints one line per action; dry runs say would remove, replace or keep, and any action outside
// the four planned names is shown as a failure.
std::string line(const Action& a, bool dryRun) {
  const std::string& share = a.mount->Share;
  std::string would = dryRun ? "would " : "";
  if (a.action == kRemove)
    return fmt::format("  🗑️  {}{} {}/{} ({})\n", would, dryRun ? "remove" : "removed", share, a.copy, a.reason);
  if (a.action == kReplace)
    return fmt::format("  ↩️  {}{} {}/{} with {} ({})\n", would, dryRun ? "replace" : "replaced", share, a.path,
                       a.copy, a.reason);
  if (a.action == kKeep)
    return fmt::format("  ⚠️  {}{} {}/{}: {}\n", would, dryRun ? "keep" : "kept", share, a.copy, a.reason);
  if (a.action == kSkip) return fmt::format("  ⏭️  skipped {}/{}: {}\n", share, a.copy, a.reason);
  return fmt::format("  ❌ could not resolve {}/{}: {}\n", share, a.copy, a.reason);
}

}  // namespace

Result<void> runConflictsResolve(Invocation& inv) {
  const std::string& keepFlag = inv.flagString("keep");
  // --keep must be set explicitly; its value is checked only after that.
  if (!inv.changed("keep"))
    return fail(cmdline::usageError("--keep is required: local (keep the file, remove its copies) or copy (put "
                                    "the newest copy in the file's place)"));
  Keep keep = Keep::Local;
  if (keepFlag == "local") keep = Keep::Local;
  else if (keepFlag == "copy") keep = Keep::Copy;
  else return fail(cmdline::usageError(fmt::format("invalid --keep {}: want local or copy", quote(keepFlag))));
  bool dryRun = inv.flagBool("dry-run");

  auto env = openJoined();
  if (!env) return fail(env.error());
  auto targets = targetsOf(env->daemon, inv.args);
  if (!targets) return fail(targets.error());
  auto actions = plan(*env, *targets, keep);
  if (!actions) return fail(actions.error());
  // In a dry run, the plan's actions and reasons are reported unchanged and nothing on disk is
  // touched.
  if (!dryRun)
    for (auto& a : *actions) apply(a);

  // Counts distinct files by mount and path; skips of unparsed names have an empty path and stay
  // out of the count.
  std::set<std::pair<const config::Mount*, std::string>> files;
  int removed = 0, replaced = 0, kept = 0, skipped = 0, failed = 0;
  for (const auto& a : *actions) {
    if (!a.path.empty()) files.insert({a.mount, a.path});
    if (a.action == kRemove) removed++;
    else if (a.action == kReplace) replaced++;
    else if (a.action == kKeep) kept++;
    else if (a.action == kSkip) skipped++;
    else failed++;
  }

  if (inv.flagBool("json")) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& a : *actions) {
      nlohmann::ordered_json j;
      j["share"] = a.mount->Share;
      j["path"] = a.path;
      j["copy"] = a.copy;
      j["action"] = std::string(a.action);
      j["reason"] = a.reason;
      arr.push_back(std::move(j));
    }
    writeJSON(inv.out, arr);
  } else if (actions->empty()) {
    inv.out << "✅ no conflict copies\n";
  } else {
    for (const auto& a : *actions) inv.out << line(a, dryRun);
    std::string counts = fmt::format("{} file(s): {} copy(ies) {}, {} {}, {} kept", files.size(), removed,
                                     dryRun ? "to remove" : "removed", replaced,
                                     dryRun ? "to put in place" : "put in place", kept);
    if (skipped > 0) counts += fmt::format(", {} skipped", skipped);
    if (failed > 0) counts += fmt::format(", {} failed", failed);
    inv.out << (dryRun ? "dry run, nothing changed — " : "resolved ") << counts << "\n";
  }
  // The report is written first; only apply produces failed actions, so this error is reached only
  // outside a dry run.
  if (failed > 0) return failf("{} conflict copy(ies) could not be resolved", failed);
  return {};
}

}  // namespace varnix::cli
