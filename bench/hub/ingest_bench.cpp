// Hub CPU time per GiB ingested, for one or more varnix-hub binaries in the
// same run, so that each figure can be read as a ratio against a reference
// measured under the same load on the same machine.
//
//   ingest_bench [--mib N] [--files N] [--mode client|put] [--conns N] [--runs N] NAME=HUB_BINARY...
//
// Makes N MiB (default 1024) of random bytes in N files (default 10000),
// cuts them with the client's chunker, then for each run and each binary
// (the order alternates between runs) starts that hub on a loopback port
// with a fresh data directory and does what a client push does: one
// /v1/have for every chunk and the manifest, an upload of each missing
// one, and the /v1/push that names them all. The uploads go
//   client: through the client's own upload code (syncer::uploadBlobs), as
//           a push sends them: many small blobs per POST /v1/blobs where
//           the hub offers it, its number of requests in flight (the
//           default);
//   put:    one PUT /v1/blob/ per blob over N keep-alive connections
//           (default 4), the contract every client may rely on.
// The hub's user+system CPU time from before the /v1/have to after the
// push answered (read from /proc) is the figure, beside the wall time of
// the same span and of the /v1/push alone; a clean stop follows. Prints
// every run, then per binary the medians and their ratios to the first
// binary's.
//
// The reference is the hub of an earlier commit built in a second build
// directory, for example:
//   git archive BASE | tar -x -C /tmp/base
//   cmake -S /tmp/base -B /tmp/base/build -G Ninja
//   cmake --build /tmp/base/build -j 1 --target varnix-hub
//   build/bench/hub/ingest_bench --runs 5 base=/tmp/base/build/src/hub/varnix-hub new=build/src/hub/varnix-hub
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_hub.hpp"
#include "chunk/chunk.hpp"
#include "common/process.hpp"
#include "support/support.hpp"
#include "syncer/internal.hpp"
#include "transport/client.hpp"

using namespace varnix;
using namespace varnix::testsupport;
using benchhub::median;

namespace {

pid_t runningHub = -1;  // killed when the benchmark gives up

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ingest_bench: %s\n", what.c_str());
  if (runningHub > 0) ::kill(runningHub, SIGKILL);
  std::exit(1);
}

// User plus system CPU seconds of a process, all its threads.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) die("cannot read /proc stat of the hub");
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at the state (field 3); utime is 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A hub binary serving a fresh data directory on a loopback port.
class RunningHub {
 public:
  RunningHub(const std::string& bin, const std::filesystem::path& dir) : bin_(bin), dir_(dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    std::string data = dir.string();
    std::string log = (dir.parent_path() / "hub.log").string();
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fds[1], 1);
      if (logFd >= 0) ::dup2(logFd, 2);
      ::execl(bin.c_str(), bin.c_str(), "serve", "--listen", "127.0.0.1:0", "--data", data.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    runningHub = pid_;
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(fds[0], &c, 1) == 1) line += c;
    ::close(fds[0]);
    auto at = line.rfind(' ');
    if (line.find("listening on") == std::string::npos || at == std::string::npos) die(bin + " did not start");
    url_ = "http://" + line.substr(at + 1, line.size() - at - 2);
  }
  ~RunningHub() {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
    runningHub = -1;
  }
  std::string token() const {
    ProcessOptions o;
    o.program = bin_;
    o.args = {"token", "--data", dir_.string()};
    o.out = ProcessOutput::capture(4096);
    auto r = runProcess(o);
    if (!r || !r->success()) die("varnix-hub token failed");
    std::string t = r->out;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }
  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }

 private:
  std::string bin_;
  std::filesystem::path dir_;
  std::string url_;
  pid_t pid_ = -1;
};

struct Blob {
  std::string_view bytes;
  std::string hash;
  chunk::Digest digest{};
};

struct Corpus {
  std::string bytes;
  std::vector<Blob> blobs;  // every chunk of every file, in order
  std::string manifest;
  std::string manifestHash;
  std::string haveBody;
  std::string pushChunks;  // the "chunks" array of the push body
  std::vector<transport::DigestRef> refs;  // the same, for the client
};

Corpus makeCorpus(std::size_t mib, int files) {
  Corpus c;
  c.bytes.resize(mib << 20);
  std::mt19937_64 rng(7);
  for (std::size_t j = 0; j + 8 <= c.bytes.size(); j += 8) {
    std::uint64_t v = rng();
    std::memcpy(&c.bytes[j], &v, 8);
  }
  std::size_t per = c.bytes.size() / files;
  c.manifest = R"({"Entries":[)";
  c.haveBody = R"({"hashes":[)";
  c.pushChunks = "[";
  for (int f = 0; f < files; ++f) {
    std::size_t off = per * f;
    std::size_t len = f + 1 == files ? c.bytes.size() - off : per;
    std::string_view file(c.bytes.data() + off, len);
    auto chunks = chunk::Split(file);
    if (!chunks) die("chunk: " + chunks.error().message());
    c.manifest += fmt::format(R"({}{{"Path":"f{:05}","Mode":420,"Size":{},"Chunks":[)", f ? "," : "", f, len);
    bool first = true;
    for (auto& ch : *chunks) {
      c.manifest += fmt::format(R"({}"{}")", first ? "" : ",", ch.Hash);
      first = false;
      bool any = !c.blobs.empty();
      c.haveBody += fmt::format(R"({}"{}")", any ? "," : "", ch.Hash);
      c.pushChunks += fmt::format(R"({}{{"hash":"{}","size":{}}})", any ? "," : "", ch.Hash, ch.Size);
      chunk::Digest d{};
      chunk::parseDigest(ch.Hash, d);
      c.refs.push_back(transport::DigestRef{d, ch.Size});
      c.blobs.push_back(Blob{file.substr(static_cast<std::size_t>(ch.Offset), static_cast<std::size_t>(ch.Size)),
                             std::move(ch.Hash), d});
    }
    c.manifest += "]}";
  }
  c.manifest += "]}";
  c.haveBody += "]}";
  c.pushChunks += "]";
  c.manifestHash = chunk::Hash(c.manifest);
  return c;
}

HttpResponse call(const std::string& method, const std::string& url, const std::string& body, const std::string& bearer) {
  auto r = httpRequest(method, url, body, {"Authorization: Bearer " + bearer, "Content-Type: application/json"},
                       std::chrono::seconds(600));
  if (!r) die(method + " " + url + ": " + r.error().message());
  if (r->status / 100 != 2) die(method + " " + url + ": status " + std::to_string(r->status) + " " + r->body);
  return *r;
}

// PUTs the blobs over conns keep-alive connections.
void putAll(const std::string& url, const std::string& bearer, const std::vector<const Blob*>& blobs, int conns) {
  bool stored = benchhub::putBlobs(
      url, bearer, blobs.size(), [&](std::size_t i) { return blobs[i]->hash; },
      [&](std::size_t i) { return std::string(blobs[i]->bytes); }, conns);
  if (!stored) die("a PUT failed");
}

struct DigestHash {
  std::size_t operator()(const chunk::Digest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // a hash's bytes: uniform already
    return h;
  }
};

// The uploads and the push as the client's push does them, through its
// own code: one /v1/have for the chunks and the manifest, the missing ones
// uploaded as it uploads them, the push by raw hashes. Returns the wall
// time of the push alone.
double clientPush(const std::string& url, const std::string& bearer, const Corpus& c) {
  auto client = transport::Client::New(url);
  client->SetBearer(bearer);
  chunk::Digest manifest{};
  chunk::parseDigest(c.manifestHash, manifest);
  std::unordered_map<chunk::Digest, std::string_view, DigestHash> bytes;
  bytes.reserve(c.blobs.size() + 1);
  std::vector<chunk::Digest> all;
  all.reserve(c.blobs.size() + 1);
  for (const auto& b : c.blobs)
    if (bytes.emplace(b.digest, b.bytes).second) all.push_back(b.digest);
  bytes.emplace(manifest, c.manifest);
  all.push_back(manifest);
  auto missing = client->HaveDigests(all);
  if (!missing) die("have: " + missing.error().message());
  if (missing->size() != all.size()) die("a fresh hub already holds some blobs");
  auto source = [&]() -> syncer::BlobFn {
    return [&](const chunk::Digest& d) -> Result<std::string_view> { return bytes.at(d); };
  };
  if (auto up = syncer::uploadBlobs(*client, *missing, source, {}); !up) die("upload: " + up.error().message());
  auto pushStart = std::chrono::steady_clock::now();
  auto pushed = client->PushDigests("bench", "", c.manifestHash, c.refs);
  if (!pushed) die("push: " + pushed.error().message());
  if (pushed->conflict) die("push: conflict on a fresh share");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - pushStart).count();
}

// What one ingest cost: the hub's CPU seconds, and the wall time of the
// whole ingest and of its /v1/push (which checks and records every chunk).
struct Cost {
  double cpu = 0, wall = 0, push = 0;
};

// One ingest into a fresh hub.
Cost ingest(const std::string& bin, const Corpus& c, bool perPut, int conns) {
  TempDir tmp("varnix-ingest");
  auto data = tmp / "data";
  Cost cost;
  {
    RunningHub hub(bin, data);
    auto dev = joinHub(hub.url(), hub.token());
    if (!dev) die("join: " + dev.error().message());
    call("POST", hub.url() + "/v1/publish", R"({"share":"bench"})", dev->bearer);
    double before = cpuSeconds(hub.pid());
    auto start = std::chrono::steady_clock::now();
    if (!perPut) {
      cost.push = clientPush(hub.url(), dev->bearer, c);
      cost.cpu = cpuSeconds(hub.pid()) - before;
      cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return cost;
    }

    auto have = call("POST", hub.url() + "/v1/have", c.haveBody, dev->bearer);
    std::vector<const Blob*> missing;
    for (const auto& b : c.blobs)
      if (have.body.find(b.hash) != std::string::npos) missing.push_back(&b);
    if (missing.size() != c.blobs.size()) die("a fresh hub already holds some blobs");
    putAll(hub.url(), dev->bearer, missing, conns);
    Blob m{c.manifest, c.manifestHash};
    putAll(hub.url(), dev->bearer, {&m}, 1);
    auto pushStart = std::chrono::steady_clock::now();
    call("POST", hub.url() + "/v1/push",
         R"({"share":"bench","parent":"","manifest_hash":")" + c.manifestHash + R"(","chunks":)" + c.pushChunks + "}",
         dev->bearer);
    auto end = std::chrono::steady_clock::now();
    cost.cpu = cpuSeconds(hub.pid()) - before;
    cost.wall = std::chrono::duration<double>(end - start).count();
    cost.push = std::chrono::duration<double>(end - pushStart).count();
  }
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  int files = 10000, conns = 4, runs = 5;
  std::string mode = "client";
  std::vector<std::pair<std::string, std::string>> hubs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&] {
      if (i + 1 >= argc) die(a + " needs a value");
      return std::atoi(argv[++i]);
    };
    if (a == "--mib") mib = static_cast<std::size_t>(num());
    else if (a == "--files") files = num();
    else if (a == "--conns") conns = num();
    else if (a == "--mode" && i + 1 < argc) mode = argv[++i];
    else if (a == "--runs") runs = num();
    else if (auto eq = a.find('='); eq != std::string::npos) hubs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    else die("unknown argument " + a);
  }
  if (mode != "client" && mode != "put") die("--mode is client or put");
  const bool perPut = mode == "put";
  if (hubs.empty()) hubs.emplace_back("this", hubBinary());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto corpus = makeCorpus(mib, files);
  double gib = double(corpus.bytes.size()) / double(1u << 30);
  if (perPut)
    std::printf("corpus: %zu MiB in %d files, %zu chunks; a PUT per blob over %d connections; %d runs\n", mib, files,
                corpus.blobs.size(), conns, runs);
  else
    std::printf("corpus: %zu MiB in %d files, %zu chunks; uploaded as the client does; %d runs\n", mib, files,
                corpus.blobs.size(), runs);
  std::vector<std::vector<double>> perGiB(hubs.size()), walls(hubs.size()), pushes(hubs.size());
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < hubs.size(); ++k) {
      // Alternating the order spreads drift in the machine's load evenly.
      std::size_t j = r % 2 ? hubs.size() - 1 - k : k;
      Cost cost = ingest(hubs[j].second, corpus, perPut, conns);
      perGiB[j].push_back(cost.cpu / gib);
      walls[j].push_back(cost.wall);
      pushes[j].push_back(cost.push);
      std::printf("run %d %-10s %.2f CPU-s = %.2f CPU-s/GiB, wall %.2f s, push %.3f s\n", r + 1,
                  hubs[j].first.c_str(), cost.cpu, cost.cpu / gib, cost.wall, cost.push);
      std::fflush(stdout);
    }
  }
  double ref = median(perGiB[0]), refWall = median(walls[0]), refPush = median(pushes[0]);
  for (std::size_t j = 0; j < hubs.size(); ++j) {
    double m = median(perGiB[j]), w = median(walls[j]), p = median(pushes[j]);
    std::printf("median %-10s %.2f CPU-s/GiB (%.3f x), wall %.2f s (%.3f x), push %.3f s (%.3f x) against %s\n",
                hubs[j].first.c_str(), m, m / ref, w, w / refWall, p, p / refPush, hubs[0].first.c_str());
  }
  return 0;
}
