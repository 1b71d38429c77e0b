/*
 * Runs HTTP exchanges with the hub through libcurl and holds helpers the operations share. A
 * Client owns a curl share handle for the DNS cache and TLS sessions, plus a pool of slots; each
 * slot is an easy handle with its own multi handle. A Transfer borrows a slot when it is built and
 * returns it when destroyed. run() configures the handle in setupHandle, then drives the multi
 * handle in a poll loop that watches the stop token and a header deadline, while static callbacks
 * record status, error body and streamed body. retry() repeats attempts on transient statuses.
 */
#include "transport/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/clock.hpp"
#include "common/curl.hpp"
#include "common/json.hpp"
#include "transport/tls.hpp"

namespace varnix::transport {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
// Counted from the moment the whole request has been sent.
constexpr auto kHeaderTimeout = 30s;
// Used both as the idle time before the first probe and as the interval between probes.
constexpr long kKeepAliveSeconds = 30;
// Slots released beyond this many are destroyed instead of pooled.
constexpr std::size_t kIdleSlots = 16;
// Error answers are only turned into messages; a longer one is cut here.
constexpr std::size_t kMaxErrorBody = 1 << 20;

// "Post", "Get", "Put" as transport errors name the method.
std::string opName(std::string_view method) {
  std::string s(method);
  // Keeps the first character and lowers the rest, so "DELETE" becomes "Delete".
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

std::string trimSpace(std::string_view s) {
  // The six characters the C locale's isspace accepts, checked without depending on the locale.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// slot binds to the object slotPtr owns; this works only because slotPtr is declared before slot.
Transfer::Transfer(Client& c, std::string method, std::string url)
    : client(c), slotPtr(c.acquire()), slot(*slotPtr), method(std::move(method)), url(std::move(url)) {}

// Hands the slot, and the connection its multi handle keeps, back to the pool.
Transfer::~Transfer() { client.release(std::move(slotPtr)); }

// curl calls this for every header line, including the blank line that ends each header block;
// returning the full length accepts the line.
size_t Transfer::onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  t->headerSeen = true;
  std::string_view line(p, size * n);
  // onOpen fires only at the end of a 2xx block; exchange clears it so it fires at most once, and
  // a non-2xx block leaves it armed.
  if (t->onOpen && (line == "\r\n" || line == "\n")) {
    long code = 0;
    curl_easy_getinfo(t->slot.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code <= 299) std::exchange(t->onOpen, nullptr)();
  }
  return size * n;
}

size_t Transfer::onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // The status is captured on the first body chunk; run() reads it itself when no body arrives.
  if (!t->statusKnown) {
    long code = 0;
    curl_easy_getinfo(t->slot.easy, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<int>(code);
    t->statusKnown = true;
  }
  // Returning 0 makes curl stop with CURLE_WRITE_ERROR, which run() treats as success because
  // stoppedAtBody is set.
  if (t->headersOnly) {
    t->stoppedAtBody = true;
    return 0;
  }
  std::string_view data(p, len);
  if (t->limitBody && t->client.limiter_) {
    // Charged in pieces of at most RateBurst because the bucket refuses any wait above its burst;
    // a chunk two and a half bursts long pays in three waits.
    for (size_t off = 0; off < data.size(); off += RateBurst) {
      auto piece = std::min<size_t>(RateBurst, data.size() - off);
      (void)t->client.limiter_->wait(static_cast<std::int64_t>(piece), t->stop);
    }
  }
  if (t->status < 200 || t->status > 299) {
    // Appends only what still fits: with 1,048,000 bytes kept, 576 more go in; once full, nothing
    // does. The full length is returned so the transfer completes.
    t->errBody.append(data.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, t->errBody.size())));
    return len;
  }
  if (t->onBody) {
    // A failing onBody aborts through a write error, and run() reports bodyErr instead.
    if (auto r = t->onBody(data); !r) {
      t->bodyErr = std::move(r.error());
      return 0;
    }
  }
  return len;
}

size_t Transfer::onRead(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  // 0 bytes tells curl the body has ended; a failure aborts the upload.
  auto r = t->reader(std::span<char>(p, size * n));
  if (!r) return CURL_READFUNC_ABORT;
  return *r;
}

int Transfer::onSeek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  // Only absolute seeks inside the body, its end included, are allowed; curl uses them to rewind
  // for a resend.
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body->size()) return CURL_SEEKFUNC_FAIL;
  t->bodyOff = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

Error Transfer::transportError(std::string_view what) const {
  return errorf("{} {}: {}", opName(method), quote(url), what);
}

Result<curl_slist*> Transfer::setupHandle() {
  CURL* e = slot.easy;
  // A pooled handle still carries the options of its previous transfer, so all are cleared and set
  // again.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(client.share_));
  // Keeps curl from using signals for timeouts, as needed when handles run on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Extra certificates apply only to https; without VARNIX_CA_FILE nothing is added.
  if (url.starts_with("https:")) {
    if (auto r = TrustHubCertificates(e); !r) return fail(transportError(r.error().message()));
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  // curl then fails with CURLE_OPERATION_TIMEDOUT when under 1 byte/s moves for stallTime()
  // seconds; run() tells this apart by the error text.
  if (stallLimit) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTime().count()));
  }
  // Bodies arrive exactly as the hub sent them; decoding is ours.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (body) {
    // No 100-continue round trip before large bodies.
    list = curl_slist_append(list, "Expect:");
    // Each setup rewinds the body to its start.
    bodyOff = 0;
    ReadFn base = [this](std::span<char> p) -> Result<size_t> {
      // At the end n is 0, which ends the upload.
      size_t n = std::min(p.size(), body->size() - bodyOff);
      if (n > 0) std::memcpy(p.data(), body->data() + bodyOff, n);
      bodyOff += n;
      return n;
    };
    reader = limitBody ? client.limit(std::move(base), stop) : std::move(base);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    auto size = static_cast<curl_off_t>(body->size());
    // PUT uploads with a known length; any other method with a body is sent as a POST, with its
    // name replacing POST when different.
    if (method == "PUT") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // curl keeps only a pointer to this list, so run() frees it after the exchange.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return list;
}

Result<void> Transfer::run() {
  // The observer gets the URL with the client's base cut off.
  if (client.observer_) client.observer_(method, std::string_view(url).substr(client.base_.size()));
  CURL* e = slot.easy;
  auto setup = setupHandle();
  if (!setup) return fail(std::move(setup.error()));
  curl_slist* list = *setup;

  CURLM* m = slot.multi;
  curl_multi_add_handle(m, e);
  bool canceled = false, headerTimeout = false;
  {
    // Wakes a pending curl_multi_poll when stop is requested, so cancellation does not wait out
    // the poll timeout.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    std::optional<std::chrono::steady_clock::time_point> sentAt;
    // Without a body the header deadline starts now; with one it starts once the upload count
    // reaches the body size.
    if (!body) sentAt = std::chrono::steady_clock::now();
    for (;;) {
      int running = 0;
      curl_multi_perform(m, &running);
      if (running == 0) break;
      if (stop.stop_requested()) {
        canceled = true;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (!sentAt) {
        curl_off_t up = 0;
        curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
        if (static_cast<size_t>(up) >= body->size()) sentAt = now;
      }
      auto wait = 1000ms;
      if (sentAt && !headerSeen) {
        auto deadline = *sentAt + kHeaderTimeout;
        if (now >= deadline) {
          headerTimeout = true;
          break;
        }
        // With 600.2 ms left, ceil gives 601 ms, so the loop never wakes just short of the
        // deadline and spins.
        wait = std::min<std::chrono::milliseconds>(
            wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
      curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  // Drains every message to find this handle's result.
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  curl_multi_remove_handle(m, e);
  // Detached before freeing, so the pooled handle keeps no pointer to freed memory.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);

  // Covers answers without a body, where onWrite never ran.
  if (!statusKnown) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  // Checked in order: cancel, header timeout, body error, headersOnly stop, stall, other curl
  // errors. A non-2xx status is no error here; callers read status and errBody.
  if (canceled) return fail(transportError("canceled").withKind(ErrorKind::Canceled));
  if (headerTimeout) {
    // A header timeout counts as no answer, whatever partial status curl reports.
    status = 0;
    return fail(transportError("timeout awaiting response headers").withKind(ErrorKind::Timeout));
  }
  if (bodyErr) return fail(*bodyErr);
  if (rc == CURLE_WRITE_ERROR && stoppedAtBody) return {};
  if (rc == CURLE_OPERATION_TIMEDOUT && stallLimit && std::string_view(errbuf).starts_with("Operation too slow")) {
    return fail(transportError(fmt::format("transfer stalled: less than 1 byte/s moved over {} s",
                                           stallTime().count()))
                    .withKind(ErrorKind::Timeout));
  }
  if (rc != CURLE_OK) {
    Error err = transportError(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc));
    // Timeouts, such as the connect timeout, get kind Timeout; every other curl failure is
    // Unavailable.
    err.withKind(rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Unavailable);
    return fail(std::move(err));
  }
  return {};
}

std::string Transfer::header(const char* name) const {
  curl_header* h = nullptr;
  // Index 0 with request -1 asks for the first instance of the header in the last response.
  if (curl_easy_header(slot.easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr || h->value == nullptr)
    return {};
  return trimSpace(h->value);
}

std::int64_t Transfer::contentLength() const {
  curl_off_t len = -1;
  curl_easy_getinfo(slot.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  return static_cast<std::int64_t>(len);
}

std::string bearerHeader(const std::string& token) { return "Authorization: Bearer " + token; }

std::chrono::seconds stallTime() {
  const char* s = std::getenv("VARNIX_STALL_SECONDS");
  // A missing, non-numeric or non-positive value gives 30 s: "abc" reads as 0, so 30; "5" gives 5
  // s.
  int v = s != nullptr ? std::atoi(s) : 0;
  return std::chrono::seconds(v > 0 ? v : 30);
}

std::unique_ptr<Client> Client::New(std::string_view base) {
  curlGlobalInit();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::unique_ptr<Client>(new Client(std::string(base)));
}

Client::Client(std::string base) : base_(std::move(base)) {
  CURLSH* sh = curl_share_init();
  // Lock kinds are spread over eight mutexes by value modulo 8, so two kinds may share a mutex.
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* ud) {
    static_cast<Client*>(ud)->shareMu_[static_cast<size_t>(d) % 8].lock();
  });
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* ud) {
    static_cast<Client*>(ud)->shareMu_[static_cast<size_t>(d) % 8].unlock();
  });
  // The callbacks reach the mutexes through this pointer, so the share must not outlive the
  // client.
  curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = sh;
}

Client::~Client() {
  // Pooled slots go first, so their handles stop using the share before it is cleaned up.
  idle_.clear();
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void Client::SetBearer(std::string token) {
  std::lock_guard lk(bearerMu_);
  bearer_ = std::move(token);
}

std::string Client::Bearer() const {
  std::lock_guard lk(bearerMu_);
  return bearer_;
}

std::unique_ptr<Client::Slot> Client::acquire() {
  {
    std::lock_guard lk(poolMu_);
    if (!idle_.empty()) {
      // The most recently released slot is reused first.
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Slot>();
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  return s;
}

void Client::release(std::unique_ptr<Slot> s) {
  std::lock_guard lk(poolMu_);
  // A slot that does not fit is destroyed, cleaning up its handles and their connection.
  if (idle_.size() < kIdleSlots) idle_.push_back(std::move(s));
}

// Everything outside 4xx is retryable, including 0 for no answer: 503 and 0 give true, 404 false.
bool transient(int status) { return status < 400 || status > 499; }

Error apiError(int status, std::string_view body) {
  proto::Error e;
  std::string msg;
  // Uses the error field of a JSON error body when present, otherwise the trimmed body text.
  if (proto::decode(body, e) && !e.error.empty())
    msg = e.error;
  else
    msg = trimSpace(body);
  Error err = errorf("varnix: {} (status {})", msg, status);
  err.withCode(status);
  // Only 5xx is marked Unavailable; a 4xx keeps the default kind with its status code.
  if (status >= 500) err.withKind(ErrorKind::Unavailable);
  return err;
}

Result<void> retry(const std::function<Attempt()>& attempt, std::stop_token stop, timing::Clock& clock) {
  constexpr std::chrono::milliseconds waits[] = {200ms, 400ms};
  Result<void> last;
  // At most three attempts, sleeping 200 ms after the first failure and 400 ms after the second.
  for (int i = 0; i < 3; ++i) {
    Attempt a = attempt();
    if (a.result) return {};
    // A final attempt or a 4xx status returns at once.
    if (a.final || !transient(a.status)) return a.result;
    last = std::move(a.result);
    if (i == 2) break;
    // A stop during the sleep ends with the last failure.
    if (!clock.sleepFor(stop, waits[i])) return last;
  }
  return last;
}

}  // namespace varnix::transport
