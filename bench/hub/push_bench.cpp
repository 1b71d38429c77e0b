// Hub cost of one edit arriving in a large share: a POST /v1/push whose
// manifest differs from its parent (the head) in one file, for one or more
// varnix-hub binaries in the same run, so that each figure can be read as
// a ratio against a reference measured under the same load.
//
//   push_bench [--files N] [--big N] [--big-chunks N] [--pushes N] NAME=HUB_BINARY...
//
// Each binary serves its own fresh data directory on a loopback port. The
// share starts as a manifest of N one-chunk files (default 100000) and N
// large files (default 2) of N chunks each (default 1000), published with
// every chunk uploaded. Then each push (default 20 per binary) changes one
// file to a new chunk, uploads that chunk and the new manifest, and sends
// the push as the client writes it (every distinct chunk named) with the
// previous head as parent. The pushes go to the binaries in turn, the order
// alternating, so drift in the machine's load falls on all of them alike.
//
// Before each push the hubs are left to finish what the uploads started.
// Per push: the hub's CPU time over the request (summed over its threads
// from /proc schedstat, in ns) and the request's wall time. Prints the
// medians per binary and their ratios to the first binary's.
//
// The reference is the hub of an earlier commit, built aside, for example:
//   cmake --build build -j1 --target varnix-hub && cp build/src/hub/varnix-hub /tmp/hub-base
//   (change, rebuild)
//   build/bench/hub/push_bench base=/tmp/hub-base new=build/src/hub/varnix-hub
#include <curl/curl.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_hub.hpp"
#include "chunk/chunk.hpp"
#include "manifest/manifest.hpp"
#include "support/support.hpp"
#include "syncer/internal.hpp"
#include "transport/client.hpp"

using namespace varnix;
using namespace varnix::testsupport;
using benchhub::die;
using benchhub::median;
using benchhub::must;

namespace {

// CPU nanoseconds of every thread of pid, from schedstat: finer than the
// clock ticks of /proc stat, which are as long as a whole push.
uint64_t cpuNanos(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) die("cannot list " + dir);
  uint64_t sum = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  ::closedir(d);
  return sum;
}

HttpResponse call(const std::string& method, const std::string& url, std::string_view body, const std::string& bearer) {
  auto r = httpRequest(method, url, body, {"Authorization: Bearer " + bearer, "Content-Type: application/json"},
                       std::chrono::seconds(600));
  if (!r) die(method + " " + url + ": " + r.error().message());
  if (r->status / 100 != 2) die(method + " " + url + ": status " + std::to_string(r->status) + " " + r->body);
  return *r;
}

// The share's tree: the manifest, and the bytes of every chunk it names.
struct Tree {
  manifest::Manifest m;
  std::unordered_map<chunk::Digest, std::string, chunk::DigestHash> bytes;

  chunk::Digest add(std::string b) {
    chunk::Digest d = chunk::HashDigest(b);
    bytes.emplace(d, std::move(b));
    return d;
  }
};

Tree makeTree(int files, int big, int bigChunks) {
  Tree t;
  for (int b = 0; b < big; ++b) {
    manifest::Entry e{fmt::format("big/b{}.bin", b), 0644, 0, {}};
    for (int k = 0; k < bigChunks; ++k) {
      e.Chunks.push_back(t.add(fmt::format("big {} chunk {}", b, k)));
      e.Size += static_cast<int64_t>(t.bytes.at(e.Chunks.back()).size());
    }
    t.m.Entries.push_back(std::move(e));
  }
  for (int i = 0; i < files; ++i) {
    std::string b = fmt::format("file {} version 0", i);
    int64_t size = static_cast<int64_t>(b.size());
    t.m.Entries.push_back({fmt::format("src/d{:03}/file{:06}.txt", i / 1000, i), 0644, size, {t.add(std::move(b))}});
  }
  manifest::SortByPath(t.m.Entries);
  return t;
}

// The push as the client writes it: every distinct chunk, in the order the
// manifest first names it, with its size.
std::string pushBody(const Tree& t, const std::string& parent, const std::string& id) {
  std::string body = R"({"share":"bench","parent":")" + parent + R"(","manifest_hash":")" + id + R"(","chunks":[)";
  std::unordered_map<chunk::Digest, bool, chunk::DigestHash> seen;
  seen.reserve(t.bytes.size());
  bool first = true;
  for (const auto& e : t.m.Entries)
    for (const auto& d : e.Chunks) {
      if (!seen.emplace(d, true).second) continue;
      body += first ? R"({"hash":")" : R"(,{"hash":")";
      first = false;
      body += chunk::hexOf(d);
      body += fmt::format(R"(","size":{}}})", t.bytes.at(d).size());
    }
  body += "]}";
  return body;
}

// One binary's hub with the share published and its first snapshot pushed.
struct Subject {
  std::string name;
  std::unique_ptr<Hub> hub;
  std::string bearer;
  Tree tree;
  std::string head;
  std::vector<double> cpuMs, wallMs;
};

void setUp(Subject& s, const std::string& binary, const Tree& base) {
  HubOptions o;
  o.binary = binary;
  s.hub = must(Hub::start(o), "start hub");
  auto dev = must(joinHub(s.hub->url(), must(s.hub->token(), "token")), "join");
  s.bearer = dev.bearer;
  s.tree = base;
  call("POST", s.hub->url() + "/v1/publish", R"({"share":"bench"})", s.bearer);
  auto client = transport::Client::New(s.hub->url());
  client->SetBearer(s.bearer);
  std::string encoded = must(s.tree.m.Marshal(), "marshal");
  chunk::Digest id = chunk::HashDigest(encoded);
  std::vector<chunk::Digest> all;
  for (const auto& [d, b] : s.tree.bytes) all.push_back(d);
  all.push_back(id);
  auto source = [&]() -> syncer::BlobFn {
    return [&](const chunk::Digest& d) -> Result<std::string_view> {
      if (d == id) return std::string_view(encoded);
      return std::string_view(s.tree.bytes.at(d));
    };
  };
  if (auto up = syncer::uploadBlobs(*client, all, source, {}); !up) die("upload: " + up.error().message());
  s.head = chunk::hexOf(id);
  call("POST", s.hub->url() + "/v1/push", pushBody(s.tree, "", s.head), s.bearer);
}

// Waits until the hubs are idle (their CPU time stands still for a while),
// so that work left from an upload is not counted to the push.
void settle(const std::vector<Subject>& subjects) {
  auto total = [&] {
    uint64_t t = 0;
    for (const auto& s : subjects) t += cpuNanos(s.hub->pid());
    return t;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint64_t last = total();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t now = total();
    if (now - last < 1'000'000) return;
    last = now;
  }
}

// Changes file i to new bytes, uploads what is new and pushes it on top of
// the head, recording the cost of the push alone.
void pushEdit(Subject& s, const std::vector<Subject>& all, int n, int files, int big) {
  auto& e = s.tree.m.Entries[static_cast<size_t>(big + (n * 7919) % files)];
  std::string b = fmt::format("{} version {}", e.Path, n + 1);
  s.tree.bytes.erase(e.Chunks[0]);
  e.Size = static_cast<int64_t>(b.size());
  e.Chunks = {s.tree.add(b)};
  std::string encoded = must(s.tree.m.Marshal(), "marshal");
  std::string id = chunk::Hash(encoded);
  call("PUT", s.hub->url() + "/v1/blob/" + chunk::hexOf(e.Chunks[0]), b, s.bearer);
  call("PUT", s.hub->url() + "/v1/blob/" + id, encoded, s.bearer);
  std::string body = pushBody(s.tree, s.head, id);
  settle(all);
  uint64_t before = cpuNanos(s.hub->pid());
  auto start = std::chrono::steady_clock::now();
  auto r = call("POST", s.hub->url() + "/v1/push", body, s.bearer);
  auto wall = std::chrono::steady_clock::now() - start;
  uint64_t after = cpuNanos(s.hub->pid());
  if (r.body.find(R"("conflict":true)") != std::string::npos) die(s.name + ": push conflicted: " + r.body);
  if (after < before) die(s.name + ": a hub thread ended during a push; its CPU time is lost");
  s.head = id;
  s.cpuMs.push_back(double(after - before) / 1e6);
  s.wallMs.push_back(std::chrono::duration<double, std::milli>(wall).count());
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000, big = 2, bigChunks = 1000, pushes = 20;
  std::vector<std::pair<std::string, std::string>> bins;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&] {
      if (i + 1 >= argc) die(a + " needs a value");
      return std::atoi(argv[++i]);
    };
    if (a == "--files") files = num();
    else if (a == "--big") big = num();
    else if (a == "--big-chunks") bigChunks = num();
    else if (a == "--pushes") pushes = num();
    else if (auto eq = a.find('='); eq != std::string::npos) bins.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    else die("unknown argument " + a);
  }
  if (files < 1) die("--files must be at least 1");
  if (bins.empty()) bins.emplace_back("this", hubBinary());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Tree base = makeTree(files, big, bigChunks);
  std::printf("share: %d files of one chunk, %d of %d chunks; manifest %zu bytes; %d pushes per binary\n", files, big,
              bigChunks, must(base.m.Marshal(), "marshal").size(), pushes);
  std::vector<Subject> subjects(bins.size());
  for (std::size_t k = 0; k < bins.size(); ++k) {
    subjects[k].name = bins[k].first;
    setUp(subjects[k], bins[k].second, base);
  }
  for (int n = 0; n < pushes; ++n)
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      Subject& s = subjects[n % 2 ? subjects.size() - 1 - k : k];
      pushEdit(s, subjects, n, files, big);
      std::printf("push %2d %-10s hub CPU %7.2f ms, wall %7.2f ms\n", n + 1, s.name.c_str(), s.cpuMs.back(),
                  s.wallMs.back());
      std::fflush(stdout);
    }
  double refCpu = median(subjects[0].cpuMs), refWall = median(subjects[0].wallMs);
  for (const auto& s : subjects) {
    double c = median(s.cpuMs), w = median(s.wallMs);
    std::printf("median %-10s hub CPU %.2f ms (%.3f x), wall %.2f ms (%.3f x) against %s\n", s.name.c_str(), c,
                c / refCpu, w, w / refWall, subjects[0].name.c_str());
  }
  return 0;
}
