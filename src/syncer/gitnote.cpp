/*
 * Builds a one-line hint for a conflict copy found inside a ".git" directory, telling what git
 * makes of it and how to fold it back in. The path is split at its last "/.git/" into the
 * repository and the path inside it. That inner path then picks the hint: a copied branch head,
 * another ref, the index, or any other file.
 */
#include "syncer/gitnote.hpp"

#include <fmt/format.h>

#include "syncer/files.hpp"

namespace varnix::syncer {

std::string gitConflictNote(std::string_view copyPath) {
  // The innermost repository holding the copy: "<dir>/.git/<inside>".
  std::size_t at = copyPath.rfind("/.git/");
  // Moves at from the slash onto ".git/", so at+5 is the path inside it; for "a/.git/HEAD", at
  // goes 1 to 2, repo is "a" and the inner path starts at 7.
  if (at != std::string_view::npos) {
    ++at;
  } else if (copyPath.starts_with(".git/")) {
    at = 0;
  } else {
    return {};
  }
  // The original path is cut at the same offset as the copy, so both must share the prefix up to
  // and including ".git/".
  auto parsed = parseConflictName(copyPath);
  if (!parsed) return {};
  // A repository at the mount root (at is 0) gives an empty repo, and the note then says just
  // "git".
  std::string_view repo = copyPath.substr(0, at == 0 ? 0 : at - 1);
  std::string_view copy = copyPath.substr(at + 5);
  std::string_view original = std::string_view(parsed->original).substr(at + 5);
  std::string where = repo.empty() ? "git" : fmt::format("git (in {})", repo);

  constexpr std::string_view heads = "refs/heads/";
  if (copy.starts_with(heads) && original.starts_with(heads)) {
    // The working tree already holds the other device's edits, which a
    // plain merge refuses to overwrite; paused, the stash and its return
    // stay on this device.
    std::string_view branch = original.substr(heads.size()), copyBranch = copy.substr(heads.size());
    return fmt::format(
        "{}: branch {} is {} as {} had it; commits on it may be missing from {} — merge them into {} while "
        "syncing is paused: varnix pause; git merge --autostash {}; git branch -d {}; varnix resume",
        where, copyBranch, branch, parsed->host, branch, branch, copyBranch, copyBranch);
  }
  // Any other ref is still read by git, so the hint is to delete it with update-ref rather than as
  // a file.
  if (copy.starts_with("refs/"))
    return fmt::format("{}: ref {} is {} as {} had it — once it is not needed: git update-ref -d {}", where, copy,
                       original, parsed->host, copy);
  if (original == "index")
    return fmt::format(
        "{}: .git/index as {} had it; git never reads this copy — delete it, and if git status looks wrong: "
        "git reset -q (rebuilds the index from HEAD, files untouched)",
        where, parsed->host);
  return fmt::format("{}: .git/{} as {} had it; git never reads this copy — delete it", where, original,
                     parsed->host);
}

}  // namespace varnix::syncer
