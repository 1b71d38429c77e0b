// varnix-docgen OUTDIR: writes the files that install takes from the
// command trees of varnix and varnix-hub: both manual pages and the
// completion scripts of varnix for bash, zsh and fish. Run by the build;
// never installed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmdline/command.hpp"
#include "cmdline/manpage.hpp"
#include "cli/tree.hpp"
#include "common/version.hpp"
#include "hub/commands.hpp"

namespace {

using namespace varnix;
namespace fs = std::filesystem;

// Body of the Files section of the varnix page, handed to manPage through varnixInfo.extra. A
// change here reaches the installed page only when the build reruns this tool.
const char* kVarnixFiles =
    "The configuration directory is $XDG_CONFIG_HOME/varnix (default ~/.config/varnix):\n"
    "\n"
    "  daemon.toml          hub, device id, bearer token and mounts\n"
    "  config.toml          tuning, edited by hand\n"
    "  state.json           each mount's base snapshot\n"
    "  device.key           the device's private key (device.key.pub: public key)\n"
    "  statcache/           per mount, what each file looked like when last read\n"
    "  skipped/             per mount, newer remote files not written yet\n"
    "  daemon.pid           the running daemon's process id\n"
    "  control.sock         the running daemon's control channel\n"
    "\n"
    "In a mount, .varnixignore holds ignore patterns (gitignore syntax) and conflict\n"
    "copies sit beside the files they belong to.";

// Body of the Service section of the varnix page.
const char* kVarnixService =
    "The user unit varnix.service runs varnix start at login, restarts it after a failure\n"
    "and sends its log to the journal:\n"
    "\n"
    "  systemctl --user enable --now varnix\n"
    "  journalctl --user -u varnix -f\n"
    "\n"
    "To keep it running while you are logged out: loginctl enable-linger.";

// Body of the Files section of the varnix-hub page.
const char* kHubFiles =
    "The data directory holds hub.db (devices, tokens, shares, members and every\n"
    "share's history, in SQLite) and blobs/ (content, by hash); tmp/ and pending/ hold\n"
    "uploads in progress. Back up the whole directory while the hub is stopped.";

// Body of the Service section of the varnix-hub page. The %d in the last line is a systemd
// specifier that expands to the unit's credentials directory, so it must stay as written.
const char* kHubService =
    "The system unit varnix-hub.service serves a hub as the user varnix-hub with its data in\n"
    "/var/lib/varnix-hub, listening on 127.0.0.1:8088. To listen on every address, set\n"
    "VARNIX_HUB_LISTEN in an override:\n"
    "\n"
    "  systemctl edit varnix-hub        ([Service] Environment=VARNIX_HUB_LISTEN=0.0.0.0:8088)\n"
    "  systemctl enable --now varnix-hub\n"
    "  journalctl -u varnix-hub -f\n"
    "\n"
    "Administration commands work on its data as its user:\n"
    "\n"
    "  sudo -u varnix-hub varnix-hub token --data /var/lib/varnix-hub\n"
    "\n"
    "/metrics answers only the token of --metrics-token-file; hand the unit the file as a\n"
    "credential:\n"
    "\n"
    "  [Service] LoadCredential=metrics.token:/etc/varnix-hub/metrics.token\n"
    "  [Service] Environment=\"VARNIX_HUB_OPTS=--metrics-token-file %d/metrics.token\"";

// Opens in binary mode so the text is written byte for byte, and truncates any older file.
bool write(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing before the check means a failed open, write or final flush all leave the stream failed
  // and reach the error path.
  f.close();
  if (!f) {
    std::fprintf(stderr, "varnix-docgen: cannot write %s\n", p.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Builds both manual pages and the three varnix completion scripts, then writes them to OUTDIR. It
// exits with 2 on a wrong argument count and 1 when any file cannot be written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varnix-docgen OUTDIR\n");
    return 2;
  }
  fs::path out = argv[1];
  // Creating the directory is not checked, and an existing directory is no error. If OUTDIR cannot
  // be made, the first write fails and names the path instead.
  std::error_code ec;
  fs::create_directories(out, ec);

  // The same tree that runMain executes, so the page lists exactly the commands the binary
  // accepts.
  auto client = cli::buildTree();
  cmdline::ManPageInfo varnixInfo;
  varnixInfo.source = "varnix " + std::string(kVersion);
  // Sections beyond those drawn from the tree, as heading and text pairs.
  varnixInfo.extra = {
      {"Exit status",
       "0 on success; 1 on any failure, with one line \"error: ...\" on standard error. On a terminal a line "
       "\"hint: ...\" follows a hub's refusal."},
      {"Environment",
       "XDG_CONFIG_HOME names the directory that holds the configuration directory.\n\n"
       "VISUAL, else EDITOR, is the editor of varnix hook edit.\n\n"
       "VARNIX_HINTS=1 prints the hint line after an error also when standard error is no terminal; "
       "VARNIX_HINTS=0 never prints it."},
      {"Files", kVarnixFiles},
      {"Service", kVarnixService},
      {"See also", "varnix-hub(1), systemctl(1), journalctl(1)"},
  };

  auto hubTree = hub::buildTree();
  cmdline::ManPageInfo hubInfo;
  hubInfo.source = "varnix-hub " + std::string(kVersion);
  hubInfo.extra = {
      {"Exit status",
       "0 on success; 1 on a failure and 2 on a command line that cannot be taken as typed, each with "
       "one line \"error: ...\" on standard error."},
      {"Environment", "XDG_DATA_HOME (else HOME) gives the default data directory."},
      {"Files", kHubFiles},
      {"Service", kHubService},
      {"See also", "varnix(1), systemctl(1), journalctl(1)"},
  };

  // The && chain stops at the first failed write, so later files are not written at all.
  bool ok = write(out / "varnix.1", cmdline::manPage(*client, varnixInfo)) &&
            write(out / "varnix-hub.1", cmdline::manPage(*hubTree, hubInfo)) &&
            write(out / "varnix.bash", cmdline::completionScript("bash", "varnix", true)) &&
            write(out / "_varnix", cmdline::completionScript("zsh", "varnix", true)) &&
            write(out / "varnix.fish", cmdline::completionScript("fish", "varnix", true));
  return ok ? 0 : 1;
}
