// start through the real varnix binary, and the commands that talk to the
// daemon it runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "cli_fixture.hpp"

namespace varnix::cli {
namespace {

TEST_F(CliTest, StartNeedsJoinAndMounts) {
  auto o = varnix({"start"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: not joined — run: varnix join <hub> <token>\n");
  joined({});
  o = varnix({"start"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: no mounts — run: varnix mount <share> <dir>\n");
  EXPECT_FALSE(fs::exists(pidPath(dir)));
}


TEST_F(CliTest, BrokenSettingsReleaseThePidfile) {
  joined({mount("web")});
  std::ofstream(dir + "/config.toml") << "[transfer\n";
  auto o = varnix({"start"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
  EXPECT_FALSE(fs::exists(pidPath(dir)));
}


TEST_F(CliTest, DaemonLifecycle) {
  joined({mount("web")});
  auto d = startDaemon();
  EXPECT_EQ(pidText(), std::to_string(d->pid()));
  EXPECT_TRUE(eventually([&] { return d->out() == "▶️  varnixd watching 1 mount(s); Ctrl-C to stop\n"; }))
      << d->out();

  // A second daemon is refused and leaves the first one's pidfile alone.
  auto second = varnix({"start"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err,
            "error: daemon already running (pid " + std::to_string(d->pid()) + ") — run: varnix stop\n");
  EXPECT_EQ(pidText(), std::to_string(d->pid()));

  auto o = varnix({"pause", "--for", "90m"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "⏸️  paused — auto-resumes in 1h30m0s (or run: varnix resume)\n");
  o = varnix({"status", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["live"], true);
  EXPECT_EQ(j["paused"], true);
  ASSERT_EQ(j["mounts"].size(), 1u);
  EXPECT_EQ(j["mounts"][0]["share"], "web");

  o = varnix({"pause", "--for", "-5m"});
  EXPECT_EQ(o.out, "⏸️  paused — run: varnix resume to continue\n");
  o = varnix({"resume"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "▶️  resumed — catching up all mounts\n");
  o = varnix({"status", "--json"});
  EXPECT_EQ(nlohmann::json::parse(o.out)["paused"], false);

  o = varnix({"stop"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "⏹️  sent stop to daemon (pid " + std::to_string(d->pid()) + ")\n");
  Output end;
  ASSERT_TRUE(d->wait(30s, &end));
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_FALSE(fs::exists(pidPath(dir)));
  EXPECT_FALSE(fs::exists(dir + "/control.sock"));
}


TEST_F(CliTest, CtrlCEndsCleanly) {
  joined({mount("web")});
  auto d = startDaemon();
  d->signal(SIGINT);
  d->signal(SIGINT);  // a second one during the shutdown is absorbed
  Output end;
  ASSERT_TRUE(d->wait(30s, &end));
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_FALSE(fs::exists(pidPath(dir)));
}


TEST_F(CliTest, StartReplacesStalePidfiles) {
  // The pid of a process that has ended.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  joined({mount("web")});
  for (std::string text : {std::to_string(dead), std::string("abc"), std::string("0"), std::string("-4")}) {
    std::ofstream(pidPath(dir)) << text;
    auto o = varnix({"stop"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "error: no running daemon (removed stale pidfile)\n") << text;
    EXPECT_FALSE(fs::exists(pidPath(dir)));

    std::ofstream(pidPath(dir)) << text;
    auto d = startDaemon();
    EXPECT_EQ(pidText(), std::to_string(d->pid())) << text;
    d->signal(SIGTERM);
    Output end;
    ASSERT_TRUE(d->wait(30s, &end));
    EXPECT_EQ(end.code, 0);
  }
  auto o = varnix({"stop"});
  EXPECT_EQ(o.err, "error: no running daemon\n");
}


// Runs `varnix status` on a pseudo-terminal through script(1).
Output onTerminal(const std::string& xdg, const fs::path& logs) {
  std::string cmd = std::string(VARNIX_BIN) + " status";
  return testsupport::run("/usr/bin/script", {"-qec", cmd, "/dev/null"}, testsupport::envWith(xdg), logs);
}

TEST_F(CliTest, StatusTerminalAndPipeViews) {
  auto web = mount("web");
  joined({web});
  auto d = startDaemon();
  // The first sync fails (no hub), so the live view carries its error.
  ASSERT_TRUE(eventually([&] {
    auto o = varnix({"status", "--json"});
    return o.out.find("last_err") != std::string::npos;
  }));
  ASSERT_EQ(varnix({"pause"}).code, 0);

  auto tty = onTerminal(xdg, root / "logs");
  ASSERT_EQ(tty.code, 0) << tty.err;
  std::string text = tty.out;
  std::erase(text, '\r');
  auto id = identity::Load(dir);
  std::string head = "device:  " + identity::Fingerprint(*id) + "\nhub:     http://127.0.0.1:9\n"
                     "mounts:  1 (live) ⏸️  PAUSED\n  - web/ -> " + web.Local + " [rw] @(none)  (not synced yet)\n"
                     "      ⚠️  last sync failed: ";
  EXPECT_TRUE(text.starts_with(head)) << text;

  // Piped: the disk view, without the warning line and without "(live)".
  auto piped = varnix({"status"});
  EXPECT_EQ(piped.out, "device:  " + identity::Fingerprint(*id) + "\nhub:     http://127.0.0.1:9\nmounts:  1\n"
                       "  - web/ -> " + web.Local + " [rw]\n");
  d->signal(SIGTERM);
  Output end;
  ASSERT_TRUE(d->wait(30s, &end));
}

// Doctor's warnings about what the mounts hold, and the count status --json
// carries: a daemon that is not running, conflict copies (one inside a
// repository is explained for git), paths no sync carries, and a .git that
// is synced. What the mount's rules leave out is not warned about.
TEST_F(CliTest, DoctorAndStatusTellWhatTheMountsHold) {
  auto web = mount("web");
  auto api = mount("api");
  api.Exclude = {".git"};
  fs::path w = web.Local, a = api.Local;
  fs::create_directories(w / ".git" / "refs" / "heads");
  std::ofstream(w / ".git" / "refs" / "heads" / "main") << "1\n";
  std::ofstream(w / ".git" / "refs" / "heads" / "main.conflict-vm-7") << "2\n";
  fs::create_symlink("main.c", w / "link");
  ASSERT_EQ(::mkfifo((w / "pipe").c_str(), 0644), 0);
  fs::create_directories(w / "node_modules" / ".bin");
  fs::create_symlink("../tool/cli.js", w / "node_modules" / ".bin" / "tool");
  fs::create_directories(a / ".git");
  fs::create_symlink("HEAD", a / ".git" / "link");
  joined({web, api});

  using Rows = std::vector<std::pair<std::string, std::string>>;
  auto added = [&] {
    auto o = varnix({"doctor", "--json"});
    Rows rows;
    for (auto& c : nlohmann::json::parse(o.out)) {
      std::string name = c["name"];
      if (c["status"] == "warn" && (name == "daemon" || name == "conflict copies" || name == "never synced" ||
                                    name.starts_with("repository ")))
        rows.emplace_back(name, c["detail"]);
    }
    return rows;
  };
  auto neverSynced = [&] {
    auto j = nlohmann::json::parse(varnix({"status", "--json"}).out);
    std::map<std::string, int> n;
    for (auto& m : j["mounts"])
      if (m.contains("never_synced")) n[m["share"]] = m["never_synced"];
    return n;
  };
  const std::pair<std::string, std::string> stopped{
      "daemon", "not running — 2 mount(s) are not kept in sync (run: varnix start)"};
  const std::pair<std::string, std::string> copies{
      "conflict copies",
      "1 in the mounts, such as web/.git/refs/heads/main.conflict-vm-7 — review them: varnix conflicts"};
  auto never = [](int n) {
    return std::pair<std::string, std::string>{
        "never synced", std::to_string(n) +
                            " symbolic link(s) or special file(s) in the mounts, such as web/link — only regular files "
                            "are synced"};
  };
  const std::pair<std::string, std::string> repository{
      "repository web -> " + web.Local,
      ".git is synced live, and git's own files clash when two devices use it — keep it local: set ignore_defaults "
      "= true under [sync] in config.toml, or run in " + web.Local + ": varnix ignore .git"};

  EXPECT_EQ(added(), (Rows{stopped, copies, never(3), repository}));
  EXPECT_EQ(neverSynced(), (std::map<std::string, int>{{"web", 3}}));
  // In the text form the warnings come between the file watcher and the
  // mounts.
  auto text = varnix({"doctor"}).out;
  auto at = text.find("⚠️  daemon — not running — 2 mount(s)");
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_LT(text.find("file watcher"), at) << text;
  EXPECT_LT(at, text.find("mounts — 2 configured")) << text;

  // The copy inside .git is a branch to git: conflicts says which and how
  // to merge it back.
  auto o = varnix({"conflicts"});
  EXPECT_TRUE(o.out.starts_with("  💥 web/.git/refs/heads/main.conflict-vm-7\n     git: branch main.conflict-vm-7 is "
                                "main as vm had it; commits on it may be missing from main — merge them into main "))
      << o.out;
  EXPECT_TRUE(o.out.ends_with("\n1 conflict copy(ies) — review, then delete the loser(s) (or `varnix conflicts "
                              "--rm`)\n"))
      << o.out;
  auto j = nlohmann::json::parse(varnix({"conflicts", "--json"}).out);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_TRUE(j[0]["git"].get<std::string>().starts_with("git: branch main.conflict-vm-7 is main as vm had it"));

  // The default ignore list leaves node_modules and .git out; a running
  // daemon leaves nothing waiting.
  std::ofstream(dir + "/config.toml") << "[sync]\nignore_defaults = true\n";
  EXPECT_EQ(added(), (Rows{stopped, copies, never(2)}));
  auto d = startDaemon();
  EXPECT_EQ(added(), (Rows{copies, never(2)}));
  EXPECT_EQ(neverSynced(), (std::map<std::string, int>{{"web", 2}}));
  d->signal(SIGTERM);
  Output end;
  ASSERT_TRUE(d->wait(30s, &end));
}

}  // namespace
}  // namespace varnix::cli
