// The MCP server's line handling, over a socket that keeps the sender's
// message boundaries so that the server reads the input in exactly the
// pieces chosen here. Fed whole or in pieces, the server gives the same
// replies; every reply is one JSON-RPC 2.0 response line, and no input line
// gets more than one. Tool calls run under a zero timeout, so that none
// starts a command: each ends in an error, from validation or the deadline.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/mcp.hpp"
#include "fuzz.hpp"

using namespace varnix;

namespace {

mcp::Server& server() {
  static auto* s = mcp::newServer("/nonexistent/varnix", true, true, Duration(0)).release();
  return *s;
}

std::vector<std::string> serve(const std::vector<std::string_view>& pieces) {
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0);
  int out = ::memfd_create("mcp-out", MFD_CLOEXEC);
  FUZZ_CHECK(out >= 0);
  std::thread writer([&] {
    for (auto p : pieces) {
      ssize_t n = ::send(sv[1], p.data(), p.size(), MSG_NOSIGNAL);
      FUZZ_CHECK(n == static_cast<ssize_t>(p.size()));
    }
    ::close(sv[1]);
  });
  auto r = server().serve(sv[0], out);
  writer.join();
  ::close(sv[0]);
  FUZZ_CHECK(r.has_value());

  std::string all;
  char buf[65536];
  ::lseek(out, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(out);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(all.substr(start, nl - start));
  FUZZ_CHECK(start == all.size());  // every reply ends with its newline
  return lines;
}

// The replies written by the reading thread, in order; tool results come
// from the calls' own threads in any order and are checked on their own.
std::vector<std::string> inOrder(const std::vector<std::string>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies) {
    auto j = nlohmann::json::parse(r, nullptr, false);
    FUZZ_CHECK(j.is_object());
    FUZZ_CHECK(j.value("jsonrpc", "") == "2.0");
    FUZZ_CHECK(j.contains("id"));
    FUZZ_CHECK(j.contains("result") != j.contains("error"));
    if (j.contains("result") && j["result"].is_object() && j["result"].contains("structuredContent")) {
      FUZZ_CHECK(j["result"].value("isError", false));
      continue;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{fuzz::text(data, size)};
  std::uint8_t seed = r.byte();
  std::string_view in = r.rest;
  // A zero-length message would read as the end of the input.
  std::vector<std::string_view> whole;
  for (std::size_t off = 0; off < in.size(); off += 65536) whole.push_back(in.substr(off, 65536));

  auto a = serve(whole);
  auto b = serve(fuzz::pieces(in, seed, 1 + seed % 64));
  std::size_t lines = 1;
  for (char c : in) lines += c == '\n';
  FUZZ_CHECK(a.size() <= lines);
  FUZZ_CHECK(inOrder(a) == inOrder(b));
  return 0;
}
