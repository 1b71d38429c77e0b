// doctor: one pass over enrolment, configuration, hub, hook shell, file
// watcher and mount directories; any failed check fails the command.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command_env.hpp"
#include "cli/handlers.hpp"
#include "cli/mount_checks.hpp"
#include "cli/status.hpp"
#include "common/curl.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "control/control.hpp"
#include "identity/identity.hpp"
#include "transport/client.hpp"
#include "transport/tls.hpp"
#include "watch/watch.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varnix::cli {

// Rounds d to a multiple of unit before formatting. doctor uses 1s for a large clock skew and 1ms
// for a small one.
std::string doctorDuration(Duration d, Duration unit) { return formatDuration(roundDuration(d, unit)); }

namespace {

#if defined(__x86_64__)
// The CPU architecture fixed at compile time, printed in the header as linux/<arch>.
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#else
constexpr const char* kArch = "unknown";
#endif

// One recorded check. status is "ok", "warn" or "fail", and detail may be empty.
struct Check {
  std::string name, status, detail;
};

// Collects check results. In text mode each check is printed the moment it is recorded. In JSON
// mode nothing is printed until writeChecks emits the whole list as one array. Only a "fail" sets
// failed_, so warnings never fail the command.
class Doctor {
 public:
  Doctor(Invocation& inv, bool asJSON) : inv_(inv), json_(asJSON) {}

  void record(bool passed, bool warnOnly, std::string name, std::string detail = {}) {
    // passed wins over warnOnly, so warnOnly matters only when a check fails: record(false, true,
    // …) gives "warn" and record(false, false, …) gives "fail".
    std::string status = passed ? "ok" : warnOnly ? "warn" : "fail";
    if (status == "fail") failed_ = true;
    if (!json_) {
      const char* mark = passed ? "✅" : warnOnly ? "⚠️ " : "❌";
      if (detail.empty()) {
        inv_.out << mark << " " << name << "\n";
      } else {
        inv_.out << mark << " " << name << " — " << detail << "\n";
      }
      // Flushing per line lets each result appear before slower checks, such as the hub probe,
      // finish.
      inv_.out.flush();
    }
    checks_.push_back({std::move(name), std::move(status), std::move(detail)});
  }

  // Does nothing in text mode. runDoctor calls it on every return after the Doctor is built, so
  // JSON output is written on early failures too.
  void writeChecks() {
    if (!json_) return;
    auto arr = nlohmann::ordered_json::array();
    for (const auto& c : checks_) {
      nlohmann::ordered_json j;
      j["name"] = c.name;
      j["status"] = c.status;
      if (!c.detail.empty()) j["detail"] = c.detail;
      arr.push_back(std::move(j));
    }
    writeJSON(inv_.out, arr);
  }

  bool failed() const { return failed_; }

 private:
  Invocation& inv_;
  bool json_;
  bool failed_ = false;
  std::vector<Check> checks_;
};

// Returning the full byte count tells curl that every byte was handled. A smaller count would make
// curl end the transfer with a write error.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Any HTTP answer counts as reachable; only a transport failure does not.
Result<void> probe(const std::string& url) {
  curlGlobalInit();
  // The unique_ptr frees the curl handle on every return path.
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return failf("cannot make an HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  if (auto r = transport::TrustHubCertificates(h.get()); !r) return fail(r.error());
  // The probe is bounded at 5 seconds. NOSIGNAL keeps libcurl from using signals to enforce that
  // timeout.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  // The answer is not read: stop at the headers.
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    // The detailed message in errbuf is preferred when curl filled it in, and the generic text for
    // the code is used otherwise.
    return failf("Get {}: {}", quote(url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  return {};
}

std::string randomDigits() {
  std::random_device rd;
  // A number from 0 to 9999999999, not zero-padded, so it is one to ten digits long.
  return std::to_string(std::uniform_int_distribution<uint64_t>(0, 9'999'999'999ULL)(rd));
}

// Tests writability by creating a file rather than by reading permission bits. O_EXCL makes a
// clash with an existing name fail with EEXIST, which is retried under a new name up to 10 times.
// Any other error returns false. The probe file is removed after a successful create.
bool writable(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (int i = 0; i < 10; i++) {
    std::string probe = dir + "/.varnix-doctor-" + randomDigits();
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Directories below root (root included), symbolic links not followed.
uint64_t countDirs(const std::string& root) {
  // Uses error_code overloads, so no exception is thrown. Root counts as 1, and an iteration error
  // stops the walk and returns the count reached so far.
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  uint64_t n = 1;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // A symbolic link to a directory would otherwise count. The iterator is not asked to follow
    // such links, so nothing below one is visited.
    if (it->is_directory(ec2) && !it->is_symlink(ec2)) n++;
  }
  return n;
}

// The file-watcher check: the notifier starts on a scratch directory, and
// the mounts fit under the kernel's per-user watch limit.
void checkWatcher(Doctor& doc, const config::Daemon& cfg) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable,
  // NUL-terminated buffer.
  std::string tmpl = (fs::temp_directory_path() / "varnix-doctor-watch-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    doc.record(false, false, "file watcher", sysError("mkdtemp", tmpl, errno).message());
    return;
  }
  std::string scratch(buf.data());
  // Starting and then closing a watcher only proves that the notifier can start. The scratch
  // directory is removed on both paths.
  auto w = watch::Watcher::New(scratch, 100ms);
  if (!w) {
    fs::remove_all(scratch);
    doc.record(false, false, "file watcher", w.error().message());
    return;
  }
  (void)(*w)->Close();
  fs::remove_all(scratch);

  // Pinned mounts are left out of the count. A limit of 0 skips the comparison, and the check
  // passes with no numbers shown.
  uint64_t limit = watch::watchLimit();
  uint64_t dirs = 0;
  for (const auto& m : cfg.Mounts)
    if (!m.Pinned) dirs += countDirs(m.Local);
  // Exceeding the limit is only a warning, since changes beyond it are still picked up by rescans.
  if (limit > 0 && dirs > limit) {
    doc.record(false, true, "file watcher",
               fmt::format("the mounts hold {} directories but fs.inotify.max_user_watches is {} — raise it "
                           "(sysctl fs.inotify.max_user_watches=...); changes beyond the limit sync only on rescans",
                           dirs, limit));
    return;
  }
  doc.record(true, false, "file watcher",
             limit > 0 ? fmt::format("inotify works ({} of {} watches needed by the mounts)", dirs, limit)
                       : std::string("inotify works"));
}

}  // namespace

// Identity and configuration come first, and the command stops at once if either fails, because
// every later check reads them. The remaining checks all run even after a failure, and the command
// fails at the end if any of them failed.
Result<void> runDoctor(Invocation& inv) {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  bool asJSON = inv.flagBool("json");
  Doctor doc(inv, asJSON);
  if (!asJSON) {
    inv.out << "varnix " << kVersion << " · linux/" << kArch << "\n";
    inv.out << "config: " << *dir << "\n\n";
  }

  if (auto id = identity::Load(*dir); !id) {
    doc.record(false, false, "identity", "not joined — run: varnix join <hub> <token>");
    doc.writeChecks();
    return failf("device is not joined");
  }
  doc.record(true, false, "identity", "device keypair present");

  auto cfg = config::LoadDaemon(*dir);
  if (!cfg) {
    doc.record(false, false, "config", cfg.error().message());
    doc.writeChecks();
    return fail(cfg.error());
  }

  // An empty hub fails this check, and the hub URL is given as the detail.
  doc.record(!cfg->Hub.empty(), false, "hub configured", cfg->Hub);
  if (!cfg->Bearer.empty()) {
    doc.record(true, false, "bearer token", "present");
  } else {
    doc.record(false, false, "bearer token");
  }

  if (!cfg->Hub.empty()) {
    std::string base = cfg->Hub;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (auto r = probe(base + "/metrics"); !r) {
      doc.record(false, false, "hub reachable", r.error().message());
    } else {
      doc.record(true, false, "hub reachable", cfg->Hub + "/metrics");
      // The bearer is tried only once the hub answered, using a request with an empty list.
      auto client = CommandClient(*cfg);
      if (auto h = client->Have({}); !h) {
        doc.record(false, false, "bearer accepted", h.error().message());
      } else {
        doc.record(true, false, "bearer accepted", "hub authorized this device");
      }
    }
    // The clock check uses a client built from the hub URL alone. If the hub date cannot be read,
    // no clock-skew check is recorded.
    auto plain = transport::Client::New(cfg->Hub);
    if (auto date = plain->HubDate(); date) {
      auto now = std::chrono::system_clock::now();
      Duration skew = std::chrono::duration_cast<Duration>(now - *date);
      // The skew is made absolute, so a clock behind the hub and one ahead of it are judged alike
      // against 30s.
      if (skew < Duration::zero()) skew = -skew;
      if (skew > 30s) {
        doc.record(false, true, "clock skew",
                   "device clock is " + doctorDuration(skew, 1s) +
                       " off the hub — fix NTP; join/snapshot ordering may misbehave");
      } else {
        doc.record(true, false, "clock skew", doctorDuration(skew, 1ms) + " vs hub");
      }
    }
  }

  if (lookPath("bash")) {
    doc.record(true, false, "bash", "available for hooks");
  } else {
    // A missing bash is only a warning, since only hooks need it.
    doc.record(false, true, "bash", "not found — lifecycle hooks won't run");
  }

  checkWatcher(doc, *cfg);
  auto live = control::DialState(*dir);
  // mountWarnings is told whether a daemon answered the state request, and every warning it
  // returns is recorded as "warn".
  for (const auto& w : mountWarnings(*dir, *cfg, static_cast<bool>(live))) doc.record(false, true, w.name, w.detail);

  // Having no mounts is a warning, not a failure.
  doc.record(!cfg->Mounts.empty(), true, "mounts", fmt::format("{} configured", cfg->Mounts.size()));
  for (const auto& m : cfg->Mounts) {
    std::string name = fmt::format("mount {} -> {}", m.Share, m.Local);
    // Read-only mounts are probed for writability too. The detail is the mode, for example
    // "ro,pinned".
    if (writable(m.Local)) {
      std::string mode = m.ReadOnly ? "ro" : "rw";
      if (m.Pinned) mode += ",pinned";
      doc.record(true, false, name, mode);
    } else {
      doc.record(false, false, name, "local dir missing or not writable");
    }
  }

  // A running daemon knows what its last sync of each mount ran into,
  // including files it had to leave out.
  if (live)
    for (const auto& m : live->Mounts)
      if (!m.LastErr.empty()) doc.record(false, false, fmt::format("sync {} -> {}", m.Share, m.Local), m.LastErr);

  if (doc.failed()) {
    if (!asJSON) inv.out << "\n";
    doc.writeChecks();
    // This return still writes the JSON list before failing.
    return failf("doctor found problems (see ❌ above)");
  }
  if (!asJSON) inv.out << "\n🎉 all checks passed\n";
  doc.writeChecks();
  return {};
}

}  // namespace varnix::cli
