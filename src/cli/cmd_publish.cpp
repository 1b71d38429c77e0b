/*
 * Publishes a local folder as a share's content. It opens the joined device's environment, applies
 * the transfer and ignore settings, registers the share with the hub, then pushes the folder. When
 * the hub already has a head for the share, the folder's manifest is built first, and the push
 * goes ahead only if its ID equals that head. A push that reports a conflict fails with the same
 * message. The result is printed as counts of files and uploaded blobs, any secrets held back, and
 * the new snapshot.
 */
#include <string>

#include <fmt/format.h>

#include "cli/command_env.hpp"
#include "cli/handlers.hpp"
#include "cli/mount_checks.hpp"
#include "cli/progress.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "manifest/build.hpp"
#include "manifest/manifest.hpp"
#include "ignore/load.hpp"
#include "secret/secret.hpp"
#include "syncer/syncer.hpp"

namespace varnix::cli {
namespace {

Error hasContent(const std::string& share, const std::string& head) {
  return errorf(
      "share {} already has content on the hub (head {}) — mount it for two-way sync: varnix mount {} <dir>",
      quote(share), shortID(head), share);
}

// Joins the paths with single spaces inside brackets: {"a","b"} gives "[a b]", and an empty list
// gives "[]".
std::string blockedList(const std::vector<std::string>& paths) {
  std::string s = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) s += ' ';
    s += paths[i];
  }
  return s + "]";
}

}  // namespace

Result<void> runPublish(Invocation& inv) {
  const std::string& localDir = inv.args[0];
  const std::string& share = inv.args[1];
  auto env = openJoined();
  if (!env) return fail(env.error());

  std::vector<std::string> extra;
  // Settings that fail to load are not an error: the client keeps its compression default and no
  // default ignores are added.
  if (auto settings = config::LoadSettings(env->dir); settings) {
    env->client->SetCompress(settings->Transfer.Compress);
    if (settings->Sync.IgnoreDefaults) extra = ignore::DefaultIgnores;
  }

  if (auto r = env->client->Publish(share); !r) return fail(r.error());
  auto matcher = ignore::LoadIgnoreWith(localDir, extra);
  if (!matcher) return fail(matcher.error());
  warnGitSynced(inv, localDir, *matcher);
  auto guard = secret::loadGuard(env->dir);
  if (!guard) return fail(guard.error());
  auto head = env->client->Head(share);
  if (!head) return fail(head.error());

  // Publishing makes a folder the share's content. A share that already has
  // other content must not be overwritten by it (every mounted device would
  // then delete what the folder lacks); the identical tree is a no-op.
  if (!head->empty()) {
    auto built = manifest::Build(localDir, &*matcher, &*guard);
    if (!built) return fail(built.error());
    auto id = built->manifest.ID();
    if (!id) return fail(id.error());
    if (*id != *head) return fail(hasContent(share, *head));
  }

  ProgressLine line(inv.err, isTTY(inv.errFd));
  auto res =
      syncer::Push({.client = *env->client, .root = localDir, .share = share, .matcher = &*matcher, .guard = &*guard},
                   *head, {.progress = line.fn()});
  line.clear();
  if (!res) return fail(res.error());
  // The head can move between the check above and the push; that case is reported with the head
  // the push met.
  if (res->Conflict) return fail(hasContent(share, res->Head));

  std::string text = fmt::format("📤 pushed {} files to {}\n🧊 uploaded {} blobs (rest deduped)\n", res->Files,
                                 quote(share), res->Uploaded);
  if (!res->Blocked.empty())
    text += fmt::format("🔐 {} secret(s) blocked from upload: {}\n", res->Blocked.size(), blockedList(res->Blocked));
  text += fmt::format("📸 snapshot {}\n", shortID(res->Snapshot));
  inv.out << text;
  return {};
}

}  // namespace varnix::cli
