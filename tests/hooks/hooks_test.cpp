/*
 * Tests the hook runner. A Runner built by New for a mount root, share, host and hub URL runs the
 * script named after an event from the mount's hooks directory (Dir). Run hands the changed files
 * over in a temporary list file and sets VARNIX_* variables. It succeeds when no script exists,
 * and otherwise returns an error with a fixed text on a non-zero exit, a timeout, a missing pwsh
 * or a stop request. Output goes to the Stdout and Stderr callbacks, while Timeout and Stop bound
 * each run. Each fixture test gets a fresh mkdtemp directory as the mount, removed afterwards.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "hooks/hooks.hpp"

namespace varnix::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates parent directories and sets the mode, 0644 unless given, so scripts written by the tests
// are not executable.
void writeFile(const fs::path& p, const std::string& s, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
  fs::permissions(p, mode);
}

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable char array, not a
    // string literal.
    char tmpl[] = "/tmp/varnix-hooks-test-XXXXXX";
    mount_ = fs::path(::mkdtemp(tmpl));
    // The hub URL is only handed to scripts as VARNIX_REMOTE.
    runner_ = New(mount_.string(), "docs", "laptop", "http://127.0.0.1:1");
  }
  void TearDown() override { fs::remove_all(mount_); }

  // Writes the script for an event as a plain 0644 file under the mount's hooks directory.
  void script(std::string_view event, const std::string& body) {
    writeFile(fs::path(Dir(mount_.string())) / std::string(event), body);
  }

  fs::path mount_;
  Runner runner_;
};

TEST_F(HooksTest, NewAndNoScript) {
  // New's default Timeout is 60 seconds.
  EXPECT_EQ(runner_.Timeout, 60s);
  EXPECT_EQ(Dir("/m"), "/m/.varnix/hooks");
  // With no script for the event Run succeeds, and the free Run given a null runner succeeds as
  // well.
  EXPECT_TRUE(runner_.Run("pre-push", {"a"}, "s"));
  EXPECT_TRUE(hooks::Run(nullptr, "pre-push", {}, ""));
}

TEST_F(HooksTest, ScriptSeesEnvironmentDirectoryAndChangedFiles) {
  script("post-pull",
         "pwd > out\n"
         "printf '%s|%s|%s|%s|%s|%s\\n' \"$VARNIX_EVENT\" \"$VARNIX_MOUNT\" \"$VARNIX_SHARE\" \"$VARNIX_HOST\" "
         "\"$VARNIX_REMOTE\" \"$VARNIX_SNAPSHOT\" >> out\n"
         "cat \"$VARNIX_CHANGED_FILES\" > changes\n"
         "echo \"$VARNIX_CHANGED_FILES\" > changes-path\n");
  ::setenv("VARNIX_SNAPSHOT", "inherited-value", 1);
  // VARNIX_SNAPSHOT was just set in this process and is inherited, yet the script must see the
  // injected abc123.
  auto r = runner_.Run("post-pull", {"a.txt", "b/c.txt"}, "abc123");
  ::unsetenv("VARNIX_SNAPSHOT");
  ASSERT_TRUE(r) << r.error().message();
  // The script runs in the mount: pwd gives the canonical path, while VARNIX_MOUNT keeps the path
  // as given to New.
  EXPECT_EQ(readFile(mount_ / "out"), fs::canonical(mount_).string() + "\npost-pull|" + mount_.string() +
                                          "|docs|laptop|http://127.0.0.1:1|abc123\n");
  // Changed files are listed one per line, each line ending in a newline.
  EXPECT_EQ(readFile(mount_ / "changes"), "a.txt\nb/c.txt\n");
  std::string changesPath = readFile(mount_ / "changes-path");
  // Drops the newline that echo added.
  changesPath.pop_back();
  EXPECT_TRUE(fs::path(changesPath).filename().string().starts_with("varnix-changes-"));
  EXPECT_FALSE(fs::exists(changesPath));  // gone once the script ended
}

TEST_F(HooksTest, EmptyListGivesEmptyFile) {
  script("post-pull", "wc -c < \"$VARNIX_CHANGED_FILES\" > size\n");
  ASSERT_TRUE(runner_.Run("post-pull", {}, "h"));
  // An empty list still yields a file, with 0 bytes.
  EXPECT_EQ(std::stoi(readFile(mount_ / "size")), 0);
}

TEST_F(HooksTest, FailureAndTimeoutTexts) {
  script("pre-push", "exit 3\n");
  auto r = runner_.Run("pre-push", {}, "");
  ASSERT_FALSE(r);
  // A non-zero exit is reported as "hook <event>: exit status <n>".
  EXPECT_EQ(r.error().message(), "hook pre-push: exit status 3");

  // The background child holds the output pipe; the kill of the group and
  // the bounded output wait still end the run.
  script("post-pull", "sleep 30 &\nsleep 30\n");
  std::string seen;
  runner_.Stdout = [&](std::string_view s) { seen.append(s); };
  // A short timeout against scripts that would sleep for 30 s.
  runner_.Timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  r = runner_.Run("post-pull", {}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hook post-pull timed out after 300ms");
  // The bound is well below the 30 s of the sleeps, so a run that waited for the background sleep
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST_F(HooksTest, OutputWritersReceiveOutput) {
  script("pre-pull", "echo to-out\necho to-err >&2\n");
  std::string out, err;
  runner_.Stdout = [&](std::string_view s) { out.append(s); };
  runner_.Stderr = [&](std::string_view s) { err.append(s); };
  ASSERT_TRUE(runner_.Run("pre-pull", {}, ""));
  EXPECT_EQ(out, "to-out\n");
  EXPECT_EQ(err, "to-err\n");
}

// With both pre-push and pre-push.ps1 present, the .ps1 runs through pwsh found on PATH. The stub
// pwsh records its first argument, which is the script's path.
TEST_F(HooksTest, Ps1RunsWithPwshBeforeBash) {
  fs::path bin = mount_ / "bin";
  writeFile(bin / "pwsh", "#!/bin/sh\necho \"pwsh $1\" > \"$VARNIX_MOUNT/ran\"\n", fs::perms(0755));
  script("pre-push", "echo bash > ran\n");
  std::string ps1 = (fs::path(Dir(mount_.string())) / "pre-push.ps1").string();
  writeFile(ps1, "exit 0\n");

  // PATH is changed only around each Run call and restored right after.
  std::string oldPath = ::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  auto r = runner_.Run("pre-push", {}, "");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(mount_ / "ran"), "pwsh " + ps1 + "\n");

  // Without pwsh the hook fails; bash is not tried instead.
  fs::remove(mount_ / "ran");
  ::setenv("PATH", "/nonexistent-varnix-bin", 1);
  r = runner_.Run("pre-push", {}, "");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(r);
  // The exact message when pwsh is not on PATH.
  EXPECT_EQ(r.error().message(), "hook pre-push: exec: \"pwsh\": executable file not found in $PATH");
  EXPECT_FALSE(fs::exists(mount_ / "ran"));
}

TEST_F(HooksTest, DirectoryIsNoHookAndNoModeBitIsNeeded) {
  // A directory named after an event is not run, and Run succeeds as if there were no script.
  fs::create_directories(fs::path(Dir(mount_.string())) / "post-pull");
  EXPECT_FALSE(Executable((fs::path(Dir(mount_.string())) / "post-pull").string()));
  EXPECT_TRUE(runner_.Run("post-pull", {}, ""));
  script("pre-pull", "exit 1\n");  // mode 0644: still a hook
  EXPECT_FALSE(runner_.Run("pre-pull", {}, ""));
}

TEST_F(HooksTest, StopKillsTheScript) {
  script("pre-push", "sleep 30\n");
  std::stop_source src;
  // The runner gets the stop_source's token. The thread requests a stop after 100 ms, and the
  // jthread joins when it leaves scope.
  runner_.Stop = src.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  auto r = runner_.Run("pre-push", {}, "");
  ASSERT_FALSE(r);
  // A stop reports "canceled", not the timeout text.
  EXPECT_EQ(r.error().message(), "hook pre-push: canceled");
}

TEST(Hooks, EventsAndSample) {
  // Event names are matched exactly: case matters, and neither an empty name nor one with a .ps1
  // suffix is an event.
  for (auto e : AllEvents) EXPECT_TRUE(IsEvent(e));
  for (auto e : {"pre-commit", "", "PRE-PUSH", "pre-push.ps1"}) EXPECT_FALSE(IsEvent(e)) << e;
  // The sample is a bash script with the event name filled in and the injected environment
  // documented.
  EXPECT_EQ(Sample("pre-push"),
            "#!/usr/bin/env bash\n"
            "# varnix pre-push hook — runs on every pre-push.\n"
            "# Injected environment:\n"
            "#   VARNIX_EVENT          the event name (pre-push)\n"
            "#   VARNIX_MOUNT          this mount's local root\n"
            "#   VARNIX_SHARE          the share name\n"
            "#   VARNIX_HOST           this device's hostname\n"
            "#   VARNIX_REMOTE         the hub URL\n"
            "#   VARNIX_SNAPSHOT       the snapshot id involved\n"
            "#   VARNIX_CHANGED_FILES  path to a newline-delimited list of changed files\n"
            "#\n"
            "# A non-zero exit from a pre-* hook VETOES that sync step.\n"
            "set -euo pipefail\n"
            "\n"
            "echo \"varnix pre-push: $VARNIX_SHARE @ $VARNIX_SNAPSHOT\"\n");
}

}  // namespace
}  // namespace varnix::hooks
