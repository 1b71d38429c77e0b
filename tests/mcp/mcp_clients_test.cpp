// `varnix mcp` driven by independent MCP clients (the TypeScript SDK client
// and the Inspector CLI, see tests/mcp-client/e2e.mjs) on a device joined to
// a real hub, with a share that a real publish gave a snapshot.
#include <filesystem>
#include <fstream>
#include <iostream>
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
  const auto minute = std::chrono::seconds(60);

  auto token = (*hub)->token();
  ASSERT_TRUE(token) << token.error().message();
  auto join = runWith(env, testsupport::varnixBinary(), {"join", "--", (*hub)->url(), *token}, minute);
  ASSERT_EQ(join.exitCode, 0) << join.out << join.err;

  TempDir site("mcp-site");
  std::ofstream(site / "index.html") << "<h1>hello</h1>\n";
  std::filesystem::create_directory(site / "css");
  std::ofstream(site / "css" / "site.css") << "h1 { color: teal; }\n";
  auto publish = runWith(env, testsupport::varnixBinary(), {"publish", "--", site.path().string(), "web"}, minute);
  ASSERT_EQ(publish.exitCode, 0) << publish.out << publish.err;
  // The last line names the snapshot by its first 12 digits.
  const std::string marker = "📸 snapshot ";
  auto at = publish.out.rfind(marker);
  ASSERT_NE(at, std::string::npos) << publish.out;
  std::string snapshot = publish.out.substr(at + marker.size(), 12);

  env.push_back("VARNIX_BIN=" + testsupport::varnixBinary());
  env.push_back("MCP_SHARE=web");
  env.push_back("MCP_SNAPSHOT=" + snapshot);
  auto node = runWith(env, NODE_EXECUTABLE, {std::string(MCP_CLIENT_DIR) + "/e2e.mjs"}, std::chrono::seconds(280));
  EXPECT_EQ(node.exitCode, 0) << node.out << node.err;
  std::cout << node.out;
}

}  // namespace
}  // namespace varnix
