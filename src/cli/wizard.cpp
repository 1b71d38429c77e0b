/*
 * Enrols this device with a hub and drives the setup dialogue. joinHub loads or creates the device
 * identity, redeems the join token at the hub, then writes hub, device id and bearer into the
 * daemon config. A bare start goes through maybeOfferSetup, which asks only on an interactive
 * terminal, with no skip marker and no hub recorded; declining writes the marker so the question
 * is not repeated, and any other answer runs the same wizard as setup. The wizard reads hub and
 * token from one LineReader, so offerSetup and runWizardReader must share it.
 */
#include "cli/wizard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/command_env.hpp"
#include "common/files.hpp"
#include "config/config.hpp"
#include "identity/identity.hpp"
#include "transport/client.hpp"

namespace varnix::cli {
namespace {

constexpr const char* kSkippedMarker = "setup-skipped";

std::string markerPath(const std::string& dir) {
  // The marker lives next to the config in dir, named setup-skipped.
  return (std::filesystem::path(dir) / kSkippedMarker).string();
}

std::string ask(LineReader& in, std::ostream& out, const std::string& prompt) {
  out << prompt << std::flush;
  return trimSpace(in.readLine());
}

}  // namespace

Result<Joined> joinHub(const std::string& dir, const std::string& hub, const std::string& token) {
  auto id = identity::LoadOrCreate(dir);
  if (!id) return fail(id.error());
  auto client = transport::Client::New(hub);
  // The hub is asked before daemon.toml is read; the config is then loaded and only Hub, DeviceID
  // and Bearer are overwritten, so mounts and other settings are kept.
  auto joined = client->Join(token, hostName(), id->Public, id->Private);
  if (!joined) return fail(joined.error());
  auto d = config::LoadDaemon(dir);
  if (!d) return fail(d.error());
  d->Hub = hub;
  d->DeviceID = joined->device_id;
  d->Bearer = joined->bearer;
  if (auto r = config::SaveDaemon(dir, *d); !r) return fail(r.error());
  return Joined{joined->device_id, joined->bearer};
}

bool shouldOfferSetup(const std::string& dir) {
  struct stat st;
  // Any successful stat counts, whatever the marker holds or is.
  if (::stat(markerPath(dir).c_str(), &st) == 0) return false;
  auto d = config::LoadDaemon(dir);
  // An unreadable daemon.toml means no offer.
  if (!d) return false;
  // A recorded hub means the device has joined already, so the wizard is not offered again.
  return d->Hub.empty();
}

Result<void> markSetupSkipped(const std::string& dir) {
  if (auto r = mkdirAll(dir, 0700); !r) return r;
  // Only the marker's existence is checked, so its content does not matter; the directory is
  // created first since it may not exist before any setup.
  return writeFileAtomic(markerPath(dir), "skipped\n", 0644);
}

Result<bool> offerSetup(LineReader& in, std::ostream& out, const std::string& dir) {
  out << "👋 varnix isn't set up on this machine yet.\n"
         "Would you like a step-by-step setup wizard?\n"
         "  [Y] yes please\n"
         "  [n] no, I'm a varnix expert — don't ask again\n"
         "> "
      << std::flush;
  std::string answer = trimSpace(in.readLine());
  // Only an answer starting with n or N declines; an empty line, as from pressing Enter, takes the
  // default yes and runs the wizard.
  if (!answer.empty() && std::tolower(static_cast<unsigned char>(answer[0])) == 'n') {
    if (auto r = markSetupSkipped(dir); !r) return fail(r.error());
    out << "👍 You're flying solo — run `varnix setup` anytime to change your mind.\n" << std::flush;
    return false;
  }
  auto r = runWizardReader(in, out, dir);
  if (!r) return fail(r.error());
  return true;
}

Result<void> runWizardReader(LineReader& in, std::ostream& out, const std::string& dir) {
  out << "\n🧭 Let's get this machine syncing.\n";
  std::string hub =
      ask(in, out, "\n1) Your hub URL (e.g. http://hub.local:8088):\n> ");
  // An empty hub or token stops the wizard before any identity is created or any request is made.
  if (hub.empty()) return failf("setup cancelled (no hub given)");
  out << "\n2) A join token — get one on the hub with:  varnix-hub token\n";
  std::string token = ask(in, out, "   Paste it here:\n> ");
  if (token.empty()) return failf("setup cancelled (no token given)");
  auto joined = joinHub(dir, hub, token);
  // The join error keeps its cause, prefixed with "join failed".
  if (!joined) return fail(wrapf(joined.error(), "join failed"));
  out << "\n✅ Joined as device " << joined->deviceID << ".\n\nNext steps:\n"
      << "  • sync a hub folder here:   varnix mount <share> <dir>\n"
         "  • share a local folder:     varnix publish <dir> <share>\n"
         "  • then start syncing:       varnix start\n"
      << std::flush;
  return {};
}

Result<bool> maybeOfferSetup(const std::string& dir, Invocation& inv) {
  // A character device is not enough: /dev/null is one too, and a bare start
  // from cron or `ssh -n` must print help rather than run a wizard that
  // reads end of input and fails.
  if (!isTTY(inv.inFd) || ::isatty(inv.inFd) != 1) return false;
  if (!shouldOfferSetup(dir)) return false;
  LineReader in = LineReader::from(inv.in, inv.inFd);
  return offerSetup(in, inv.out, dir);
}

Result<void> runSetup(Invocation& inv) {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  // setup skips the marker and terminal checks, so the wizard can still be run after declining the
  // offer.
  LineReader in = LineReader::from(inv.in, inv.inFd);
  return runWizardReader(in, inv.out, *dir);
}

Result<void> runJoin(Invocation& inv) {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  // exactArgs(2) on join guarantees args[0] and args[1] exist here.
  const std::string& hub = inv.args[0];
  auto joined = joinHub(*dir, hub, inv.args[1]);
  if (!joined) return fail(joined.error());
  inv.out << "device: " << joined->deviceID << "\n"
          << "hub:    " << hub << "\n"
          << "✅ joined\n";
  return {};
}

}  // namespace varnix::cli
