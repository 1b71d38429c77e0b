// The fixture of the command tests: a temporary configuration directory
// per test and the real varnix binary.
#pragma once

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/pidfile.hpp"
#include "config/config.hpp"
#include "identity/identity.hpp"
#include "proc.hpp"

namespace varnix::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varnix::testsupport::eventually;
using varnix::testsupport::Output;
using varnix::testsupport::Proc;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("vxcli-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    xdg = (root / "xdg").string();
    dir = xdg + "/varnix";
    fs::create_directories(root / "logs");
  }
  void TearDown() override { fs::remove_all(root); }

  Output varnix(const std::vector<std::string>& args, const std::string* path = nullptr) {
    return testsupport::run(VARNIX_BIN, args, testsupport::envWith(xdg, path), root / "logs");
  }
  std::unique_ptr<Proc> spawn(const std::vector<std::string>& args, const std::string& tag) {
    return std::make_unique<Proc>(VARNIX_BIN, args, testsupport::envWith(xdg), root / "logs", tag);
  }

  // A joined device (its keys and daemon.toml) with the given mounts; the
  // hub is a loopback port nobody listens on unless a test says otherwise.
  void joined(std::vector<config::Mount> mounts, std::string hub = "http://127.0.0.1:9") {
    ASSERT_TRUE(identity::LoadOrCreate(dir));
    config::Daemon d;
    d.Hub = hub;
    d.DeviceID = "dev1";
    d.Bearer = "secret-bearer";
    for (auto& m : mounts) {
      if (m.Hub.empty()) m.Hub = hub;
    }
    d.Mounts = std::move(mounts);
    ASSERT_TRUE(config::SaveDaemon(dir, d));
  }
  config::Mount mount(const std::string& share, bool readOnly = false) {
    config::Mount m;
    m.Share = share;
    m.Local = (root / share).string();
    m.ReadOnly = readOnly;
    fs::create_directories(m.Local);
    return m;
  }
  std::string pidText() { return testsupport::slurp(pidPath(dir)); }

  // Starts a daemon and waits until its control socket answers.
  std::unique_ptr<Proc> startDaemon() {
    auto p = spawn({"start"}, "daemon");
    EXPECT_TRUE(eventually([&] { return fs::exists(dir + "/control.sock"); })) << p->err();
    return p;
  }

  fs::path root;
  std::string xdg, dir;
};

}  // namespace varnix::cli
