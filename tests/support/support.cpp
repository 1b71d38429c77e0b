/*
 * Runs the pieces that integration tests drive from outside: a real hub process, its
 * administrative commands, plain HTTP requests and a device enrolment done without the client.
 * Hub::start fills a Hub from HubOptions and calls launch(), which forks the hub and reads its
 * first stdout line to learn the bound address. stop(), kill() and restart() share pid_ and
 * stdoutFd_, and restart() needs the hub to be stopped first. runAdmin and launch both name the
 * hub's state through stateArgs().
 */
#include "support/support.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "common/process.hpp"
#include "proto/proto.hpp"

namespace varnix::testsupport {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string hubBinary() { return VARNIX_HUB_BIN; }
std::string varnixBinary() { return VARNIX_BIN; }

// The template is copied into a NUL-terminated buffer because mkdtemp rewrites its six trailing X
// characters in place. Failure aborts the test process.
TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only directories removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped so that permissions outside the tree are never changed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

// The mask keeps the setuid, setgid and sticky bits as well as rwx, so a plain 0755 directory
// gives 0755 (493 in decimal).
int modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// With a caller's data directory, the log goes beside it: /x/state gives /x/state.log. Otherwise
// both live in a TempDir the Hub owns and removes.
Result<std::unique_ptr<Hub>> Hub::start(HubOptions opts) {
  std::unique_ptr<Hub> h(new Hub());
  if (opts.dataDir.empty()) {
    h->ownDir_ = std::make_unique<TempDir>("varnix-hub");
    h->dataDir_ = h->ownDir_->path() / "data";
    h->logPath_ = h->ownDir_->path() / "hub.log";
  } else {
    h->dataDir_ = opts.dataDir;
    h->logPath_ = opts.dataDir.parent_path() / (opts.dataDir.filename().string() + ".log");
  }
  h->timeout_ = opts.startTimeout;
  h->serveArgs_ = opts.serveArgs;
  h->storeArgs_ = opts.storeArgs;
  h->scheme_ = opts.scheme;
  h->binary_ = opts.binary.empty() ? hubBinary() : opts.binary;
  if (opts.metrics) {
    std::random_device rd;
    // Four 32-bit random values, each as 8 hex digits, make a 32-character token. It is written to
    // hub.metrics-token beside the log before launch, so serve can read it.
    for (int i = 0; i < 4; ++i) h->metricsToken_ += fmt::format("{:08x}", rd());
    fs::path file = fs::path(h->logPath_).replace_extension(".metrics-token");
    std::ofstream(file) << h->metricsToken_ << "\n";
    h->serveArgs_.insert(h->serveArgs_.end(), {"--metrics-token-file", file.string()});
  }
  if (auto r = h->launch(opts.listen, opts.startTimeout); !r) return fail(r.error());
  return h;
}

Hub::~Hub() {
  if (pid_ > 0) (void)stop();
}

Result<void> Hub::launch(const std::string& listen, std::chrono::seconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
  // The log is opened for appending, so output from every restart accumulates in one file.
  int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(sysError("open", logPath_.string(), errno));
  }
  // Everything the child needs is built before fork: only async-signal-safe
  // calls run between fork and exec.
  std::string bin = binary_;
  std::vector<std::string> args = {bin, "serve", "--listen", listen};
  for (auto& a : stateArgs()) args.push_back(std::move(a));
  args.insert(args.end(), serveArgs_.begin(), serveArgs_.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The parent's pid is taken before fork so that the child, after arming the death signal, can
  // tell whether the parent already died in between. The signal follows the thread that forked.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(logFd);
    return fail(sysError("fork", bin, err));
  }
  if (pid == 0) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
#endif
    // dup2 clears close-on-exec on 0, 1 and 2, so the hub gets /dev/null, the pipe and the log. If
    // exec fails, _exit(127) closes the pipe and the parent reads EOF.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(logFd, 2);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(logFd);
  pid_ = pid;
  stdoutFd_ = fds[0];

  // Wait for "varnix-hub listening on HOST:PORT".
  std::string line;
  auto deadline = Clock::now() + timeout;
  // Bytes accumulate until a newline arrives. A poll that times out loops back to the deadline
  // check, which kills the child once no time is left. A read of 0 (EOF) means the hub died.
  // Anything after the first newline is dropped.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill();
      return failf("varnix-hub did not report its address within {}s; log:\n{}", timeout.count(), log());
    }
    pollfd p{stdoutFd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[256];
    ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kill();
      return failf("varnix-hub exited before listening; log:\n{}", log());
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  line = line.substr(0, line.find('\n'));
  constexpr std::string_view kPrefix = "varnix-hub listening on ";
  if (!line.starts_with(kPrefix)) {
    kill();
    return failf("unexpected first line from varnix-hub: {}", line);
  }
  address_ = line.substr(kPrefix.size());
  port_ = std::atoi(address_.substr(address_.rfind(':') + 1).c_str());
  return {};
}

std::string Hub::log() const {
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::string> Hub::metrics() const {
  auto r = httpRequest("GET", url() + "/metrics", {}, {"Authorization: Bearer " + metricsToken_});
  if (!r) return fail(r.error());
  if (r->status != 200) return failf("GET /metrics: status {}: {}", r->status, r->body);
  return std::move(r->body);
}

std::vector<std::string> Hub::stateArgs() const {
  std::vector<std::string> out = {"--data", dataDir_.string()};
  out.insert(out.end(), storeArgs_.begin(), storeArgs_.end());
  return out;
}

// State arguments follow the caller's: {"token","--ttl","1h"} runs `varnix-hub token --ttl 1h
// --data DIR` plus any storeArgs.
Result<void> Hub::runAdmin(const std::vector<std::string>& args, std::string* out) const {
  ProcessOptions o;
  o.program = hubBinary();
  o.args = args;
  for (auto& a : stateArgs()) o.args.push_back(std::move(a));
  o.out = ProcessOutput::capture(1 << 20);
  o.err = ProcessOutput::capture(1 << 20);
  o.timeout = std::chrono::seconds(60);
  auto r = runProcess(o);
  if (!r) return fail(r.error());
  if (!r->success()) return failf("varnix-hub {} failed ({}): {}", args.empty() ? "" : args[0], r->statusText(), r->err);
  if (out) *out = r->out;
  return {};
}

Result<std::string> Hub::token(std::string_view principal, std::string_view ttl) const {
  std::vector<std::string> args = {"token"};
  if (!principal.empty()) args.insert(args.end(), {"--principal", std::string(principal)});
  if (!ttl.empty()) args.insert(args.end(), {"--ttl", std::string(ttl)});
  std::string out;
  if (auto r = runAdmin(args, &out); !r) return fail(r.error());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // After trailing line ends are stripped, the output must be exactly one non-empty line.
  if (out.empty() || out.find('\n') != std::string::npos) return failf("unexpected token output {}", out);
  return out;
}

Result<void> Hub::createLegacyShare(std::string_view name) const {
  return runAdmin({"share", "create", "--legacy", std::string(name)}, nullptr);
}

namespace {

// Waits for pid up to `limit`; true when it was reaped, with its status.
bool waitFor(pid_t pid, std::chrono::milliseconds limit, int& status) {
  // Polls every 10 ms without blocking. A waitpid error other than EINTR, such as a child already
  // reaped, counts as done and leaves status untouched.
  auto deadline = Clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// pid_ and the pipe are cleared even when SIGKILL was needed. A hub killed by a signal fails the
// WIFEXITED check, and its raw status is shown in hex.
Result<void> Hub::stop() {
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool killed = false;
  if (!waitFor(pid_, std::chrono::seconds(15), status)) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_, std::chrono::seconds(60), status);
    killed = true;
  }
  pid_ = -1;
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
  if (killed) return failf("varnix-hub did not stop within 15s of SIGTERM");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failf("varnix-hub ended with status {:#x}", status);
  return {};
}

void Hub::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitFor(pid_, std::chrono::seconds(60), status);
  pid_ = -1;
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
}

// Up to 50 launches 100 ms apart, about 5 s plus each launch's own wait, on the address the last
// run bound.
Result<void> Hub::restart() {
  if (pid_ > 0) return failf("varnix-hub is still running");
  // The port can stay busy for a moment after a kill; retry briefly.
  std::string listen = address_;
  Result<void> r;
  for (int i = 0; i < 50; ++i) {
    r = launch(listen, timeout_);
    if (r) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

namespace {

std::once_flag curlInit;

// Returning less than size * n would make curl abort the transfer.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* h = static_cast<std::map<std::string, std::string>*>(ud);
  std::string line(p, size * n);
  // Curl passes the status line and every header line of each response, so clearing keeps only the
  // last response's headers. A repeated name keeps its last value.
  if (line.starts_with("HTTP/")) h->clear();  // a 100 Continue came first
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*h)[name] = value;
  }
  return size * n;
}

}  // namespace

// A matching line looks like `varnix_hub_requests_total{endpoint="/v1/join",status="200"} 3`. The
// endpoint must be the first label and the value follows the last space. Lines for one endpoint
// are summed, and a failed fetch gives an empty map.
std::map<std::string, long> metricByEndpoint(const Hub& hub, std::string_view name, std::string_view direction) {
  std::map<std::string, long> out;
  auto r = hub.metrics();
  if (!r) return out;
  std::istringstream in(*r);
  const std::string prefix = std::string(name) + "{endpoint=\"";
  const std::string dir = "direction=\"" + std::string(direction) + "\"";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix) || (!direction.empty() && line.find(dir) == std::string::npos)) continue;
    std::string endpoint = line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
    out[endpoint] += std::stol(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

Result<HttpResponse> httpRequest(std::string_view method, const std::string& url, std::string_view body,
                                 const std::vector<std::string>& headers, std::chrono::seconds timeout) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return failf("curl_easy_init failed");
  HttpResponse res;
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  // An empty "Expect:" stops curl from sending Expect: 100-continue and waiting for the server's
  // go-ahead.
  hl = curl_slist_append(hl, "Expect:");
  std::string m(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An https hub of a test presents a certificate the test made.
  if (const char* ca = std::getenv("VARNIX_CA_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  if (m == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // POST and PUT always carry a body, even an empty one. POSTFIELDS does not copy it, and body
  // outlives the perform call.
  if (!body.empty() || m == "POST" || m == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  // NOSIGNAL keeps curl's timeouts from using signals in threaded tests. NOPROXY "*" ignores proxy
  // settings from the environment.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // send ".." segments as written
  CURLcode rc = curl_easy_perform(c);
  // The status stays 0 when no response arrived. Any HTTP status, 4xx and 5xx included, is
  // returned as success.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return failf("{} {}: {}", m, url, curl_easy_strerror(rc));
  return res;
}

Result<Enrolled> joinHub(const std::string& url, const std::string& token, const std::string& name) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!kc || EVP_PKEY_keygen_init(kc) != 1 || EVP_PKEY_keygen(kc, &key) != 1) {
    EVP_PKEY_CTX_free(kc);
    return failf("ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(kc);
  proto::JoinRequest req;
  req.token = token;
  req.name = name;
  req.pubkey.resize(32);
  size_t n = 32;
  // An Ed25519 public key is 32 raw bytes and a signature 64, so both buffers are sized ahead.
  EVP_PKEY_get_raw_public_key(key, req.pubkey.data(), &n);
  auto challenge = proto::JoinChallenge(token, req.pubkey);
  req.signature.resize(64);
  n = 64;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signs in one pass with no separate digest, hence the null digest and one-shot
  // EVP_DigestSign over the challenge built from token and public key.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, req.signature.data(), &n, challenge.data(), challenge.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return failf("ed25519 signing failed");
  auto r = httpRequest("POST", url + "/v1/join", proto::encode(req), {"Content-Type: application/json"});
  if (!r) return fail(r.error());
  if (r->status != 200) return failf("join: status {}: {}", r->status, r->body);
  auto out = proto::decodeAs<proto::JoinResponse>(r->body);
  if (!out) return fail(out.error());
  return Enrolled{out->device_id, out->bearer};
}

}  // namespace varnix::testsupport
