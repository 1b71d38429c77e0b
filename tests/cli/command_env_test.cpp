// The hub client the commands make from daemon.toml, against a scripted
// server.
#include <gtest/gtest.h>

#include "cli/command_env.hpp"
#include "fault_server.hpp"

namespace varnix::cli {
namespace {

using testsupport::Conn;
using testsupport::FaultServer;
using testsupport::Request;
using testsupport::response;

TEST(CommandEnv, CommandClientUsesHubAndBearerOfDaemonFile) {
  FaultServer srv([](const Request&, Conn& c, int) { c.write(response(200, R"({"head":"h"})")); });
  config::Daemon d;
  d.Hub = srv.url() + "/";
  d.Bearer = "from-file";
  auto c = CommandClient(d);
  EXPECT_EQ(c->base(), srv.url());
  EXPECT_EQ(c->Bearer(), "from-file");
  ASSERT_TRUE(c->Head("web"));
  EXPECT_EQ(srv.received().at(0).header("authorization"), "Bearer from-file");
}

}  // namespace
}  // namespace varnix::cli
