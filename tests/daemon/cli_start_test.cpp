// start through the real varnix binary, and the commands that talk to the
// daemon it runs.
#include <signal.h>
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

}  // namespace
}  // namespace varnix::cli
