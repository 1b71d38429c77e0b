/*
 * Serves as the client end of the daemon's control channel and encodes its status. Each client
 * call makes one HTTP request over the Unix socket from SockPath, with a five-second limit.
 * Failure to connect becomes ErrNotRunning and any status but 200 becomes an error naming the
 * path. toJSON and parseState convert State to and from the same JSON key names.
 */
#include "control/control.hpp"

#include <curl/curl.h>

#include <mutex>

#include "common/curl.hpp"
#include "common/json.hpp"
#include "common/names.hpp"

namespace varnix::control {

// An empty dir gives the bare relative name; a trailing slash is not doubled, so "/c/" and "/c"
// both give "/c/control.sock".
std::string SockPath(const std::string& dir) {
  if (dir.empty()) return "control.sock";
  if (dir.back() == '/') return dir + "control.sock";
  return dir + "/control.sock";
}

// ordered_json keeps keys in insertion order, so "paused" always comes before "mounts".
nlohmann::ordered_json toJSON(const State& s) {
  nlohmann::ordered_json mounts = nlohmann::ordered_json::array();
  for (const auto& m : s.Mounts) {
    nlohmann::ordered_json j;
    j["share"] = m.Share;
    j["subpath"] = m.Subpath;
    j["local"] = m.Local;
    j["readonly"] = m.ReadOnly;
    j["pinned"] = m.Pinned;
    j["base_snapshot"] = m.BaseSnapshot;
    j["last_sync_unix"] = m.LastSyncUnix;
    if (!m.LastErr.empty()) j["last_err"] = m.LastErr;
    mounts.push_back(std::move(j));
  }
  nlohmann::ordered_json out;
  out["paused"] = s.Paused;
  out["mounts"] = std::move(mounts);
  return out;
}

namespace {

// A missing or null key keeps the field's default; a value of the wrong JSON type throws, which
// parseState turns into an Invalid error.
template <class T>
void field(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

Result<State> parseState(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return failf("control: state is not a JSON object");
    State s;
    field(j, "paused", s.Paused);
    auto it = j.find("mounts");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) return failf("control: mounts is not a JSON array");
      for (const auto& mj : *it) {
        if (!mj.is_object()) return failf("control: mount is not a JSON object");
        MountState m;
        field(mj, "share", m.Share);
        field(mj, "subpath", m.Subpath);
        field(mj, "local", m.Local);
        field(mj, "readonly", m.ReadOnly);
        field(mj, "pinned", m.Pinned);
        field(mj, "base_snapshot", m.BaseSnapshot);
        field(mj, "last_sync_unix", m.LastSyncUnix);
        field(mj, "last_err", m.LastErr);
        s.Mounts.push_back(std::move(m));
      }
    }
    return s;
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what(), ErrorKind::Invalid));
  }
}

namespace {

struct Answer {
  long code = 0;
  std::string status;  // "500 Internal Server Error"
  std::string body;
};

// Returning 0 instead of size*n makes curl abort the transfer with a write error once the body
// would exceed 16 MiB (16 << 20 bytes).
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* a = static_cast<Answer*>(ud);
  // The state of a daemon is small; anything bigger is not an answer of ours.
  if (a->body.size() + size * n > (16u << 20)) return 0;
  a->body.append(p, size * n);
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* a = static_cast<Answer*>(ud);
  std::string_view line(p, size * n);
  // From "HTTP/1.1 409 Conflict\r\n" keeps "409 Conflict"; when several status lines arrive, the
  // last one wins.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    a->status = std::string(rest);
  }
  return size * n;
}

// One request on a fresh connection to the daemon's socket, five seconds
// at most. A socket that is missing or that nobody accepts on is
// ErrNotRunning.
Result<Answer> request(const std::string& dir, const char* method, const std::string& path) {
  curlGlobalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return failf("control: cannot make an HTTP client");
  Answer a;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The host part "unix" is never resolved, since CURLOPT_UNIX_SOCKET_PATH makes curl connect to
  // the socket file instead.
  std::string url = "http://unix" + path;
  std::string sock = SockPath(dir);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, sock.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  // NOSIGNAL stops curl from using signals for its timeout, which matters when called off the main
  // thread; the empty proxy keeps proxy environment variables from being applied.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  if (std::string_view(method) == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  // A refused or failed connection is treated as no daemon, not as a transport error.
  if (rc == CURLE_COULDNT_CONNECT) return fail(ErrNotRunning);
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    Error e(fmt::format("{} {}: {}", method == std::string_view("GET") ? "Get" : "Post", quote(url), detail),
            rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::None);
    return fail(std::move(e));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.code);
  // Without a parsed status line the numeric code stands in, e.g. "500".
  if (a.status.empty()) a.status = std::to_string(a.code);
  return a;
}

Result<void> post(const std::string& dir, const std::string& path) {
  auto a = request(dir, "POST", path);
  if (!a) return fail(a.error());
  if (a->code != 200) return failf("control {}: {}", path, a->status);
  return {};
}

}  // namespace

Result<State> DialState(const std::string& dir) {
  auto a = request(dir, "GET", "/state");
  if (!a) return fail(a.error());
  if (a->code != 200) return failf("control /state: {}", a->status);
  return parseState(a->body);
}

Result<void> Pause(const std::string& dir) { return post(dir, "/pause"); }

Result<void> PauseFor(const std::string& dir, Duration d) {
  // The duration text is query-escaped, since formatDuration may produce characters that would
  // break the query string.
  return post(dir, "/pause?for=" + queryEscape(formatDuration(d)));
}

Result<void> Resume(const std::string& dir) { return post(dir, "/resume"); }

}  // namespace varnix::control
