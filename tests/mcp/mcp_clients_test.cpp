// `varnix mcp` driven by independent MCP clients (the TypeScript SDK client
// and the Inspector CLI, see tests/mcp-client/e2e.mjs) on a device joined to
// a real hub.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "support/support.hpp"

namespace varnix {
namespace {

using testsupport::Hub;
using testsupport::TempDir;

ProcessResult runWith(const std::vector<std::string>& env, const std::string& program,
                      const std::vector<std::string>& args, std::chrono::seconds timeout) {
  ProcessOptions o;
  o.program = program;
  o.args = args;
  o.env = environWith(env);
  o.out = ProcessOutput::capture(4 << 20);
  o.err = ProcessOutput::capture(4 << 20);
  o.timeout = timeout;
  auto r = runProcess(o);
  if (!r) {
    ProcessResult failed;
    failed.err = r.error().message();
    return failed;
  }
  return *r;
}

TEST(McpClients, SdkClientAndInspectorOnAJoinedDevice) {
  ASSERT_TRUE(std::filesystem::exists(std::string(MCP_CLIENT_DIR) + "/node_modules/@modelcontextprotocol/sdk"))
      << "the MCP test clients are missing: run scripts/setup";
  auto hub = Hub::start();
  ASSERT_TRUE(hub) << hub.error().message();
  TempDir xdg("mcp-clients");
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + xdg.path().string()};

  auto token = (*hub)->token();
  ASSERT_TRUE(token) << token.error().message();
  auto join = runWith(env, testsupport::varnixBinary(), {"join", "--", (*hub)->url(), *token}, std::chrono::seconds(60));
  ASSERT_EQ(join.exitCode, 0) << join.out << join.err;
  auto share = (*hub)->createLegacyShare("web");
  ASSERT_TRUE(share) << share.error().message();

  env.push_back("VARNIX_BIN=" + testsupport::varnixBinary());
  env.push_back("MCP_SHARE=web");
  auto node = runWith(env, NODE_EXECUTABLE, {std::string(MCP_CLIENT_DIR) + "/e2e.mjs"}, std::chrono::seconds(280));
  EXPECT_EQ(node.exitCode, 0) << node.out << node.err;
  std::cout << node.out;
}

}  // namespace
}  // namespace varnix
