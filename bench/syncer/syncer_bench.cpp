// End-to-end measurements of the sync engine against a real hub on
// loopback:
//   tree  push of a tree of new content and pull of it into an empty mount,
//         beside `cp -r` of the same tree
//   edit  bytes the next push uploads after a one-byte edit in the middle of
//         a large file, beside what `rsync --stats` sends for the same edit
//   rss   peak resident memory of a process that pushes a large mount
// Usage: syncer_bench [--tree-mib N] [--tree-files N] [--edit-mib N] [--rss-mib N] [--work DIR] [--hub BINARY]
//                     [tree] [edit] [rss]
// (--tree-files: the tree in about N files of mixed sizes around their mean,
// instead of files of 16 KiB to 8 MiB in turn; --hub: another varnix-hub,
// such as an earlier commit's, to sync through)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/process.hpp"
#include "manifest/manifest.hpp"
#include "secret/secret.hpp"
#include "support/support.hpp"
#include "syncer/engine_support.hpp"
#include "syncer/syncer.hpp"
#include "transport/client.hpp"

namespace fs = std::filesystem;
using namespace varnix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t MiB = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "syncer_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
void must(Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
}

// Incompressible bytes from a seed (xorshift), fast enough not to matter.
void fillRandom(std::string& buf, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&buf[i], &x, 8);
  }
}

void writeRandomFile(const fs::path& p, int64_t size, uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string buf(std::min<int64_t>(size, 4 * MiB), '\0');
  for (int64_t left = size, k = 0; left > 0; ++k) {
    fillRandom(buf, seed * 1000003 + static_cast<uint64_t>(k));
    int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
    out.write(buf.data(), n);
    left -= n;
  }
}

// A tree of `total` bytes in files of mixed sizes, 64 per directory: 16 KiB
// to 8 MiB in turn, or, for a number of files, a quarter to 2.25 times
// their mean size in turn.
int64_t makeTree(const fs::path& root, int64_t total, int64_t files = 0) {
  int64_t sizes[] = {16 << 10, 256 << 10, 1 * MiB, 8 * MiB};
  if (files > 0) {
    int64_t mean = std::max<int64_t>(total / files, 4);
    sizes[0] = mean / 4, sizes[1] = mean / 2, sizes[2] = mean, sizes[3] = mean * 9 / 4;
  }
  int64_t made = 0;
  int n = 0;
  while (made < total) {
    int64_t s = std::min(sizes[n % 4], total - made);
    writeRandomFile(root / ("d" + std::to_string(n / 64)) / ("f" + std::to_string(n) + ".bin"), s, n + 1);
    made += s;
    ++n;
  }
  return n;
}

struct Device {
  std::unique_ptr<transport::Client> client;
  std::string bearer;
};

Device join(const testsupport::Hub& hub) {
  Device d{must(syncer::enginetest::joinDevice(hub, "bench"), "join"), ""};
  d.bearer = d.client->Bearer();
  return d;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mbps(int64_t bytes, Clock::duration d) { return static_cast<double>(bytes) / MiB / seconds(d); }

Clock::duration timeCommand(const std::vector<std::string>& argv, std::string* out = nullptr) {
  ProcessOptions o;
  o.program = argv[0];
  o.args.assign(argv.begin() + 1, argv.end());
  o.out = out ? ProcessOutput::capture(1 << 20) : ProcessOutput::null();
  auto t0 = Clock::now();
  auto r = must(runProcess(o), argv[0].c_str());
  auto d = Clock::now() - t0;
  if (!r.success()) die(argv[0] + ": " + r.statusText());
  if (out) *out = r.out;
  return d;
}

void benchTree(const testsupport::Hub& hub, const fs::path& work, int64_t total, int64_t treeFiles) {
  fs::path src = work / "tree-src", dst = work / "tree-pulled", copy = work / "tree-cp";
  for (auto& p : {src, dst, copy}) fs::remove_all(p);
  int files = static_cast<int>(makeTree(src, total, treeFiles));
  fs::create_directories(dst);
  must(hub.createLegacyShare("tree"), "share");
  Device a = join(hub), b = join(hub);
  secret::Guard guard;

  // The tree was just written, so every contender reads it from the page cache.
  auto t0 = Clock::now();
  // When each stage of the push began, as its progress reports show.
  std::vector<std::pair<std::string, Clock::time_point>> stages;
  syncer::ProgressFn stage = [&](const syncer::Progress& p) {
    if (stages.empty() || stages.back().first != p.Stage) stages.emplace_back(std::string(p.Stage), Clock::now());
  };
  auto pushed =
      must(syncer::Push({.client = *a.client, .root = src, .share = "tree", .guard = &guard}, "", {.progress = stage}),
           "push");
  auto tPush = Clock::now() - t0;
  const auto pushStart = t0;
  t0 = Clock::now();
  auto pulled = must(syncer::Pull({.client = *b.client, .root = dst, .share = "tree", .guard = &guard, .host = "bench"},
                                  "", {.stamp = 1}),
                     "pull");
  auto tPull = Clock::now() - t0;
  auto tCp = timeCommand({"cp", "-r", src.string(), copy.string()});
  if (pulled.Written.size() != static_cast<std::size_t>(files)) die("pull wrote the wrong number of files");

  std::printf("tree: %d files, %.0f MiB\n", files, static_cast<double>(total) / MiB);
  std::printf("  push  %7.2f s  %8.1f MB/s  (%lld blobs uploaded)\n", seconds(tPush), mbps(total, tPush),
              static_cast<long long>(pushed.Uploaded));
  std::string line = "        stages from the start:";
  for (const auto& [name, at] : stages) line += fmt::format(" {} {:.2f} s,", name, seconds(at - pushStart));
  std::printf("%s end %.2f s\n", line.c_str(), seconds(tPush));
  std::printf("  pull  %7.2f s  %8.1f MB/s\n", seconds(tPull), mbps(total, tPull));
  std::printf("  cp -r %7.2f s  %8.1f MB/s\n", seconds(tCp), mbps(total, tCp));
  for (auto& p : {src, dst, copy}) fs::remove_all(p);
}

void benchEdit(const testsupport::Hub& hub, const fs::path& work, int64_t size) {
  fs::path mount = work / "edit-mount";
  fs::remove_all(mount);
  writeRandomFile(mount / "big.bin", size, 77);
  must(hub.createLegacyShare("edit"), "share");
  Device a = join(hub);
  secret::Guard guard;
  auto first = must(syncer::Push({.client = *a.client, .root = mount, .share = "edit", .guard = &guard}, ""), "push");

  fs::path r1 = work / "rsync-src", r2 = work / "rsync-dst";
  fs::remove_all(r1);
  fs::remove_all(r2);
  fs::create_directories(r1);
  fs::copy_file(mount / "big.bin", r1 / "big.bin");
  timeCommand({"rsync", "-a", r1.string() + "/", r2.string() + "/"});

  for (const auto& f : {mount / "big.bin", r1 / "big.bin"}) {
    int fd = ::open(f.c_str(), O_RDWR);
    char c;
    ::pread(fd, &c, 1, size / 2);
    c ^= 0x5a;
    ::pwrite(fd, &c, 1, size / 2);
    ::close(fd);
  }
  auto second = must(
      syncer::Push({.client = *a.client, .root = mount, .share = "edit", .guard = &guard}, first.Snapshot), "push");

  // Bytes of the blobs that the second push had to send.
  auto before = must(syncer::fetchManifest(*a.client, first.Snapshot), "manifest");
  auto after = must(syncer::fetchManifest(*a.client, second.Snapshot), "manifest");
  std::set<std::string> old;
  for (const auto& d : before[0].Chunks) old.insert(chunk::hexOf(d));
  int fd = ::open((mount / "big.bin").c_str(), O_RDONLY);
  auto chunks = must(chunk::SplitReader(chunk::FileReader(fd)), "split");
  ::close(fd);
  int64_t newChunks = 0, newBytes = 0;
  for (const auto& c : chunks)
    if (!old.contains(c.Hash)) {
      ++newChunks;
      newBytes += c.Size;
    }
  int64_t manifestBytes = static_cast<int64_t>(must(a.client->GetBlob(second.Snapshot), "blob").size());

  std::string whole, delta;
  // Same size and possibly the same second: an older copy makes sure that
  // rsync's quick check does not skip the file.
  fs::last_write_time(r2 / "big.bin", fs::file_time_type::clock::now() - std::chrono::hours(1));
  timeCommand({"rsync", "-a", "--stats", r1.string() + "/", r2.string() + "/"}, &whole);
  // Undo and redo the edit so that the delta run sees the same change.
  {
    int f = ::open((r2 / "big.bin").c_str(), O_RDWR);
    char c;
    ::pread(f, &c, 1, size / 2);
    c ^= 0x5a;
    ::pwrite(f, &c, 1, size / 2);
    ::close(f);
    fs::last_write_time(r2 / "big.bin", fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  timeCommand({"rsync", "-a", "--no-whole-file", "--stats", r1.string() + "/", r2.string() + "/"}, &delta);
  auto sent = [](const std::string& stats) {
    auto pos = stats.find("Total bytes sent: ");
    if (pos == std::string::npos) return std::string("?");
    auto end = stats.find('\n', pos);
    return stats.substr(pos + 18, end - pos - 18);
  };

  std::printf("edit: one byte in the middle of a %.0f MiB file (%zu chunks)\n", static_cast<double>(size) / MiB,
              chunks.size());
  std::printf("  varnix push: %lld blobs uploaded = %lld new chunk(s), %lld bytes + manifest %lld bytes = %lld bytes\n",
              static_cast<long long>(second.Uploaded), static_cast<long long>(newChunks),
              static_cast<long long>(newBytes), static_cast<long long>(manifestBytes),
              static_cast<long long>(newBytes + manifestBytes));
  std::printf("  rsync --stats (local default, whole file): total bytes sent %s\n", sent(whole).c_str());
  std::printf("  rsync --stats --no-whole-file (delta):     total bytes sent %s\n", sent(delta).c_str());
  fs::remove_all(mount);
  fs::remove_all(r1);
  fs::remove_all(r2);
}

// Runs in a fresh process so that its peak resident size is the push's own.
int pushChild(const std::string& url, const std::string& bearer, const std::string& dir) {
  auto client = transport::Client::New(url);
  client->SetBearer(bearer);
  secret::Guard guard;
  auto r = syncer::Push({.client = *client, .root = dir, .share = "rss", .guard = &guard}, "");
  if (!r) {
    std::fprintf(stderr, "push: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

void benchRSS(const testsupport::Hub& hub, const fs::path& work, int64_t total) {
  fs::path mount = work / "rss-mount";
  fs::remove_all(mount);
  int64_t per = 64 * MiB;
  for (int64_t made = 0, i = 0; made < total; made += per, ++i)
    writeRandomFile(mount / ("f" + std::to_string(i) + ".bin"), std::min(per, total - made), 1000 + i);
  must(hub.createLegacyShare("rss"), "share");
  Device a = join(hub);
  std::string self = must(executablePath(), "self");

  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), "--push-child", hub.url().c_str(), a.bearer.c_str(), mount.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  auto d = Clock::now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("push child failed");
  std::printf("rss: push of a %.0f MiB mount: peak RSS %.1f MiB, %.2f s (%.1f MB/s)\n",
              static_cast<double>(total) / MiB, static_cast<double>(ru.ru_maxrss) / 1024, seconds(d),
              mbps(total, d));
  fs::remove_all(mount);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--push-child") == 0) return pushChild(argv[2], argv[3], argv[4]);
  int64_t treeMiB = 1024, treeFiles = 0, editMiB = 256, rssMiB = 4096;
  fs::path work = fs::temp_directory_path();
  std::string hubBinary;
  std::set<std::string> sections;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--tree-mib") treeMiB = std::stoll(next());
    else if (a == "--tree-files") treeFiles = std::stoll(next());
    else if (a == "--edit-mib") editMiB = std::stoll(next());
    else if (a == "--rss-mib") rssMiB = std::stoll(next());
    else if (a == "--work") work = next();
    else if (a == "--hub") hubBinary = next();
    else sections.insert(a);
  }
  if (sections.empty()) sections = {"tree", "edit", "rss"};
  testsupport::TempDir dir("varnix-bench");
  testsupport::HubOptions opts;
  opts.dataDir = dir / "hub";
  opts.binary = hubBinary;
  fs::create_directories(opts.dataDir);
  auto hub = must(testsupport::Hub::start(opts), "hub");
  fs::path w = work / ("varnix-bench-work-" + std::to_string(::getpid()));
  fs::create_directories(w);
  if (sections.contains("tree")) benchTree(*hub, w, treeMiB * MiB, treeFiles);
  if (sections.contains("edit")) benchEdit(*hub, w, editMiB * MiB);
  if (sections.contains("rss")) benchRSS(*hub, w, rssMiB * MiB);
  fs::remove_all(w);
  return 0;
}
