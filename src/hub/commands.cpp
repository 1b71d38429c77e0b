#include "hub/commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "common/duration.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "common/version.hpp"
#include "hub/migrate.hpp"
#include "hub/pg.hpp"
#include "hub/server.hpp"
#include "hub/store.hpp"
#include "identity/identity.hpp"

namespace varnix::hub {
namespace {

using cmdline::Command;
using cmdline::Invocation;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the system service keeps its hub (its StateDirectory).
constexpr const char* kServiceDataDir = "/var/lib/varnix-hub";
// Worker threads of a hub on PostgreSQL at least: those of both its
// connection pools.
constexpr int kStoreThreads = 16;

// Empty variables count as unset. With neither XDG_DATA_HOME nor HOME set, the hub falls back to
// ".varnix-hub" relative to the working directory.
fs::path defaultDataDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "varnix-hub";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share" / "varnix-hub";
  return fs::path(".varnix-hub");
}

// An empty --data, which is the flag's default, means the default directory, so the hub cannot be
// pointed at the working directory by passing --data "".
fs::path dataDir(const Invocation& inv) {
  const std::string& d = inv.flagString("data");
  return d.empty() ? defaultDataDir() : fs::path(d);
}

// The store the flags name: PostgreSQL with --store (blobs in --blob-dir
// where given), else the data directory.
Result<StoreSettings> storeSettings(const Invocation& inv) {
  StoreSettings s;
  s.url = inv.flagString("store");
  // Any non-empty --store that pg::isUrl rejects is a usage error, so runMain prints the --help
  // hint and exits with status 2.
  if (!s.url.empty() && !pg::isUrl(s.url)) return fail(cmdline::usageError("--store wants a postgres:// URL"));
  // dataDir is filled only for the embedded store; with a URL it stays empty and the data flag is
  // ignored.
  if (s.url.empty()) s.dataDir = dataDir(inv);
  return s;
}

// The metadata of an existing hub; a directory without a hub is refused
// with what to do about it.
Result<std::unique_ptr<Store>> openHub(const Invocation& inv) {
  // This is for commands that change or list an existing hub. It is never meant to create one, so
  // that a mistyped --data cannot start a fresh, empty hub.
  auto settings = storeSettings(inv);
  if (!settings) return fail(settings.error());
  // existing refuses a store that is not there yet; metadataOnly asks for the metadata without the
  // blobs, since no administrative command reads them.
  settings->existing = true;
  settings->metadataOnly = true;
  auto store = openStore(*settings);
  if (store) return store;
  // Only a missing embedded hub gets the hints below; PostgreSQL errors and other failures pass
  // through unchanged.
  if (!settings->url.empty() || !store.error().isKind(ErrorKind::NotExist)) return fail(store.error());
  std::string msg = store.error().message();
  // The hint depends on whether --data was given: a given directory is probably the wrong one,
  // while an absent flag means the default was tried.
  msg += inv.changed("data") ? " — is it the directory that varnix-hub serve --data uses?"
                             : " — pass --data with the directory that varnix-hub serve uses";
  std::error_code ec;
  // Passing ec makes a permission error on the service directory count as "not there" instead of
  // throwing. The extra note appears only when another directory was tried and the service's
  // hub.db exists.
  if (settings->dataDir != kServiceDataDir && fs::is_regular_file(fs::path(kServiceDataDir) / "hub.db", ec))
    msg += fmt::format(" (the system service's hub is in {})", kServiceDataDir);
  return fail(Error(std::move(msg), ErrorKind::NotExist));
}

// Which hub an administrative command worked on, for its messages.
std::string hubName(const Invocation& inv) {
  // pg::describe is used for the URL so that any password in it stays out of the message.
  const std::string& url = inv.flagString("store");
  return url.empty() ? "the hub in " + dataDir(inv).string() : "the hub at " + pg::describe(url);
}

// The store that serve runs on, made when needed.
Result<std::unique_ptr<Store>> openServing(const Invocation& inv) {
  auto settings = storeSettings(inv);
  if (!settings) return fail(settings.error());
  // Blob-dir is read only here, so the administrative commands never look at it.
  settings->blobDir = inv.flagString("blob-dir");
  if (settings->url.empty() && !settings->blobDir.empty())
    return fail(cmdline::usageError("--blob-dir goes with --store"));
  auto store = openStore(*settings);
  if (!store) return fail(store.error());
  // startServing is called on every store that serve runs on, after it has opened; an error from
  // it stops serve before anything listens.
  if (auto r = (*store)->startServing(); !r) return fail(r.error());
  return store;
}

// Rows in columns two blanks apart; the last column is not padded.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  // Two passes are made: first the widest cell of each column across all rows, then the padding.
  // Rows may be ragged, and width grows with the longest row.
  std::vector<std::size_t> width;
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Example: rows {"A","BB"} and {"CCC","D"} give widths 3 and 2, so the lines are "A" plus
      // 3-1+2=4 blanks plus "BB", and "CCC" plus 2 blanks plus "D". The last cell gets no trailing
      // blanks.
      if (i + 1 < r.size()) line.append(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// The token in a file, kept off the command line, where every user of the
// machine could read it: the file's first line without blanks around it.
Result<std::string> readMetricsToken(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(wrapf(text.error(), "metrics token"));
  std::string_view t = *text;
  // Without a newline, find gives npos and the whole text is kept as the first line.
  t = t.substr(0, t.find('\n'));
  constexpr std::string_view kBlank = " \t\r";
  // On a line of blanks only, find_first_not_of returns npos; the min with size then strips the
  // whole line instead of overrunning it.
  t.remove_prefix(std::min(t.size(), t.find_first_not_of(kBlank)));
  // On an empty view, find_last_not_of returns npos, and npos+1 wraps to 0, so the view stays
  // empty. Example: "  tok\r\n" becomes "tok".
  t = t.substr(0, t.find_last_not_of(kBlank) + 1);
  constexpr std::size_t kMinToken = 16;
  // A blank or short first line fails here, with the file's path, so /metrics is never opened by a
  // token of a few characters.
  if (t.size() < kMinToken) return failf("metrics token in {}: want at least {} characters", path, kMinToken);
  return std::string(t);
}

Result<void> runServe(Invocation& inv) {
  ServeOptions o;
  const std::string& listen = inv.flagString("listen");
  // rfind splits at the last colon, so an IPv6 address keeps its own colons: "[::1]:8088" gives
  // host "[::1]" and port "8088". The port is not checked here.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail(cmdline::usageError("--listen wants HOST:PORT"));
  o.host = listen.substr(0, colon);
  o.port = listen.substr(colon + 1);
  // The brackets are removed only when they enclose the whole host, so "[::1]" becomes "::1".
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  // ":8088" listens on every IPv4 address.
  if (o.host.empty()) o.host = "0.0.0.0";
  // A non-positive value is passed on unchanged except in the PostgreSQL case below, where it is
  // replaced.
  o.threads = static_cast<int>(inv.flagInt("threads"));
  // On PostgreSQL a request's thread waits out the database's round trips
  // (and a push the commit of the one before it on its share): with few
  // threads, requests that could run wait behind those that wait.
  if (o.threads <= 0 && !inv.flagString("store").empty())
    o.threads = std::max(kStoreThreads, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  // The level must be one of the three words exactly; anything else, including a different case,
  // is a usage error.
  const std::string& level = inv.flagString("log-level");
  if (level == "error") o.log = LogLevel::Error;
  else if (level == "info") o.log = LogLevel::Info;
  else if (level == "debug") o.log = LogLevel::Debug;
  else return fail(cmdline::usageError("--log-level wants error, info or debug"));
  // Not for operators: lets tests of the stall limits run in seconds.
  if (const char* s = std::getenv("VARNIX_STALL_SECONDS"); s && std::atoi(s) > 0)
    o.stall = std::chrono::seconds(std::atoi(s));
  // Not for operators either: lets tests play a hub of an older release.
  if (const char* s = std::getenv("VARNIX_HUB_NO_DELTAS"); s && *s) o.deltas = false;
  o.tlsCert = inv.flagString("tls-cert");
  o.tlsKey = inv.flagString("tls-key");
  // The certificate and key must be given together or both left out; giving only one is a usage
  // error rather than a silent fall back to plain HTTP.
  if (o.tlsCert.empty() != o.tlsKey.empty()) return fail(cmdline::usageError("--tls-cert and --tls-key go together"));
  if (const std::string& f = inv.flagString("metrics-token-file"); !f.empty()) {
    auto token = readMetricsToken(f);
    if (!token) return fail(token.error());
    o.metricsToken = std::move(*token);
  }
  // The store is opened last, so that flag errors are reported without making or upgrading a data
  // directory or database.
  auto store = openServing(inv);
  if (!store) return fail(store.error());
  return serve(o, **store);
}

// A sign-in link to the hub's web pages for a principal with an enrolled
// device (its pages show nothing to any other, and a session ends with the
// principal's last device).
Result<void> runWebLink(Invocation& inv, const std::string& principal) {
  // The principal was already checked for control characters and length by runToken, which calls
  // this.
  if (principal.empty()) return fail(cmdline::usageError("--web needs --principal"));
  // The token command's own --ttl default of 24 hours is meant for join tokens. Only an explicitly
  // given --ttl applies here; otherwise the link lasts 5 minutes.
  auto ttl = inv.changed("ttl") ? std::chrono::duration_cast<std::chrono::seconds>(inv.flagDuration("ttl"))
                                : std::chrono::seconds(5 * 60);
  std::string url = inv.flagString("url");
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return fail(cmdline::usageError("--url wants the hub's http:// or https:// address"));
  auto store = openHub(inv);
  if (!store) return fail(store.error());
  auto devices = (*store)->meta().devices();
  if (!devices) return fail(devices.error());
  // The device check comes before minting, so no link is stored for a principal whose pages would
  // show nothing.
  if (std::none_of(devices->begin(), devices->end(), [&](const DeviceRow& d) { return d.principal == principal; }))
    return failf("principal {} has no enrolled device — see: varnix-hub device list", principal);
  auto link = (*store)->meta().mintWebLink(principal, ttl);
  if (!link) return fail(link.error());
  // Standard output carries only the link, flushed before the note on err, so a script can capture
  // it just as it captures a join token.
  inv.out << url << "/web/signin?t=" << *link << "\n";
  inv.out.flush();
  inv.err << "sign-in link for " << principal << " on " << hubName(inv) << " (single use, valid "
          << formatDuration(std::chrono::duration_cast<Duration>(ttl)) << ")\n";
  return {};
}

Result<void> runToken(Invocation& inv) {
  // The duration is truncated to whole seconds before the check, so a --ttl of 500ms becomes 0 and
  // is refused.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(inv.flagDuration("ttl"));
  if (secs.count() <= 0) return fail(cmdline::usageError("--ttl must be at least one second"));
  const std::string& principal = inv.flagString("principal");
  // Bytes are checked as unsigned, so UTF-8 above 0x7f passes; only C0 controls and DEL are
  // refused. The size limit counts bytes, not characters.
  for (unsigned char c : principal)
    if (c < 0x20 || c == 0x7f) return fail(cmdline::usageError("--principal must not hold control characters"));
  if (principal.size() > 256) return fail(cmdline::usageError("--principal is too long"));
  // Sign-in links go through the same principal checks as join tokens; ttl is still checked above
  // even though runWebLink reads it again.
  if (inv.flagBool("web")) return runWebLink(inv, principal);
  auto store = openHub(inv);
  if (!store) return fail(store.error());
  // An empty principal is allowed for a join token; the message below calls it "of its own".
  auto token = (*store)->meta().mintJoinToken(principal, secs);
  if (!token) return fail(token.error());
  inv.out << *token << "\n";
  inv.out.flush();
  // Standard output carries the token alone, for $(...).
  inv.err << "join token for " << hubName(inv) << " (principal "
          << (principal.empty() ? "of its own" : principal) << ", single use, valid "
          << formatDuration(std::chrono::duration_cast<Duration>(secs)) << ")\n";
  return {};
}

Result<void> runShareCreate(Invocation& inv) {
  if (!inv.flagBool("legacy"))
    return fail(cmdline::usageError("share create needs --legacy (shares with members are created by publishing them)"));
  auto store = openHub(inv);
  if (!store) return fail(store.error());
  // args[0] is guaranteed by exactArgs(1); the name's form is left to createLegacyShare.
  if (auto r = (*store)->meta().createLegacyShare(inv.args[0]); !r) return fail(r.error());
  inv.out << "created legacy share " << inv.args[0] << "\n";
  return {};
}

Result<void> runShareList(Invocation& inv) {
  auto store = openHub(inv);
  if (!store) return fail(store.error());
  auto rows = (*store)->meta().shares();
  if (!rows) return fail(rows.error());
  // Legacy shares show "legacy" instead of a member count, and a share without a head shows "-".
  std::vector<std::vector<std::string>> t{{"SHARE", "MEMBERS", "SNAPSHOTS", "HEAD", "CREATED"}};
  for (const auto& s : *rows)
    t.push_back({s.name, s.legacy ? "legacy" : std::to_string(s.members), std::to_string(s.snapshots),
                 s.head.empty() ? "-" : shortID(s.head), localDateTime(s.createdAt)});
  inv.out << table(t);
  return {};
}

Result<void> runDeviceList(Invocation& inv) {
  auto store = openHub(inv);
  if (!store) return fail(store.error());
  auto rows = (*store)->meta().devices();
  if (!rows) return fail(rows.error());
  // The fingerprint is how the device names itself (varnix status), the id
  // how the hub names it; both, so the right device gets revoked.
  std::vector<std::vector<std::string>> t{{"DEVICE", "FINGERPRINT", "PRINCIPAL", "NAME", "ENROLLED"}};
  // The fingerprint is computed here from the stored public key, not read from the store.
  for (const auto& d : *rows)
    t.push_back({d.id, identity::FingerprintOf(identity::Bytes(d.pubkey.begin(), d.pubkey.end())), d.principal, d.name,
                 localDateTime(d.createdAt)});
  inv.out << table(t);
  return {};
}

Result<void> runDeviceRevoke(Invocation& inv) {
  auto store = openHub(inv);
  if (!store) return fail(store.error());
  // The result is a Result<bool>: an error for a storage failure, false when no device has that
  // id.
  auto r = (*store)->meta().revokeDevice(inv.args[0]);
  if (!r) return fail(r.error());
  // An unknown id is an error, not a silent success, so a typo does not look like a revoked
  // device.
  if (!*r) return failf("no device {} — see: varnix-hub device list", inv.args[0]);
  inv.out << "revoked device " << inv.args[0] << "\n";
  return {};
}

Result<void> runMemberChange(Invocation& inv, bool remove) {
  // Removal is expressed as setting the role to Role::None.
  Role role = Role::None;
  if (!remove) {
    // The role is parsed before the store is opened, so an unknown role is a usage error that
    // leaves the hub untouched.
    auto r = parseRole(inv.args[2]);
    if (!r) return fail(cmdline::usageError("unknown role " + inv.args[2] + " (viewer, editor, admin or owner)"));
    role = *r;
  }
  auto store = openHub(inv);
  if (!store) return fail(store.error());
  const std::string &share = inv.args[0], &principal = inv.args[1];
  auto r = (*store)->meta().setMemberRole(share, principal, role);
  if (!r) return fail(r.error());
  // false means the principal held no membership on that share, for removal and role change alike;
  // this command never adds a member.
  if (!*r) return failf("{} is no member of {}", principal, share);
  if (remove)
    inv.out << "removed " << principal << " from " << share << "\n";
  else
    inv.out << principal << " is now " << roleName(role) << " of " << share << "\n";
  return {};
}

Result<void> runMigrate(Invocation& inv) {
  const std::string& from = inv.flagString("from");
  const std::string& to = inv.flagString("to");
  // Migrate has its own --from and --to in place of the --data and --store that withData would
  // add.
  if (from.empty() || to.empty()) return fail(cmdline::usageError("migrate needs --from DIR and --to postgres://..."));
  if (!pg::isUrl(to)) return fail(cmdline::usageError("--to wants a postgres:// URL"));
  // The source must be an existing embedded hub. The destination takes --blob-dir, which may be
  // empty, in which case blobs go to the database.
  auto r = migrate({.dataDir = from, .existing = true}, {.url = to, .blobDir = inv.flagString("blob-dir")});
  if (!r) return fail(r.error());
  inv.out << "copied the hub in " << from << " to " << pg::describe(to) << ":";
  for (const char* t : {"devices", "shares", "members", "snapshots", "tokens"})
    inv.out << " " << r->rows[t] << " " << t << ",";
  inv.out << " " << r->blobs << " blobs (" << r->bytes << " bytes)\n";
  return {};
}

Result<void> runVersion(Invocation& inv) {
  inv.out << "varnix-hub " << kVersion << "\n";
  return {};
}

// A null run makes a group, such as share, device or member, whose work is done by its
// subcommands.
std::unique_ptr<Command> cmd(std::string use, std::string shortHelp, Command::Run run = nullptr) {
  return std::make_unique<Command>(std::move(use), std::move(shortHelp), std::move(run));
}

// Every command that opens a hub takes the same two flags, since storeSettings reads both.
Command& withData(Command& c) {
  return c
      .stringFlag("data", "",
                  "the hub's data directory (default $XDG_DATA_HOME/varnix-hub, else ~/.local/share/varnix-hub)")
      .stringFlag("store", "",
                  "keep the hub's state in PostgreSQL instead of the data directory: a postgres:// URL that "
                  "every node of the hub uses (a password in it is never shown)");
}

}  // namespace

// Serve, token and every share, device and member subcommand get withData; migrate, version and
// help do not.
std::unique_ptr<Command> buildTree() {
  auto root = cmd("varnix-hub", "varnix-hub — the hub that varnix devices sync through");
  root->longHelp =
      "varnix-hub is the server that varnix devices sync through: it keeps every share's\n"
      "snapshots and content in its data directory and tells devices when a share moves.\n"
      "\n"
      "The administration commands (token, share, device, member) work on the data\n"
      "directory of a hub that serve made, and may run beside the serving hub: it honours\n"
      "their changes from its next request on.\n"
      "\n"
      "The data directory defaults to $XDG_DATA_HOME/varnix-hub (else\n"
      "~/.local/share/varnix-hub); the system service keeps its hub in /var/lib/varnix-hub.";
  Command& r = *root;

  // Flags are chained after longHelp is set; the flag defaults here are the values runServe reads
  // when a flag is not given.
  auto& serve = r.add(cmd("serve", "serve the hub API until SIGINT or SIGTERM", runServe));
  serve.longHelp =
      "Serve the hub API until SIGINT or SIGTERM, making the data directory when it does\n"
      "not exist yet. Once listening it prints \"varnix-hub listening on HOST:PORT\" with\n"
      "the bound address. The log on standard error has a line per request: at level\n"
      "info (the default) every request except blob transfers, /healthz and /metrics;\n"
      "at debug every request; at error only those answered with a server error.\n"
      "/metrics counts requests and bytes per endpoint at every level. It answers only\n"
      "requests that carry the token of --metrics-token-file as bearer\n"
      "(Authorization: Bearer <token>); without that flag it answers no one.\n"
      "With --tls-cert and --tls-key it speaks HTTPS only (TLS 1.2 or later); plain HTTP\n"
      "is for loopback and trusted networks.\n"
      "\n"
      "With --store postgres://... the hub keeps its state in PostgreSQL, blobs included\n"
      "(or in the directory --blob-dir names), and several nodes may serve the same\n"
      "database behind one load balancer: a push through any node reaches the event\n"
      "streams of every node. The schema is made or upgraded when serve starts.";
  serve.noArgs()
      .stringFlag("listen", "127.0.0.1:8088", "address to listen on, HOST:PORT (port 0 picks a free port)")
      .stringFlag("log-level", "info", "which requests the log shows: error, info or debug")
      .intFlag("threads", 0, "worker threads (0: twice the number of cores, at least 4; at least 16 with --store)")
      .stringFlag("tls-cert", "", "serve HTTPS with this certificate chain (PEM file)")
      .stringFlag("tls-key", "", "the private key of --tls-cert (PEM file)")
      .stringFlag("metrics-token-file", "",
                  "answer /metrics to requests whose bearer is the token in this file (its first line)")
      .stringFlag("blob-dir", "",
                  "with --store: keep blobs in this directory, which every node shares, instead of the database");
  withData(serve);

  // Its --ttl default of 24h applies to join tokens only; runWebLink uses 5 minutes unless --ttl
  // is changed.
  auto& token = r.add(cmd("token", "mint a single-use join token for a device and print it", runToken));
  token.longHelp =
      "Mint a single-use join token and print it alone on standard output, for\n"
      "varnix join <hub> <token> on the device; standard error says which hub it is for.\n"
      "The data directory must hold a hub that serve made.\n"
      "\n"
      "With --web it prints a single-use sign-in link to the hub's web pages instead, for\n"
      "the --principal given (one with an enrolled device), valid 5 minutes unless --ttl\n"
      "says otherwise. The browser that follows it sees what that principal may read,\n"
      "until its session ends (12 hours) or the principal's last device is revoked.";
  token.noArgs()
      .stringFlag("principal", "", "the principal the device joins as (default: a principal of its own)")
      .durationFlag("ttl", 24h, "how long the token can be redeemed (sign-in links: 5m)")
      .boolFlag("web", "print a sign-in link to the hub's web pages for --principal")
      .stringFlag("url", "http://127.0.0.1:8088", "with --web: the address browsers reach the hub at");
  withData(token);

  auto& share = r.add(cmd("share", "create and list shares"));
  withData(share.add(cmd("create <name>", "create a legacy share: every enrolled device is an implicit owner",
                         runShareCreate))
               .exactArgs(1)
               .boolFlag("legacy", "make the share legacy (required: shares with members are made by varnix publish)"));
  auto& shareList = share.add(cmd("list", "list every share with its members, snapshots and head", runShareList));
  shareList.longHelp =
      "List every share: its number of members (legacy for a share open to every enrolled\n"
      "device), its number of snapshots, its head snapshot and when it was created.";
  withData(shareList.noArgs());

  auto& device = r.add(cmd("device", "list and revoke enrolled devices"));
  withData(device.add(cmd("list", "list every enrolled device with its key fingerprint, principal and name",
                          runDeviceList))
               .noArgs());
  auto& revoke = device.add(cmd("revoke <device-id>", "revoke an enrolled device at once", runDeviceRevoke));
  revoke.longHelp =
      "Revoke an enrolled device, such as a lost laptop: the serving hub refuses its bearer\n"
      "token from the next request on and closes its open event streams within a second.\n"
      "Device ids come from varnix-hub device list, beside each device's key fingerprint:\n"
      "the one varnix status shows as device on that device.";
  withData(revoke.exactArgs(1));

  auto& member = r.add(cmd("member", "take away or change a principal's access to a share"));
  withData(member.add(cmd("remove <share> <principal>", "take a principal's access to a share away",
                          [](Invocation& inv) { return runMemberChange(inv, true); }))
               .exactArgs(2));
  withData(member.add(cmd("role <share> <principal> <viewer|editor|admin|owner>", "change a member's role on a share",
                          [](Invocation& inv) { return runMemberChange(inv, false); }))
               .exactArgs(3));

  auto& mig = r.add(cmd("migrate", "copy an embedded hub into PostgreSQL", runMigrate));
  mig.longHelp =
      "Copy everything of the hub in a data directory (devices with their bearer tokens,\n"
      "join and invite tokens, shares, members, snapshots and blobs) into an empty\n"
      "PostgreSQL database, for varnix-hub serve --store. Devices go on with the tokens they\n"
      "hold. Stop the hub first; a database that already holds a hub is refused.";
  mig.noArgs()
      .stringFlag("from", "", "the data directory of the embedded hub")
      .stringFlag("to", "", "the postgres:// URL of an empty database (a password in it is never shown)")
      .stringFlag("blob-dir", "", "put the blobs in this directory, which every node shares, instead of the database");

  r.add(cmd("version", "print version", runVersion)).noArgs();
  // The help command holds a reference to the root command, which lives as long as the tree that
  // buildTree returns.
  r.add(cmd("help [command]", "help about any command", [&r](Invocation& inv) { return cmdline::runHelp(r, inv); }))
      .longHelp = "Help shows the help of any command: varnix-hub help [path to command].";
  return root;
}

// Exit codes: 0 on success, 1 on a failure, 2 on a usage error, which is followed by a hint naming
// the command's --help.
int runMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto root = buildTree();
  Invocation inv(std::cin, 0, out, -1, err, -1);
  if (!argv.empty()) inv.argv0 = argv[0];
  // argv[0] is the program name and goes to inv.argv0; only the rest is parsed. An empty argv
  // parses no arguments.
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  auto r = cmdline::execute(*root, args, inv);
  // Output is flushed before any error is written, so the results come out ahead of the error
  // line.
  out.flush();
  if (r) return 0;
  err << "error: " << r.error().message() << "\n";
  if (!cmdline::isUsageError(r.error())) return 1;
  // The hint names the command that was reached (inv.path) when there was one, else the root, e.g.
  // "Run "varnix-hub share create --help" for usage."
  err << "Run \"" << (inv.path.empty() ? root->path() : inv.path) << " --help\" for usage.\n";
  return 2;
}

}  // namespace varnix::hub
