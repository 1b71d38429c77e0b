// varnix-hub: the hub server and its small administration commands.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.hpp"
#include "hub/server.hpp"
#include "hub/store.hpp"

namespace {

using namespace varnix;
using namespace varnix::hub;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "varnix-hub: the hub that varnix devices sync through\n"
    "\n"
    "usage:\n"
    "  varnix-hub serve [--listen HOST:PORT] [--data DIR]\n"
    "      serve the hub API (default 127.0.0.1:8088; port 0 picks a free port\n"
    "      and the bound address is printed)\n"
    "  varnix-hub token [--data DIR] [--principal NAME] [--ttl DURATION]\n"
    "      mint a single-use join token (default ttl 24h) and print it\n"
    "  varnix-hub share create --legacy NAME [--data DIR]\n"
    "      create a legacy share: every enrolled device is an implicit owner\n"
    "  varnix-hub device revoke DEVICE_ID [--data DIR]\n"
    "      revoke an enrolled device: its bearer is refused from now on\n"
    "  varnix-hub member remove SHARE PRINCIPAL [--data DIR]\n"
    "  varnix-hub member role SHARE PRINCIPAL viewer|editor|admin|owner [--data DIR]\n"
    "      take a principal's access to a share away, or change its role\n"
    "\n"
    "These commands may run beside a serving hub; it honours their changes\n"
    "from its next request on.\n"
    "\n"
    "The data directory defaults to $XDG_DATA_HOME/varnix-hub (else\n"
    "~/.local/share/varnix-hub).\n";

fs::path defaultDataDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "varnix-hub";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share" / "varnix-hub";
  return fs::path(".varnix-hub");
}

int failWith(const Error& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}

int usageError(const std::string& msg) {
  std::fprintf(stderr, "error: %s\n\n%s", msg.c_str(), kUsage);
  return 2;
}

// Flags of the form --name VALUE or --name=VALUE, plus positional words.
struct Args {
  std::vector<std::pair<std::string, std::string>> flags;
  std::vector<std::string> words;
  std::vector<std::string> switches;
};

Result<Args> parseArgs(const std::vector<std::string>& in, const std::vector<std::string_view>& valued,
                       const std::vector<std::string_view>& boolean) {
  Args a;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (!s.starts_with("--")) {
      a.words.push_back(s);
      continue;
    }
    std::string name = s.substr(2), value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (std::find(boolean.begin(), boolean.end(), name) != boolean.end() && !hasValue) {
      a.switches.push_back(name);
      continue;
    }
    if (std::find(valued.begin(), valued.end(), name) == valued.end()) return failf("unknown flag --{}", name);
    if (!hasValue) {
      if (i + 1 >= in.size()) return failf("flag --{} needs a value", name);
      value = in[++i];
    }
    a.flags.emplace_back(name, value);
  }
  return a;
}

std::string flag(const Args& a, std::string_view name, std::string def = "") {
  for (const auto& [k, v] : a.flags)
    if (k == name) def = v;
  return def;
}

Result<std::unique_ptr<Store>> openStore(const Args& a) {
  fs::path dir = flag(a, "data");
  if (dir.empty()) dir = defaultDataDir();
  auto s = Store::open(dir);
  if (!s) return fail(wrapf(s.error(), "open data directory {}", dir.string()));
  return s;
}

int cmdServe(const std::vector<std::string>& rest) {
  auto a = parseArgs(rest, {"listen", "data", "threads"}, {});
  if (!a) return usageError(a.error().message());
  if (!a->words.empty()) return usageError("serve takes no arguments");
  ServeOptions o;
  std::string listen = flag(*a, "listen", "127.0.0.1:8088");
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usageError("--listen wants HOST:PORT");
  o.host = listen.substr(0, colon);
  o.port = listen.substr(colon + 1);
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  if (o.host.empty()) o.host = "0.0.0.0";
  if (auto t = flag(*a, "threads"); !t.empty()) o.threads = std::atoi(t.c_str());
  auto store = openStore(*a);
  if (!store) return failWith(store.error());
  (*store)->dropUnflushed();
  (*store)->flushInBackground();
  if (auto r = serve(o, **store); !r) return failWith(r.error());
  return 0;
}

int cmdToken(const std::vector<std::string>& rest) {
  auto a = parseArgs(rest, {"data", "principal", "ttl"}, {});
  if (!a) return usageError(a.error().message());
  if (!a->words.empty()) return usageError("token takes no arguments");
  auto ttl = parseDuration(flag(*a, "ttl", "24h"));
  if (!ttl) return failWith(wrapf(ttl.error(), "--ttl"));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(*ttl);
  if (secs.count() <= 0) return failWith(Error("--ttl must be at least one second"));
  std::string principal = flag(*a, "principal");
  for (unsigned char c : principal)
    if (c < 0x20 || c == 0x7f) return failWith(Error("--principal must not hold control characters"));
  if (principal.size() > 256) return failWith(Error("--principal is too long"));
  auto store = openStore(*a);
  if (!store) return failWith(store.error());
  auto token = (*store)->mintJoinToken(principal, secs);
  if (!token) return failWith(token.error());
  std::printf("%s\n", token->c_str());
  return 0;
}

int cmdShare(const std::vector<std::string>& rest) {
  if (rest.empty() || rest[0] != "create") return usageError("usage: varnix-hub share create --legacy NAME");
  auto a = parseArgs({rest.begin() + 1, rest.end()}, {"data"}, {"legacy"});
  if (!a) return usageError(a.error().message());
  if (a->words.size() != 1) return usageError("share create takes exactly one share name");
  if (std::find(a->switches.begin(), a->switches.end(), "legacy") == a->switches.end())
    return usageError("share create needs --legacy (shares with members are created by publishing them)");
  auto store = openStore(*a);
  if (!store) return failWith(store.error());
  if (auto r = (*store)->createLegacyShare(a->words[0]); !r) return failWith(r.error());
  std::printf("created legacy share %s\n", a->words[0].c_str());
  return 0;
}

int cmdDevice(const std::vector<std::string>& rest) {
  if (rest.empty() || rest[0] != "revoke") return usageError("usage: varnix-hub device revoke DEVICE_ID");
  auto a = parseArgs({rest.begin() + 1, rest.end()}, {"data"}, {});
  if (!a) return usageError(a.error().message());
  if (a->words.size() != 1) return usageError("device revoke takes exactly one device id");
  auto store = openStore(*a);
  if (!store) return failWith(store.error());
  auto r = (*store)->revokeDevice(a->words[0]);
  if (!r) return failWith(r.error());
  if (!*r) return failWith(Error("no device " + a->words[0]));
  std::printf("revoked device %s\n", a->words[0].c_str());
  return 0;
}

int cmdMember(const std::vector<std::string>& rest) {
  bool remove = !rest.empty() && rest[0] == "remove";
  if (!remove && (rest.empty() || rest[0] != "role"))
    return usageError("usage: varnix-hub member remove SHARE PRINCIPAL | member role SHARE PRINCIPAL ROLE");
  auto a = parseArgs({rest.begin() + 1, rest.end()}, {"data"}, {});
  if (!a) return usageError(a.error().message());
  if (a->words.size() != (remove ? 2u : 3u))
    return usageError(remove ? "member remove takes a share and a principal"
                             : "member role takes a share, a principal and a role");
  Role role = Role::None;
  if (!remove) {
    auto r = parseRole(a->words[2]);
    if (!r) return usageError("unknown role " + a->words[2] + " (viewer, editor, admin or owner)");
    role = *r;
  }
  auto store = openStore(*a);
  if (!store) return failWith(store.error());
  auto r = (*store)->setMemberRole(a->words[0], a->words[1], role);
  if (!r) return failWith(r.error());
  if (!*r) return failWith(Error(a->words[1] + " is no member of " + a->words[0]));
  if (remove)
    std::printf("removed %s from %s\n", a->words[1].c_str(), a->words[0].c_str());
  else
    std::printf("%s is now %s of %s\n", a->words[1].c_str(), roleName(role), a->words[0].c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "serve") return cmdServe(rest);
  if (cmd == "token") return cmdToken(rest);
  if (cmd == "share") return cmdShare(rest);
  if (cmd == "device") return cmdDevice(rest);
  if (cmd == "member") return cmdMember(rest);
  return usageError("unknown command " + cmd);
}
