// Beast and Asio live in this file only.
#include <utility>

#include "hub/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <array>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "hub/api.hpp"
#include "proto/proto.hpp"

namespace varnix::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kIdleTimeout = std::chrono::seconds(120);  // between requests
constexpr auto kReadTimeout = std::chrono::seconds(60);   // without progress inside one request
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kHeartbeat = std::chrono::seconds(15);
// How often open event streams are checked against revocations, which an
// administrative command in another process may make at any time.
constexpr auto kGrantCheck = std::chrono::milliseconds(500);
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// The current second in format; every request needs two of these, so each
// thread formats them once a second.
const std::string& formatNow(const char* format, std::time_t& last, std::string& text) {
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    text.assign(buf, std::strftime(buf, sizeof buf, format, &tm));
    last = t;
  }
  return text;
}

const std::string& httpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  return formatNow("%a, %d %b %Y %H:%M:%S GMT", last, text);
}

const std::string& logTime() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  return formatNow("%Y-%m-%dT%H:%M:%SZ", last, text);
}

// The request path as it may appear in the log: printable, bounded, and
// never a header value (tokens travel in headers and bodies only).
std::string loggable(std::string_view target) {
  std::string out;
  for (unsigned char c : target.substr(0, 256)) out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
  if (target.size() > 256) out += "...";
  return out;
}

void logLine(const std::string& remote, std::string_view method, std::string_view target, int status,
             std::size_t bytes, Clock::time_point start) {
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::string line = fmt::format("{} {} {} {} {} {}B {:.1f}ms\n", logTime(), remote, loggable(method),
                                 loggable(target), status, bytes, ms);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

class Server;

// One open event stream.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(beast::tcp_stream stream, Subscription sub, Server& server, std::string remote)
      : stream_(std::move(stream)), timer_(stream_.get_executor()), sub_(std::move(sub)), server_(server),
        remote_(std::move(remote)) {}

  void start();
  // Queues one SSE payload; callable from any thread.
  void send(std::string payload) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), p = std::move(payload)]() mutable {
      self->enqueue(std::move(p));
    });
  }
  void close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }
  const Subscription& sub() const { return sub_; }

 private:
  void enqueue(std::string p) {
    if (done_) return;
    if (queue_.size() >= kMaxQueuedEvents) return finish();  // a reader this slow gets reconnected
    queue_.push_back(std::move(p));
    if (!writing_) writeNext();
  }
  void writeNext() {
    if (queue_.empty() || done_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(queue_.front()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->finish();
                        self->queue_.pop_front();
                        self->writeNext();
                      });
  }
  void heartbeat() {
    timer_.expires_after(kHeartbeat);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->done_) return;
      self->enqueue(": ping\n\n");
      self->heartbeat();
    });
  }
  // Watches the client side: any read completion means it hung up (or
  // sent something an event stream never expects).
  void watch() {
    stream_.socket().async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code, std::size_t) {
      self->finish();
    });
  }
  void finish();

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  Subscription sub_;
  Server& server_;
  std::string remote_;
  std::deque<std::string> queue_;
  std::array<char, 512> sink_{};
  bool writing_ = false;
  bool done_ = false;
};

class Server {
 public:
  Server(Store& store, int threads)
      : ioc_(threads),
        acceptor_(ioc_),
        signals_(ioc_, SIGINT, SIGTERM),
        grantTimer_(ioc_),
        api_(store, metrics_, [this](const std::string& share, const std::string& snap) { announce(share, snap); }) {}

  Result<void> listen(const std::string& host, const std::string& port) {
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return failf("listen {}:{}: {}", host, port, ec.message());
    tcp::endpoint ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failf("listen {}:{}: {}", host, port, ec.message());
    return {};
  }

  std::string boundAddress() const {
    auto ep = acceptor_.local_endpoint();
    auto a = ep.address();
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
    return fmt::format("{}:{}", a.to_string(), ep.port());
  }

  void run(int threads) {
    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) shutdown();
    });
    accept();
    checkGrants();
    std::vector<std::jthread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([this] { ioc_.run(); });
    ioc_.run();
  }

  Api& api() { return api_; }
  Metrics& metrics() { return metrics_; }
  bool stopping() const { return stopping_.load(); }

  void addStream(const std::shared_ptr<Stream>& s) {
    std::lock_guard lk(mu_);
    streams_.insert(s);
    metrics_.openStreams++;
  }
  void removeStream(const std::shared_ptr<Stream>& s) {
    std::lock_guard lk(mu_);
    if (streams_.erase(s)) metrics_.openStreams--;
  }
  void addIdle(const void* key, std::function<void()> close) {
    std::lock_guard lk(mu_);
    idle_[key] = std::move(close);
  }
  void removeIdle(const void* key) {
    std::lock_guard lk(mu_);
    idle_.erase(key);
  }

 private:
  void accept();
  void announce(const std::string& share, const std::string& snapshot) {
    auto readers = api_.store().readers(share);
    if (!readers) return;
    std::unordered_set<std::string> allowed(readers->principals.begin(), readers->principals.end());
    proto::Event ev;
    ev.share = share;
    ev.snapshot = snapshot;
    std::string payload = "data: " + proto::encode(ev) + "\n\n";
    std::lock_guard lk(mu_);
    for (const auto& s : streams_) {
      const auto& sub = s->sub();
      if (!sub.share.empty() && sub.share != share) continue;
      if (!readers->everyone && !allowed.contains(sub.device.principal)) continue;
      s->send(payload);
    }
  }
  // Closes the event streams of devices that were revoked, and the
  // one-share streams of principals that lost that share, since a stream
  // admitted before the change would otherwise go on delivering.
  void checkGrants() {
    grantTimer_.expires_after(kGrantCheck);
    grantTimer_.async_wait([this](beast::error_code ec) {
      if (ec || stopping_) return;
      closeRevokedStreams();
      checkGrants();
    });
  }
  void closeRevokedStreams() {
    std::vector<std::shared_ptr<Stream>> open;
    {
      std::lock_guard lk(mu_);
      open.assign(streams_.begin(), streams_.end());
    }
    if (open.empty()) return;
    Store& store = api_.store();
    auto gen = store.grantsGeneration();
    if (!gen || *gen == seenGrants_) return;
    seenGrants_ = *gen;
    // A failed lookup keeps the stream: the next change looks again.
    std::map<std::string, bool> enrolled;
    for (const auto& s : open) {
      const Subscription& sub = s->sub();
      auto [it, fresh] = enrolled.try_emplace(sub.device.id, true);
      if (fresh) {
        auto e = store.deviceEnrolled(sub.device.id);
        it->second = !e || *e;
      }
      bool keep = it->second;
      if (keep && !sub.share.empty()) {
        auto a = store.access(sub.share, sub.device.principal);
        keep = !a || a->role >= Role::Viewer;
      }
      if (!keep) s->close();
    }
  }
  void shutdown() {
    if (stopping_.exchange(true)) return;
    std::fputs("varnix-hub stopping\n", stderr);
    beast::error_code ec;
    acceptor_.close(ec);
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lk(mu_);
      for (const auto& s : streams_) s->close();
      for (auto& [k, f] : idle_) closers.push_back(f);
    }
    for (auto& f : closers) f();
    // Requests in flight get a bounded time to finish.
    auto t = std::make_shared<asio::steady_timer>(ioc_, std::chrono::seconds(10));
    t->async_wait([this, t](beast::error_code) { ioc_.stop(); });
    guard_ = t;
    pending_ = std::jthread([this] {
      // Ends the wait early once nothing but the guard timer is left.
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lk(mu_);
        if (streams_.empty() && active_.load() == 0) break;
      }
      asio::post(ioc_, [this] {
        if (guard_) guard_->cancel();
      });
    });
  }

 public:
  std::atomic<int> active_{0};  // connections alive

 private:
  Metrics metrics_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer grantTimer_;
  std::uint64_t seenGrants_ = 0;
  Api api_;
  std::mutex mu_;
  std::set<std::shared_ptr<Stream>> streams_;
  std::map<const void*, std::function<void()>> idle_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<asio::steady_timer> guard_;
  std::jthread pending_;
};

void Stream::start() {
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nDate: {}\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\nX-Accel-Buffering: no\r\n\r\n: connected\n\n",
      httpDate());
  server_.addStream(shared_from_this());
  enqueue(std::move(head));
  heartbeat();
  watch();
}

void Stream::finish() {
  if (done_) return;
  done_ = true;
  timer_.cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  server_.removeStream(shared_from_this());
}

// One HTTP connection: reads requests one after another (keep-alive),
// answers them through the Api, or turns into an event stream.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? "?" : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    server_.active_++;
  }
  ~Session() {
    server_.removeIdle(this);
    server_.active_--;
  }

  void start() {
    // Room for a whole blob chunk per read instead of the default 512 bytes.
    buffer_.reserve(kReadChunk);
    readHeader();
  }

 private:
  void readHeader() {
    if (server_.stopping()) return close();
    device_.reset();
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(kMaxBody);
    stream_.expires_after(kIdleTimeout);
    std::weak_ptr<Session> weak = shared_from_this();
    server_.addIdle(this, [weak, ex = stream_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock(); s && s->idle_) s->stream_.cancel();
      });
    });
    idle_ = true;
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->idle_ = false;
                              self->server_.removeIdle(self.get());
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return failRead(ec);
    start_ = Clock::now();
    auto& req = parser_->get();
    {
      Request head;
      head.method = std::string(req.method_string());
      head.target = std::string(req.target());
      head.authorization = std::string(req[http::field::authorization]);
      auto ok = server_.api().admit(head);
      if (!ok) {
        method_ = head.method;
        target_ = head.target;
        return reply(errorResponse(ok.error()), false);
      }
      device_ = std::move(*ok);
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(kWriteTimeout);
      asio::async_write(stream_, asio::buffer(*cont), [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onRequest();
    stream_.expires_after(kReadTimeout);
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->failRead(ec);
      self->readBody();
    });
  }

  void failRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return reply(errorResponse(413, fmt::format("body exceeds {} bytes", kMaxBody)), false);
    }
    if (ec == http::error::header_limit) return reply(errorResponse(431, "request header too large"), false);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
      return close();
    if (parser_ && parser_->got_some()) return reply(errorResponse(400, "malformed HTTP request"), false);
    close();
  }

  void onRequest() {
    auto msg = parser_->release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.authorization = std::string(msg[http::field::authorization]);
    req.acceptEncoding = std::string(msg[http::field::accept_encoding]);
    req.contentEncoding = std::string(msg[http::field::content_encoding]);
    req.body = std::move(msg.body());
    req.device = std::move(device_);
    device_.reset();
    keepAlive_ = msg.keep_alive();
    method_ = req.method;
    target_ = req.target;

    std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
    if (path == "/v1/events" && req.method == "GET") return openStream(req);
    Response res = server_.api().handle(req);
    reply(std::move(res), keepAlive_);
  }

  void openStream(const Request& req) {
    auto sub = server_.api().subscribe(req);
    if (!sub) return reply(errorResponse(sub.error()), keepAlive_);
    server_.metrics().request("/v1/events", 200);
    logLine(remote_, method_, target_, 200, 0, start_);
    auto s = std::make_shared<Stream>(std::move(stream_), std::move(*sub), server_, remote_);
    s->start();
  }

  template <class Msg>
  void prepare(Msg& m, const Response& r, bool keep) {
    m.set(http::field::server, "varnix-hub");
    m.set(http::field::date, httpDate());
    m.set(http::field::content_type, r.contentType);
    if (!r.contentEncoding.empty()) m.set(http::field::content_encoding, r.contentEncoding);
    if (target_.starts_with("/v1/blob/")) m.set(http::field::vary, "Accept-Encoding");
    m.keep_alive(keep);
  }

  void reply(Response r, bool keep) {
    if (server_.stopping()) keep = false;
    if (method_.empty()) method_ = "-";
    server_.metrics().request(endpointLabel(target_), r.status);
    if (r.file) {
      http::file_body::value_type body;
      beast::error_code ec;
      body.open(r.file->c_str(), beast::file_mode::scan, ec);
      if (ec) {
        r = errorResponse(500, "internal error");
      } else {
        auto res = std::make_shared<http::response<http::file_body>>();
        res->result(http::status::ok);
        res->version(11);
        res->body() = std::move(body);
        prepare(*res, r, keep);
        res->prepare_payload();
        send(res, r.status, res->body().size(), keep);
        return;
      }
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    prepare(*res, r, keep);
    res->body() = std::move(r.body);
    res->prepare_payload();
    send(res, r.status, res->body().size(), keep);
  }

  template <class Msg>
  void send(std::shared_ptr<Msg> res, int status, std::size_t bytes, bool keep) {
    logLine(remote_, method_, target_, status, bytes, start_);
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!keep) return self->drainAndClose();
      self->method_.clear();
      self->target_.clear();
      self->readHeader();
    });
  }

  // Stops sending, then reads and drops what the client still sends for a
  // short while, so that a refused upload's client gets to read the answer
  // instead of a connection reset.
  void drainAndClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    drainUntil_ = Clock::now() + std::chrono::seconds(5);
    drain();
  }
  void drain() {
    if (Clock::now() >= drainUntil_) return close();
    stream_.expires_at(drainUntil_);
    stream_.async_read_some(asio::buffer(drainBuf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Device> device_;  // admitted for the request being read
  std::string remote_;
  std::string method_, target_;
  Clock::time_point start_ = Clock::now();
  bool keepAlive_ = false;
  bool idle_ = false;
  Clock::time_point drainUntil_;
  std::array<char, 4096> drainBuf_{};
};

void Server::accept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      // Out of descriptors and the like: keep serving those we have.
      auto t = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(100));
      t->async_wait([this, t](beast::error_code) { accept(); });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Session>(std::move(socket), *this)->start();
    accept();
  });
}

}  // namespace

Result<void> serve(const ServeOptions& opts, Store& store) {
  std::signal(SIGPIPE, SIG_IGN);
  // Every open event stream holds a descriptor; allow as many as we may.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  int threads = opts.threads;
  if (threads <= 0) threads = std::max(4, static_cast<int>(std::thread::hardware_concurrency()) * 2);
  Server server(store, threads);
  if (auto r = server.listen(opts.host, opts.port); !r) return r;
  std::string line = fmt::format("varnix-hub listening on {}\n", server.boundAddress());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  server.run(threads);
  return {};
}

}  // namespace varnix::hub
