/*
 * Runs child processes through runProcess and checks what comes back. The tests cover stdout and
 * stderr, captured up to a limit or streamed to a sink, and the exit status and its text. They
 * also cover the working directory, the environment and empty stdin. A timeout, a stop token and a
 * failed start are each tested, along with the bound on waiting for output when a grandchild holds
 * the pipe open. lookPath and executablePath are checked last.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.hpp"

namespace varnix {
namespace {

using namespace std::chrono_literals;

// Runs the script with sh -c, capturing up to 1 MiB of stdout and 64 KiB of stderr.
ProcessOptions shell(std::string script) {
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  o.out = ProcessOutput::capture(1 << 20);
  o.err = ProcessOutput::capture(1 << 16);
  return o;
}

TEST(Process, CapturesOutputAndExitStatus) {
  auto r = runProcess(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->statusText(), "exit status 3");
  EXPECT_FALSE(r->outputIncomplete);
}

TEST(Process, CaptureIsBoundedAndTheRestIsDrained) {
  // 300000 bytes meet a 1000-byte limit. Only 1000 are kept and outTruncated is set, but the rest
  // is still read, so the child finishes and stderr arrives whole.
  auto o = shell("head -c 300000 /dev/zero; echo done >&2");
  o.out = ProcessOutput::capture(1000);
  auto r = runProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->outTruncated);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_TRUE(r->success());  // never blocked on a full pipe
}

TEST(Process, SinkSeesEveryByte) {
  std::string got;
  auto o = shell("head -c 200000 /dev/zero | tr '\\0' x");
  // The sink gets the output in pieces, and they join to all 200000 bytes.
  o.out = ProcessOutput::to([&](std::string_view s) { got.append(s); });
  auto r = runProcess(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(got, std::string(200000, 'x'));
}

TEST(Process, DirectoryEnvironmentAndNullStdin) {
  // The directory name carries the pid, so runs at the same time do not collide.
  auto dir = std::filesystem::temp_directory_path() / ("varnix-proc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("VARNIX_PROC_TEST", "inherited", 1);
  auto o = shell("pwd; echo \"$VARNIX_PROC_TEST\"; echo \"$KEEP\"; cat");
  o.dir = dir.string();
  // The inherited environment plus the given entries. Of the two duplicates the later one wins,
  // and only one entry for that name remains.
  o.env = environWith({"VARNIX_PROC_TEST=first", "VARNIX_PROC_TEST=override", "KEEP=yes"});
  auto r = runProcess(o);
  ASSERT_TRUE(r) << r.error().message();
  // cat prints nothing and returns at once, so stdin was empty.
  EXPECT_EQ(r->out, std::filesystem::canonical(dir).string() + "\noverride\nyes\n");
  EXPECT_EQ(std::count_if(o.env->begin(), o.env->end(),
                          [](const std::string& e) { return e.starts_with("VARNIX_PROC_TEST="); }),
            1);
  std::filesystem::remove_all(dir);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  // Killing the process group takes the background sleep with it. The output pipe then closes, and
  // the run ends long before either sleep would.
  auto o = shell("sleep 60 & sleep 60");
  o.timeout = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = runProcess(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->statusText(), "signal: killed");
  // The background sleep died with the group, so its pipe closed.
  EXPECT_FALSE(r->outputIncomplete);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST(Process, OutputWaitIsBoundedWhenAGrandchildKeepsThePipe) {
  // Outside the child's group the background sleep survives the kill and
  // holds standard output open.
  auto o = shell("sleep 5 & exec sleep 60");
  // The kill does not reach the background sleep, which keeps stdout open. outputWait caps the
  // wait for the pipe at 200 ms, and outputIncomplete reports it, so the run ends before that
  // sleep's 5 s are up.
  o.ownGroup = false;
  o.timeout = 100ms;
  o.outputWait = 200ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = runProcess(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_TRUE(r->outputIncomplete);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST(Process, StopTokenKills) {
  std::stop_source src;
  auto o = shell("sleep 60");
  // A stop request sets canceled, not timedOut, and the run does not count as a success.
  o.stop = src.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  auto r = runProcess(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->canceled);
  EXPECT_FALSE(r->timedOut);
  EXPECT_FALSE(r->success());
}

TEST(Process, AlreadyStoppedTokenKillsAtOnce) {
  std::stop_source src;
  // A token stopped before the start still gives a result with canceled set, not an error.
  src.request_stop();
  auto o = shell("sleep 60");
  o.stop = src.get_token();
  auto r = runProcess(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->canceled);
}

TEST(Process, StartFailures) {
  ProcessOptions o;
  o.program = "varnix-no-such-program";
  auto r = runProcess(o);
  ASSERT_FALSE(r);
  // A failed PATH lookup is an error from runProcess itself, not a result with an exit status.
  EXPECT_EQ(r.error().message(), "exec: \"varnix-no-such-program\": executable file not found in $PATH");

  o.program = "sh";
  o.dir = "/nonexistent-varnix-dir";
  r = runProcess(o);
  ASSERT_FALSE(r);
  // A bad working directory fails the start, and the message names it.
  EXPECT_EQ(r.error().message(), "chdir /nonexistent-varnix-dir: no such file or directory");
}

TEST(Process, LookPathAndOwnExecutable) {
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_TRUE(sh->find('/') != std::string::npos);
  // A directory is refused even though it exists.
  EXPECT_FALSE(lookPath("/etc"));  // a directory is not a program
  auto self = executablePath();
  ASSERT_TRUE(self);
  // The running test binary is named common_test.
  EXPECT_TRUE(self->ends_with("/common_test"));
}

}  // namespace
}  // namespace varnix
