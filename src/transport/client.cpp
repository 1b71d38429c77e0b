/*
 * Talks to the hub over HTTP with libcurl. A Client holds a pool of slots (each an easy handle
 * with its own multi handle), a share handle for DNS and TLS session caches, and the bearer token.
 * Each request builds a Transfer, which takes a slot from the pool, runs one exchange while
 * watching a stop token and a header deadline, streams the answer body into its onBody callback,
 * and returns the slot when destroyed. JSON calls go through doJSON once, while blob calls wrap
 * their Transfers in retry, which repeats any attempt whose status is not 4xx. Clients are made
 * through New, so curl's global setup runs before any handle exists.
 */
#include "transport/client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "chunk/chunk.hpp"
#include "common/json.hpp"
#include "identity/identity.hpp"
#include "transport/internal.hpp"
#include "transport/lines.hpp"
#include "transport/tls.hpp"

namespace varnix::transport {
namespace {

using namespace std::chrono_literals;

// The connect bound covers reaching the hub. The header bound runs from the moment the request
// body has been fully sent until the first header line arrives.
constexpr auto kConnectTimeout = 10s;
constexpr auto kHeaderTimeout = 30s;
// Below this a JSON request body is sent as it is: gzip would save little.
constexpr size_t kGzipRequestMin = 4096;
// Used both as the idle time before the first keepalive probe and as the interval between probes,
// in seconds.
constexpr long kKeepAliveSeconds = 30;
// At most this many slots wait in the pool; a slot released beyond that is destroyed along with
// its connection.
constexpr std::size_t kIdleSlots = 16;
// Error answers are only turned into messages; a longer one is cut here.
constexpr std::size_t kMaxErrorBody = 1 << 20;
// An event line may grow to 1 MiB; its buffer starts with 64 KiB reserved.
constexpr std::size_t kMaxEventLine = 1048576;
constexpr std::size_t kEventLineStart = 65536;
// A download bound up to this size is reserved whole before the body
// arrives (a chunk's); a larger one grows with the body.
constexpr std::size_t kReserveWhole = 1 << 20;

// Runs curl's process-wide setup exactly once, even when threads race; New calls it before any
// handle is made.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Post", "Get", "Put" as transport errors name the method.
std::string opName(std::string_view method) {
  // Only the characters after the first are lowered, so the first keeps the case it was given.
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

std::string trimSpace(std::string_view s) {
  // These are the six characters isspace accepts in the C locale; an all-blank input gives an
  // empty string.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A reader over data from its start; seek moves it back for a resend.
struct MemReader {
  // The view must outlive the transfer; off is the next byte to hand to curl.
  std::string_view data;
  std::size_t off = 0;
};

}  // namespace

struct Client::Slot {
  // The multi handle is cleaned up before the easy one; run detaches the easy handle from the
  // multi after every transfer it starts.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // owns the slot's connection between transfers
  ~Slot() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// One HTTP exchange on a slot, driven by a private multi handle so that a
// stop token or the header deadline can interrupt it at any moment.
struct Transfer {
  // slot binds to the object slotPtr owns, so slotPtr must stay declared before slot for the
  // initializers to run in that order.
  Transfer(Client& c, std::string method, std::string url)
      : client(c), slotPtr(c.acquire()), slot(*slotPtr), method(std::move(method)), url(std::move(url)) {}
  // The slot goes back to the pool however run ended.
  ~Transfer() { client.release(std::move(slotPtr)); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Client& client;
  std::unique_ptr<Client::Slot> slotPtr;
  Client::Slot& slot;
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string_view> body;  // request body, if any
  // Uploads are throttled through client.limit, and downloads through limiter_->wait in onWrite.
  bool limitBody = false;                // body bytes pay the rate limit, both ways
  std::stop_token stop;

  // Receives the body of a 2xx answer; an error aborts the transfer and
  // becomes its outcome.
  std::function<Result<void>(std::string_view)> onBody;
  // Stop reading once the headers are in (the body is not wanted).
  bool headersOnly = false;
  // Abort when less than a byte per second moves over stallTime(); off
  // for the event stream, which is quiet between events.
  bool stallLimit = true;
  // Called once the headers of a 2xx answer are in.
  std::function<void()> onOpen;

  // Outcome.
  int status = 0;
  std::string errBody;  // body of a non-2xx answer, cut at kMaxErrorBody
  std::optional<Error> bodyErr;
  // Set when onWrite refused the body because only the headers were wanted.
  bool stoppedAtBody = false;

  // Internal.
  MemReader mem;
  ReadFn reader;
  // headerSeen ends the header deadline; statusKnown makes onWrite read the response code only
  // once.
  bool headerSeen = false;
  bool statusKnown = false;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // curl calls this once per header line, and a blank line closes a header block. onOpen fires at
  // the end of the first block whose code is 2xx and is then cleared by exchange, so an interim
  // block such as a 1xx one does not trigger it, and it never fires twice.
  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    t->headerSeen = true;
    std::string_view line(p, size * n);
    if (t->onOpen && (line == "\r\n" || line == "\n")) {
      long code = 0;
      curl_easy_getinfo(t->slot.easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && code <= 299) std::exchange(t->onOpen, nullptr)();
    }
    return size * n;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    // The status is read once, at the first body bytes, when the final response code is settled.
    if (!t->statusKnown) {
      long code = 0;
      curl_easy_getinfo(t->slot.easy, CURLINFO_RESPONSE_CODE, &code);
      t->status = static_cast<int>(code);
      t->statusKnown = true;
    }
    // Returning 0 makes curl end the transfer with a write error, which run turns into success
    // through stoppedAtBody.
    if (t->headersOnly) {
      t->stoppedAtBody = true;
      return 0;
    }
    std::string_view data(p, len);
    if (t->limitBody && t->client.limiter_) {
      // The wait is paid in pieces of at most RateBurst bytes: a write of two and a half bursts
      // waits three times, for two full bursts and then a half. The wait's result is dropped; a
      // stop is noticed by run's loop.
      for (size_t off = 0; off < data.size(); off += RateBurst) {
        auto piece = std::min<size_t>(RateBurst, data.size() - off);
        (void)t->client.limiter_->wait(static_cast<std::int64_t>(piece), t->stop);
      }
    }
    if (t->status < 200 || t->status > 299) {
      // The room left under kMaxErrorBody is never negative. Once it reaches 0, further bytes are
      // dropped, but the transfer keeps reading to its end.
      t->errBody.append(data.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, t->errBody.size())));
      return len;
    }
    if (t->onBody) {
      // An onBody error is kept for run, and the 0 return aborts the transfer.
      if (auto r = t->onBody(data); !r) {
        t->bodyErr = std::move(r.error());
        return 0;
      }
    }
    return len;
  }

  static size_t onRead(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    // The reader yields a byte count, 0 at the end of the body; an error from it aborts the
    // upload.
    auto r = t->reader(std::span<char>(p, size * n));
    if (!r) return CURL_READFUNC_ABORT;
    return *r;
  }

  static int onSeek(void* ud, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(ud);
    // Only absolute positions within the body are accepted, which lets curl rewind the upload when
    // it must send it again.
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->mem.data.size()) return CURL_SEEKFUNC_FAIL;
    t->mem.off = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  Error transportError(std::string_view what) const {
    // Messages read as the method name from opName, then the quoted URL, then what went wrong.
    return errorf("{} {}: {}", opName(method), quote(url), what);
  }

  // Runs the exchange. The status is set whenever an answer arrived.
  Result<void> run() {
    // The observer receives url with base_'s length cut off, which is the path for URLs built from
    // base_. The easy handle is reset first because a pooled slot keeps the previous transfer's
    // options.
    if (client.observer_) client.observer_(method, std::string_view(url).substr(client.base_.size()));
    CURL* e = slot.easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(client.share_));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Only http and https URLs are accepted, and hub certificate trust is set up only for https.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (url.starts_with("https:")) {
      if (auto r = TrustHubCertificates(e); !r) return fail(transportError(r.error().message()));
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    if (stallLimit) {
      // curl aborts when fewer than 1 byte per second moves over stallTime() seconds; run tells
      // that abort apart from other timeouts further down.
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
      mem = MemReader{*body, 0};
      // Copies from the in-memory body at off. When limitBody is set the limiter wraps this
      // reader, so uploads wait for the rate limit too.
      ReadFn base = [this](std::span<char> p) -> Result<size_t> {
        size_t n = std::min(p.size(), mem.data.size() - mem.off);
        if (n > 0) std::memcpy(p.data(), mem.data.data() + mem.off, n);
        mem.off += n;
        return n;
      };
      reader = limitBody ? client.limit(std::move(base), stop) : std::move(base);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      auto size = static_cast<curl_off_t>(body->size());
      // PUT uploads with a known size. Any other method with a body is sent as a POST with a fixed
      // size, and a method other than POST replaces the request's name.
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
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    // The loop drives the slot's multi handle itself: the stop callback wakes curl_multi_poll so a
    // stop is seen at once, and each wait lasts at most one second or until the header deadline.
    CURLM* m = slot.multi;
    curl_multi_add_handle(m, e);
    bool canceled = false, headerTimeout = false;
    {
      std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
      std::optional<std::chrono::steady_clock::time_point> sentAt;
      // A bodiless request starts the header clock at once; otherwise the clock starts when the
      // uploaded byte count reaches the body size. An upload that finishes at 40 s must therefore
      // see a header line by 70 s.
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
          wait = std::min<std::chrono::milliseconds>(
              wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        }
        curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
    }
    CURLcode rc = CURLE_OK;
    int left = 0;
    // Every queued message is drained and the result of this handle's completion kept; rc stays
    // CURLE_OK when the loop left early.
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
    curl_multi_remove_handle(m, e);
    // The option is cleared before the list is freed, so the reused handle keeps no pointer to
    // freed memory.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);

    // When no body byte arrived, onWrite never set the status, so it is read here.
    if (!statusKnown) {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<int>(code);
    }
    if (canceled) return fail(transportError("canceled").withKind(ErrorKind::Canceled));
    if (headerTimeout) {
      // status is set to 0, marking no answer; transient(0) is true, so retry tries again.
      status = 0;
      return fail(transportError("timeout awaiting response headers").withKind(ErrorKind::Timeout));
    }
    // A refusal from onBody outranks the curl write error it caused.
    if (bodyErr) return fail(*bodyErr);
    if (rc == CURLE_WRITE_ERROR && stoppedAtBody) return {};
    // curl reports the low-speed abort as a plain timeout, so the error buffer's text tells it
    // apart.
    if (rc == CURLE_OPERATION_TIMEDOUT && stallLimit && std::string_view(errbuf).starts_with("Operation too slow")) {
      return fail(transportError(fmt::format("transfer stalled: less than 1 byte/s moved over {} s",
                                             stallTime().count()))
                      .withKind(ErrorKind::Timeout));
    }
    if (rc != CURLE_OK) {
      // Timeouts keep the Timeout kind; every other curl failure is marked Unavailable.
      Error err = transportError(errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc));
      err.withKind(rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Unavailable);
      return fail(std::move(err));
    }
    return {};
  }
};

std::chrono::seconds stallTime() {
  // Read on each call. An unset, non-numeric, zero or negative value gives 30 s, while "45" gives
  // 45 s.
  const char* s = std::getenv("VARNIX_STALL_SECONDS");
  int v = s != nullptr ? std::atoi(s) : 0;
  return std::chrono::seconds(v > 0 ? v : 30);
}

std::unique_ptr<Client> CommandClient(const config::Daemon& d) {
  // The client takes the hub address and the bearer from the daemon's configuration.
  auto c = Client::New(d.Hub);
  c->SetBearer(d.Bearer);
  return c;
}

std::unique_ptr<Client> Client::New(std::string_view base) {
  globalInit();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::unique_ptr<Client>(new Client(std::string(base)));
}

Client::Client(std::string base) : base_(std::move(base)) {
  // The share handle lets all slots share the DNS cache and TLS sessions. curl passes each lock
  // call a kind of data, which is mapped modulo 8 onto one of eight mutexes. The callbacks get
  // this as user data, so the Client must stay at its address, as it does behind the pointer New
  // returns.
  CURLSH* sh = curl_share_init();
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* ud) {
    static_cast<Client*>(ud)->shareMu_[static_cast<size_t>(d) % 8].lock();
  });
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* ud) {
    static_cast<Client*>(ud)->shareMu_[static_cast<size_t>(d) % 8].unlock();
  });
  curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = sh;
}

Client::~Client() {
  // Idle slots are destroyed before the share handle they use; busy slots are held by Transfers.
  idle_.clear();
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void Client::SetBearer(std::string token) {
  // The mutex lets Join on one thread replace the token while other requests read it.
  std::lock_guard lk(bearerMu_);
  bearer_ = std::move(token);
}

std::string Client::Bearer() const {
  // Returns a copy, so a later SetBearer does not affect a header already being built.
  std::lock_guard lk(bearerMu_);
  return bearer_;
}

std::unique_ptr<Client::Slot> Client::acquire() {
  {
    std::lock_guard lk(poolMu_);
    if (!idle_.empty()) {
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
  // Beyond kIdleSlots, the slot is destroyed when s goes out of scope.
  if (idle_.size() < kIdleSlots) idle_.push_back(std::move(s));
}

// Only a 4xx status is final. 0 (no answer), 2xx outcomes such as a failed hash check, 3xx and 5xx
// are all retried.
bool transient(int status) { return status < 400 || status > 499; }

Error apiError(int status, std::string_view body) {
  // The message is the JSON error field when the body decodes and that field is non-empty, else
  // the trimmed body: a 503 with body "  busy\n" gives "varnix: busy (status 503)". The status is
  // always kept as the code, and a 5xx also marks the error Unavailable.
  proto::Error e;
  std::string msg;
  if (proto::decode(body, e) && !e.error.empty())
    msg = e.error;
  else
    msg = trimSpace(body);
  Error err = errorf("varnix: {} (status {})", msg, status);
  err.withCode(status);
  if (status >= 500) err.withKind(ErrorKind::Unavailable);
  return err;
}

Result<void> retry(const std::function<Attempt()>& attempt, std::stop_token stop) {
  // Makes at most three attempts, waiting 200 ms and then 400 ms between them. A stop during a
  // wait ends the loop with the last error, and a success or a 4xx outcome returns at once.
  constexpr std::chrono::milliseconds waits[] = {200ms, 400ms};
  Result<void> last;
  for (int i = 0; i < 3; ++i) {
    Attempt a = attempt();
    if (a.result) return {};
    if (!transient(a.status)) return a.result;
    last = std::move(a.result);
    if (i == 2) break;
    if (!sleepFor(waits[i], stop)) return last;
  }
  return last;
}


namespace {

std::string bearerHeader(const std::string& token) { return "Authorization: Bearer " + token; }

bool ok2xx(int status) { return status >= 200 && status <= 299; }

template <class T>
Result<T> decodeAnswer(const std::string& body) {
  return proto::decodeAs<T>(body);
}

}  // namespace

Result<void> Client::doJSON(const char* method, std::string_view path, bool authenticated, std::string_view request,
                            std::string* answer) {
  // Makes one attempt, with no retry. Without an answer pointer the body is still read through
  // onBody but discarded; with one, it is collected up to MaxBlobSize bytes and moved out only on
  // a 2xx status.
  Transfer t(*this, method, base_ + std::string(path));
  // Large request bodies (a mount's worth of hashes) travel compressed when
  // compression is on; never before the bearer identifies the device.
  std::string gz;
  // A 3,000-byte request stays plain. A 5,000-byte one is gzipped, and sent that way only if the
  // result is smaller.
  if (compress_ && authenticated && request.size() >= kGzipRequestMin) {
    gz = gzipBytes(request);
    if (gz.size() < request.size()) {
      request = gz;
      t.headers.push_back("Content-Encoding: gzip");
    }
  }
  // An empty request sends no body and no Content-Type, as with the GET calls.
  if (!request.empty()) {
    t.body = request;
    t.headers.push_back("Content-Type: application/json");
  }
  if (authenticated) t.headers.push_back(bearerHeader(Bearer()));
  std::string buf;
  t.onBody = [&](std::string_view d) -> Result<void> {
    if (answer == nullptr) return {};
    if (buf.size() + d.size() > static_cast<size_t>(MaxBlobSize))
      return failf("varnix: answer to {} exceeds {} bytes", path, MaxBlobSize);
    buf.append(d);
    return {};
  };
  if (auto r = t.run(); !r) return r;
  if (!ok2xx(t.status)) return fail(apiError(t.status, t.errBody));
  if (answer != nullptr) *answer = std::move(buf);
  return {};
}

Result<void> Client::raw(const char* method, std::string_view path, std::string_view data, std::stop_token stop) {
  std::string gz;
  std::string_view send = data;
  bool gzipped = false;
  if (compress_) {
    gz = gzipBytes(data);
    if (gz.size() < data.size()) {
      send = gz;
      gzipped = true;
    }
  }
  std::string url = base_ + std::string(path);
  // Attempts run through retry, so a blob upload is tried up to three times; the gzip choice is
  // made once, before any of them.
  return retry(
      [&]() -> Attempt {
        Transfer t(*this, method, url);
        t.body = send;
        t.limitBody = true;
        t.stop = stop;
        t.headers.push_back("Content-Type: application/octet-stream");
        if (gzipped) t.headers.push_back("Content-Encoding: gzip");
        t.headers.push_back(bearerHeader(Bearer()));
        auto r = t.run();
        if (!r) return {t.status, std::move(r)};
        if (!ok2xx(t.status)) return {t.status, fail(apiError(t.status, t.errBody))};
        return {t.status, {}};
      },
      stop);
}

Result<proto::JoinResponse> Client::Join(std::string_view token, std::string_view name,
                                         std::span<const std::uint8_t> publicKey,
                                         std::span<const std::uint8_t> privateKey) {
  // The private key must be 64 bytes. The signature over the challenge built from token and public
  // key goes in an unauthenticated request, and the returned bearer is stored so later calls carry
  // it.
  if (privateKey.size() != 64) return failf("ed25519: bad private key length: {}", privateKey.size());
  auto challenge = proto::JoinChallenge(token, publicKey);
  auto sig = identity::Sign(identity::Bytes(privateKey.begin(), privateKey.end()),
                            std::string_view(reinterpret_cast<const char*>(challenge.data()), challenge.size()));
  if (!sig) return fail(std::move(sig.error()));
  proto::JoinRequest req{std::string(token), std::string(name), proto::Bytes(publicKey.begin(), publicKey.end()),
                         std::move(*sig)};
  std::string ans;
  if (auto r = doJSON("POST", "/v1/join", false, proto::encode(req), &ans); !r) return fail(std::move(r.error()));
  auto resp = decodeAnswer<proto::JoinResponse>(ans);
  if (!resp) return resp;
  SetBearer(resp->bearer);
  return resp;
}

Result<std::vector<std::string>> Client::Have(const std::vector<std::string>& hashes) {
  proto::HaveRequest req;
  // An empty list leaves hashes unset rather than sending an empty array; an absent missing list
  // becomes an empty result.
  if (!hashes.empty()) req.hashes = hashes;
  std::string ans;
  if (auto r = doJSON("POST", "/v1/have", true, proto::encode(req), &ans); !r) return fail(std::move(r.error()));
  auto resp = decodeAnswer<proto::HaveResponse>(ans);
  if (!resp) return fail(std::move(resp.error()));
  return std::move(resp->missing).value_or(std::vector<std::string>{});
}

namespace {

void appendHexString(std::string& out, const chunk::Digest& d) {
  out += '"';
  std::size_t at = out.size();
  // The string grows by two characters per digest byte, and hexDigest writes into that room,
  // between the quotes.
  out.resize(at + 2 * d.size());
  chunk::hexDigest(d.data(), out.data() + at);
  out += '"';
}

// Reads the "missing" list of a HaveResponse straight into raw hashes; every
// other member, at any depth, is skipped.
class MissingReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // missing holds the parsed digests; err keeps only the first problem met.
  std::vector<chunk::Digest> missing;
  std::string err;

  // A null is accepted wherever a scalar may stand, including the top level and the missing member
  // itself, which then yields no digests.
  bool null() override { return scalar(nullptr, true); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& v) override { return scalar(&v); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool key(string_t& k) override {
    // Only keys of the top object count, since depth 1 is inside it; a nested "missing" is
    // skipped.
    if (depth_ == 1) inMissing_ = k == "missing";
    return true;
  }
  bool start_object(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (err.empty()) err = fmt::format("json: {}", e.what());
    return false;
  }

 private:
  bool open(bool array) {
    ++depth_;
    if (depth_ == 1 && array) return bad("HaveResponse must be an object");
    if (depth_ == 2 && inMissing_) {
      if (!array) return bad("HaveResponse.missing must be a list");
      // A second top-level "missing" list clears the first, so the last one wins.
      missing.clear();
      inList_ = true;
    } else if (depth_ == 3 && inList_) {
      return bad("HaveResponse.missing must hold strings");
    }
    return true;
  }
  bool close() {
    if (depth_ == 2) inList_ = false;
    --depth_;
    return true;
  }
  bool scalar(std::string* v, bool isNull = false) {
    // At depth 0 only null passes; a bare string or number fails.
    if (depth_ == 0) return isNull || bad("HaveResponse must be an object");
    if (depth_ == 1 && inMissing_ && !isNull) return bad("HaveResponse.missing must be a list");
    if (depth_ == 2 && inList_) {
      if (v == nullptr) return bad("HaveResponse.missing must hold strings");
      chunk::Digest d;
      // Each string must parse as a digest, and one bad entry fails the whole answer.
      if (!chunk::parseDigest(*v, d)) return bad(fmt::format("hub named an invalid blob hash {}", quote(*v)));
      missing.push_back(d);
    }
    return true;
  }
  bool bad(std::string m) {
    if (err.empty()) err = std::move(m);
    return false;
  }

  // depth_ counts open containers. inMissing_ holds from the key "missing" until the next
  // top-level key, and inList_ holds while inside its list.
  int depth_ = 0;
  bool inMissing_ = false;
  bool inList_ = false;
};

}  // namespace

Result<std::vector<chunk::Digest>> Client::HaveDigests(std::span<const chunk::Digest> hashes) {
  std::string body;
  // The request JSON is written by hand from raw digests: an empty span sends null, and two
  // digests send {"hashes":["…","…"]}. The reserve covers the frame plus, for each digest, its
  // hex, two quotes and a comma.
  if (hashes.empty()) {
    body = R"({"hashes":null})";
  } else {
    body.reserve(14 + hashes.size() * (2 * sizeof(chunk::Digest) + 3));
    body = R"({"hashes":[)";
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (i > 0) body += ',';
      appendHexString(body, hashes[i]);
    }
    body += "]}";
  }
  std::string ans;
  auto r = doJSON("POST", "/v1/have", true, body, &ans);
  // Swapping with an empty string frees the request's memory before the answer is parsed.
  std::string().swap(body);
  if (!r) return fail(std::move(r.error()));
  MissingReader reader;
  bool ok = false;
  try {
    // The SAX reader fills digests directly and keeps no JSON tree of the answer; thrown
    // exceptions become json errors as well.
    ok = nlohmann::json::sax_parse(ans.begin(), ans.end(), &reader);
  } catch (const std::exception& e) {
    return failf("json: {}", e.what());
  }
  // A failed parse with no recorded message gets a generic one.
  if (!ok) return fail(Error(reader.err.empty() ? std::string("json: malformed HaveResponse") : reader.err));
  return std::move(reader.missing);
}

Result<proto::PushResponse> Client::PushDigests(std::string_view share, std::string_view parent,
                                                std::string_view manifestHash, std::span<const DigestRef> chunks) {
  // Writes share, parent and manifest hash as JSON strings, then chunks as a list of objects
  // holding a quoted hex hash and a numeric size, or null when the span is empty.
  std::string body = R"({"share":)";
  appendJSONString(body, share);
  body += R"(,"parent":)";
  appendJSONString(body, parent);
  body += R"(,"manifest_hash":)";
  appendJSONString(body, manifestHash);
  body += R"(,"chunks":)";
  if (chunks.empty()) {
    body += "null}";
  } else {
    body.reserve(body.size() + chunks.size() * (2 * sizeof(chunk::Digest) + 32) + 2);
    body += '[';
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      body += i > 0 ? R"(,{"hash":)" : R"({"hash":)";
      appendHexString(body, chunks[i].hash);
      // In the format string, "}}" is a literal brace that closes the chunk object.
      fmt::format_to(std::back_inserter(body), R"(,"size":{}}})", chunks[i].size);
    }
    body += "]}";
  }
  std::string ans;
  auto r = doJSON("POST", "/v1/push", true, body, &ans);
  std::string().swap(body);
  if (!r) return fail(std::move(r.error()));
  return decodeAnswer<proto::PushResponse>(ans);
}

Result<proto::PushResponse> Client::Push(std::string_view share, std::string_view parent,
                                         std::string_view manifestHash, const std::vector<proto::ChunkRef>& chunks) {
  // An empty chunk list stays nullopt.
  proto::PushRequest req{std::string(share), std::string(parent), std::string(manifestHash), std::nullopt};
  if (!chunks.empty()) req.chunks = chunks;
  std::string ans;
  if (auto r = doJSON("POST", "/v1/push", true, proto::encode(req), &ans); !r) return fail(std::move(r.error()));
  return decodeAnswer<proto::PushResponse>(ans);
}

Result<std::string> Client::Head(std::string_view share) {
  std::string ans;
  // The share is query-escaped into the URL, and the empty request means no body is sent.
  if (auto r = doJSON("GET", "/v1/head?share=" + queryEscape(share), true, {}, &ans); !r)
    return fail(std::move(r.error()));
  auto resp = decodeAnswer<proto::HeadResponse>(ans);
  if (!resp) return fail(std::move(resp.error()));
  return std::move(resp->head);
}

Result<proto::LogResponse> Client::Log(std::string_view share) {
  std::string ans;
  if (auto r = doJSON("GET", "/v1/log?share=" + queryEscape(share), true, {}, &ans); !r)
    return fail(std::move(r.error()));
  return decodeAnswer<proto::LogResponse>(ans);
}

Result<proto::MembersResponse> Client::Members(std::string_view share) {
  std::string ans;
  if (auto r = doJSON("GET", "/v1/members?share=" + queryEscape(share), true, {}, &ans); !r)
    return fail(std::move(r.error()));
  return decodeAnswer<proto::MembersResponse>(ans);
}

Result<std::string> Client::Invite(std::string_view share, std::string_view principal, std::string_view role,
                                   bool reshare) {
  proto::InviteRequest req{std::string(share), std::string(principal), std::string(role), reshare};
  std::string ans;
  if (auto r = doJSON("POST", "/v1/invite", true, proto::encode(req), &ans); !r) return fail(std::move(r.error()));
  auto resp = decodeAnswer<proto::InviteResponse>(ans);
  if (!resp) return fail(std::move(resp.error()));
  return std::move(resp->token);
}

Result<void> Client::RevokeInvite(std::string_view token) {
  // The answer body is read and discarded.
  return doJSON("POST", "/v1/invite/revoke", true, proto::encode(proto::InviteRevokeRequest{std::string(token)}),
                nullptr);
}

Result<void> Client::Publish(std::string_view share) {
  return doJSON("POST", "/v1/publish", true, proto::encode(proto::PublishRequest{std::string(share)}), nullptr);
}

// The first value of a response header, without surrounding blanks; empty
// when absent.
std::string headerValue(CURL* e, const char* name) {
  curl_header* h = nullptr;
  // Index 0 with request -1 asks curl for the first instance of the header in the last response
  // received.
  if (curl_easy_header(e, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr || h->value == nullptr)
    return {};
  return trimSpace(h->value);
}

Result<std::chrono::sys_seconds> Client::HubDate() {
  Transfer t(*this, "GET", base_ + "/healthz");
  // headersOnly ends the transfer at the first body byte. Any answer that arrives is used for its
  // Date header, whatever its status.
  t.headersOnly = true;
  if (auto r = t.run(); !r) return fail(std::move(r.error()));
  std::string date = headerValue(t.slot.easy, "Date");
  if (date.empty()) return failf("varnix: hub /healthz response missing Date header");
  return parseHTTPDate(date);
}

Result<void> Client::PutBlob(std::string_view hash, std::string_view data, std::stop_token stop) {
  return raw("PUT", "/v1/blob/" + std::string(hash), data, stop);
}

Result<std::string> Client::GetBlob(std::string_view hash, std::stop_token stop) {
  return getBlob(hash, MaxBlobSize, stop);
}

Result<std::string> Client::GetChunk(std::string_view hash, std::stop_token stop) {
  return getBlob(hash, MaxChunkSize, stop);
}

Result<std::string> Client::getBlob(std::string_view hash, std::int64_t limit, std::stop_token stop) {
  std::string url = base_ + "/v1/blob/" + std::string(hash);
  std::string blob;
  const auto max = static_cast<size_t>(limit);
  auto exceeds = [&] { return errorf("varnix: blob {} exceeds {} bytes decompressed", hash, limit); };
  auto r = retry(
      [&]() -> Attempt {
        Transfer t(*this, "GET", url);
        t.stop = stop;
        t.limitBody = true;
        t.headers.push_back(bearerHeader(Bearer()));
        if (compress_) t.headers.push_back("Accept-Encoding: gzip");
        std::string content;
        std::optional<Gunzip> gz;
        bool decided = false;
        // Only the exact token "gzip" means a gzip body; anything else is
        // taken as the blob's own bytes.
        // Room is made from the bound: a small bound (a chunk) at once, a
        // large one as bytes arrive, never past the bound.
        auto decide = [&]() -> Result<void> {
          decided = true;
          if (max <= kReserveWhole) content.reserve(max);
          // The coding is read from the last response's headers.
          if (headerValue(t.slot.easy, "Content-Encoding") == "gzip") {
            gz.emplace();
            return {};
          }
          curl_off_t len = -1;
          // curl leaves -1 when no length was given, which skips both the bound check and the
          // reserve.
          curl_easy_getinfo(t.slot.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
          if (len > 0 && static_cast<std::uint64_t>(len) > max) return fail(exceeds());
          if (len > 0) content.reserve(static_cast<size_t>(len));
          return {};
        };
        t.onBody = [&](std::string_view d) -> Result<void> {
          if (!decided)
            if (auto r = decide(); !r) return r;
          if (gz) {
            bool tooLarge = false;
            auto g = gz->feed(d, content, max, tooLarge);
            if (!g) return fail(tooLarge ? exceeds() : std::move(g.error()));
            return {};
          }
          // A plain body is cut off one byte past the limit, so a hostile
          // answer cannot take more memory than a valid blob.
          if (content.size() + d.size() > max) return fail(exceeds());
          reserveWithin(content, d.size(), max);
          content.append(d);
          return {};
        };
        auto run = t.run();
        if (!run) return {t.status, std::move(run)};
        if (!ok2xx(t.status)) return {t.status, fail(apiError(t.status, t.errBody))};
        if (!decided)
          if (auto r2 = decide(); !r2) return {t.status, std::move(r2)};
        if (gz) {
          if (auto f = gz->finish(); !f) return {t.status, std::move(f)};
        }
        // A mismatch carries a 2xx status, which transient accepts, so retry fetches the whole
        // blob again.
        std::string got = chunk::Hash(content);
        if (got != hash) return {t.status, failf("varnix: blob {} failed integrity check (got {})", hash, got)};
        blob = std::move(content);
        return {t.status, {}};
      },
      stop);
  if (!r) return fail(std::move(r.error()));
  return blob;
}

Result<void> Client::Events(std::stop_token stop, std::string_view share, const EventFn& fn,
                            const std::function<void()>& onOpen) {
  // Holds one long GET open on the event stream, with no stall limit and no retry; onOpen runs
  // once a 2xx header block is complete. Body pieces are split into lines of up to kMaxEventLine
  // bytes, lines that eventLine does not recognize are ignored, and a final line without its
  // newline is handled after the stream ends.
  std::string url = base_ + "/v1/events";
  if (!share.empty()) url += "?share=" + queryEscape(share);
  Transfer t(*this, "GET", url);
  t.stop = stop;
  t.stallLimit = false;
  t.onOpen = onOpen;
  t.headers.push_back(bearerHeader(Bearer()));
  std::string line;
  line.reserve(kEventLineStart);
  auto handle = [&](std::string_view l) {
    if (auto ev = eventLine(l)) fn(ev->share, ev->snapshot);
  };
  t.onBody = [&](std::string_view d) -> Result<void> { return splitLines(line, d, kMaxEventLine, handle); };
  if (auto r = t.run(); !r) return r;
  if (!ok2xx(t.status)) return fail(apiError(t.status, t.errBody));
  if (!line.empty()) handle(line);
  return {};
}

}  // namespace varnix::transport
