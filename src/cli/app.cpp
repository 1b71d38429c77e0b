/*
 * Entry point of the varnix command: builds the command tree, drops argv[0] from the arguments and
 * offers the first-run setup on a bare start. It then executes the matching command. Any failure,
 * from setup or command, goes to printFailure and yields 1.
 */
#include "cli/handlers.hpp"
#include "cli/hub_hint.hpp"
#include "cli/tree.hpp"
#include "config/config.hpp"

namespace varnix::cli {

int runMain(const std::vector<std::string>& argv, std::istream& in, int inFd, std::ostream& out, int outFd,
            std::ostream& err, int errFd) {
  auto root = buildTree();
  Invocation inv(in, inFd, out, outFd, err, errFd);
  if (!argv.empty()) inv.argv0 = argv[0];
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());

  // Flushes pending output first so the error line comes after it.
  auto report = [&](const Error& e) {
    out.flush();
    printFailure(err, errFd, e);
    return 1;
  };

  if (args.empty()) {
    // A bare start may offer the first-run wizard; an unresolvable
    // configuration directory just means no offer.
    if (auto dir = config::Dir()) {
      inv.path = root->path();
      auto ran = maybeOfferSetup(*dir, inv);
      if (!ran) return report(ran.error());
      // A wizard that ran ends the call; otherwise the bare start falls through to execute.
      if (*ran) return 0;
    }
  }
  auto r = cmdline::execute(*root, args, inv);
  if (!r) return report(r.error());
  out.flush();
  return 0;
}

}  // namespace varnix::cli
