// Beast and Asio live in this file only.
#include <utility>

#include "hub/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
#include <thread>
#include <variant>
#include <vector>

#include "common/heap.hpp"
#include "hub/api.hpp"
#include "hub/events.hpp"
#include "hub/routes.hpp"

namespace varnix::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A keep-alive connection may wait this long for its next request to
// begin; the header, a body and an answer then go by ServeOptions::stall.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Writes of event streams (small: events and heartbeats).
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kHeartbeat = std::chrono::seconds(15);
// How often open event streams are checked against revocations, which an
// administrative command in another process may make at any time.
constexpr auto kGrantCheck = std::chrono::milliseconds(500);
// Freed memory goes back to the system once a check finds no request
// served since the one before.
constexpr auto kTrimCheck = std::chrono::seconds(10);
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// Connections taken from the listen queue per accept completion.
constexpr int kAcceptBurst = 512;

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

// The request as it may appear in the log: a known endpoint's path and
// the name of a share the answer showed to exist, nothing else a client
// chose. Tokens travel in headers and bodies only, but a client could paste
// one anywhere in a request line, so unknown paths, unknown shares and
// other query values are left out.
std::string loggableTarget(std::string_view target, int status) {
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  const Route& route = *matchRoute(path, {}).route;
  std::string out;
  switch (route.log) {
    case LogClass::Unknown: out = fmt::format("(other path, {} bytes)", path.size()); break;
    case LogClass::Blob: {
      std::string_view hash = path.substr(route.path.size());
      out = validHash(hash) ? std::string(path) : fmt::format("{}(invalid hash)", route.path);
      break;
    }
    case LogClass::Endpoint:
    case LogClass::Routine: out = std::string(route.label); break;
  }
  if (q != std::string_view::npos) {
    std::string share = queryParam(target, "share");
    bool known = (status >= 200 && status <= 299) || status == 403;
    if (!share.empty() && known && validShareName(share))
      out += "?share=" + share;
    else
      out += "?(query left out)";
  }
  return out;
}

// A client connection, plain or over TLS. It is the stream Beast and Asio
// read and write through; time-outs and shutdown act on the TCP layer
// below (layer()), whichever it is.
class Conn {
 public:
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  using executor_type = beast::tcp_stream::executor_type;

  explicit Conn(tcp::socket socket) : s_(std::in_place_type<beast::tcp_stream>, std::move(socket)) {}
  Conn(tcp::socket socket, asio::ssl::context& tls) : s_(std::in_place_type<Tls>, std::move(socket), tls) {}

  executor_type get_executor() { return layer().get_executor(); }
  beast::tcp_stream& layer() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, s_);
  }
  Tls* tls() { return std::get_if<Tls>(&s_); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    std::visit([&](auto& s) { s.async_read_some(b, std::forward<Handler>(h)); }, s_);
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    std::visit([&](auto& s) { s.async_write_some(b, std::forward<Handler>(h)); }, s_);
  }

  // Stops sending and receiving for good. No TLS close_notify: every answer
  // carries its length, so a client loses nothing without one.
  void close() {
    beast::error_code ec;
    layer().socket().shutdown(tcp::socket::shutdown_both, ec);
    layer().close();
  }

 private:
  std::variant<beast::tcp_stream, Tls> s_;
};

std::string_view loggableMethod(std::string_view m) {
  for (std::string_view known : {"GET", "PUT", "POST", "HEAD", "DELETE", "OPTIONS", "PATCH", "-"})
    if (m == known) return known;
  return "(other)";
}

void logLine(const std::string& remote, std::string_view method, std::string_view target, int status,
             std::size_t bytes, Clock::time_point start, std::string_view note = {}) {
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::string line = fmt::format("{} {} {} {} {} {}B {:.1f}ms{}{}\n", logTime(), remote, loggableMethod(method),
                                 loggableTarget(target, status), status, bytes, ms, note.empty() ? "" : " ", note);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Whether a request answered with status gets a log line at level.
bool logged(LogLevel level, const Route& route, int status) {
  if (status >= 500) return true;
  bool routine = route.log == LogClass::Routine || route.log == LogClass::Blob;
  return level >= (routine ? LogLevel::Debug : LogLevel::Info);
}

// A request body decoded while it arrives (BodyDecoder): no compressed
// copy is kept, and the decoded bytes never pass the endpoint's limit.
struct DecodedBody {
  using value_type = BodyDecoder;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length && !body_.expect(*length)) ec = failed();
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (!body_.feed(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
          ec = failed();
          return n;
        }
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) {
      ec = {};
      if (!body_.finish()) ec = failed();
    }

   private:
    // The decoder keeps the error to answer with.
    static beast::error_code failed() { return beast::errc::make_error_code(beast::errc::invalid_argument); }
    value_type& body_;
  };
};

// A stored blob as an answer's body, read a piece at a time as it is sent,
// so that it is never held whole, whichever store keeps it.
struct BlobBody {
  using value_type = std::shared_ptr<BlobReader>;
  static std::uint64_t size(const value_type& v) { return v->size(); }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body)
        : body_(*body), buf_(static_cast<std::size_t>(std::min<std::uint64_t>(body->size(), kBlobPiece))) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (sent_ >= body_.size()) return boost::none;
      auto n = body_.read(sent_, buf_);
      if (!n || *n == 0) {
        ec = beast::errc::make_error_code(beast::errc::io_error);
        return boost::none;
      }
      sent_ += *n;
      return std::make_pair(asio::const_buffer(buf_.data(), *n), sent_ < body_.size());
    }

   private:
    // A store's round trip per piece is worth more bytes than a read from
    // a local file.
    static constexpr std::size_t kBlobPiece = 256 * 1024;
    BlobReader& body_;
    std::uint64_t sent_ = 0;
    std::vector<char> buf_;
  };
};

// An answer's body made piece by piece as it is sent (Response::stream);
// without a size, it goes chunked. A failure to make the next piece cuts
// the answer off, which the client sees as a broken transfer.
struct StreamBody {
  struct value_type {
    std::function<Result<bool>(std::string&)> next;
  };

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      auto more = body_.next(piece_);
      if (!more) {
        ec = beast::errc::make_error_code(beast::errc::io_error);
        return boost::none;
      }
      if (!*more) return boost::none;
      return std::make_pair(asio::const_buffer(piece_.data(), piece_.size()), true);
    }

   private:
    value_type& body_;
    std::string piece_;
  };
};

class Server;

// One open event stream's connection.
class Stream : public EventStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(Conn stream, Subscription sub, Events& events, std::string remote)
      : stream_(std::move(stream)), timer_(stream_.get_executor()), writeTimer_(stream_.get_executor()),
        sub_(std::move(sub)), events_(events), remote_(std::move(remote)) {}

  void start();
  // Queues one SSE payload; callable from any thread.
  void send(std::string payload) override {
    asio::post(stream_.get_executor(), [self = shared_from_this(), p = std::move(payload)]() mutable {
      self->enqueue(std::move(p));
    });
  }
  void close() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }
  const Subscription& sub() const override { return sub_; }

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
    // A reader that takes nothing for this long is dropped. This is a timer
    // of its own: the connection's timeout would also end the read that
    // watches for a hang-up, and with it every idle stream after a minute.
    const std::uint64_t write = ++writes_;
    writeTimer_.expires_after(kWriteTimeout);
    writeTimer_.async_wait([self = shared_from_this(), write](beast::error_code ec) {
      if (!ec && self->writing_ && self->writes_ == write) self->finish();
    });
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
    stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code, std::size_t) {
      self->finish();
    });
  }
  void finish();

  Conn stream_;
  asio::steady_timer timer_;
  asio::steady_timer writeTimer_;
  std::uint64_t writes_ = 0;  // writes started
  Subscription sub_;
  Events& events_;
  std::string remote_;
  std::deque<std::string> queue_;
  std::array<char, 512> sink_{};
  bool writing_ = false;
  bool done_ = false;
};

class Server {
 public:
  Server(Store& store, const ServeOptions& opts, int threads, asio::ssl::context* tls)
      : opts_(opts),
        tls_(tls),
        ioc_(threads),
        acceptor_(ioc_),
        signals_(ioc_, SIGINT, SIGTERM),
        grantTimer_(ioc_),
        trimTimer_(ioc_),
        api_(store, metrics_, opts.metricsToken, opts.deltas),
        events_(api_, metrics_) {}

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
    // accept() drains the queue with calls that must not wait.
    if (!ec) acceptor_.non_blocking(true, ec);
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
    trimWhenIdle(0);
    std::vector<std::jthread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([this] { ioc_.run(); });
    ioc_.run();
  }

  Api& api() { return api_; }
  Metrics& metrics() { return metrics_; }
  const ServeOptions& opts() const { return opts_; }
  bool stopping() const { return stopping_.load(); }
  Events& events() { return events_; }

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
  void startSession(tcp::socket socket);
  // Closes the event streams whose grants were revoked (Events).
  void checkGrants() {
    grantTimer_.expires_after(kGrantCheck);
    grantTimer_.async_wait([this](beast::error_code ec) {
      if (ec || stopping_) return;
      events_.closeRevoked();
      checkGrants();
    });
  }
  void trimWhenIdle(std::uint64_t seen) {
    trimTimer_.expires_after(kTrimCheck);
    trimTimer_.async_wait([this, seen](beast::error_code ec) {
      if (ec || stopping_) return;
      std::uint64_t now = served_.load();
      if (now == seen && now != trimmedAt_) {
        heap::Trim();
        trimmedAt_ = now;
      }
      trimWhenIdle(now);
    });
  }
  void shutdown() {
    if (stopping_.exchange(true)) return;
    std::fputs("varnix-hub stopping\n", stderr);
    beast::error_code ec;
    acceptor_.close(ec);
    trimTimer_.cancel();
    events_.closeAll();
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lk(mu_);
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
        if (events_.empty() && active_.load() == 0) break;
      }
      asio::post(ioc_, [this] {
        if (guard_) guard_->cancel();
      });
    });
  }

 public:
  std::atomic<int> active_{0};  // connections alive
  std::atomic<std::uint64_t> served_{0};  // requests read

 private:
  ServeOptions opts_;
  asio::ssl::context* tls_;  // null: plain HTTP
  Metrics metrics_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer grantTimer_;
  asio::steady_timer trimTimer_;
  std::uint64_t trimmedAt_ = 0;  // served_ at the last trim
  Api api_;
  std::mutex mu_;
  std::map<const void*, std::function<void()>> idle_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<asio::steady_timer> guard_;
  std::jthread pending_;
  Events events_;  // last: stops hearing of changes before the rest goes
};

void Stream::start() {
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nDate: {}\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\nX-Accel-Buffering: no\r\n\r\n: connected\n\n",
      httpDate());
  events_.add(shared_from_this());
  stream_.layer().expires_never();  // the stream lives until either side ends it
  enqueue(std::move(head));
  heartbeat();
  watch();
}

void Stream::finish() {
  if (done_) return;
  done_ = true;
  timer_.cancel();
  writeTimer_.cancel();
  stream_.close();
  events_.remove(shared_from_this());
}

// One HTTP connection: reads requests one after another (keep-alive),
// answers them through the Api, or turns into an event stream.
//
// Time limits: a new connection's first header must arrive within the
// stall time; between requests a connection may idle for kIdleTimeout,
// and once the next request begins its header must follow within the
// stall time. A body being read and an answer being written must each
// move at least one byte per second: a window of the stall time that saw
// fewer bytes ends the connection (logged with status 408 when it was the
// request's body).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Conn stream, Server& server) : stream_(std::move(stream)), server_(server) {
    beast::error_code ec;
    auto ep = stream_.layer().socket().remote_endpoint(ec);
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
    if (!stream_.tls()) return readHeader();
    // The handshake goes by the same limit as a request's header. Its first
    // bytes are read here, to tell a plain HTTP request from a TLS hello.
    stream_.layer().expires_after(stall());
    stream_.layer().async_read_some(buffer_.prepare(kReadChunk),
                                    [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                      if (ec) return self->close();
                                      self->buffer_.commit(n);
                                      self->handshake();
                                    });
  }

 private:
  std::chrono::seconds stall() const { return server_.opts().stall; }

  void handshake() {
    constexpr unsigned char kTlsHandshakeRecord = 0x16;
    if (static_cast<const unsigned char*>(buffer_.data().data())[0] != kTlsHandshakeRecord) return refusePlain();
    stream_.tls()->async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                                   [self = shared_from_this()](beast::error_code ec, std::size_t used) {
                                     self->buffer_.consume(used);
                                     // A client speaks only once the handshake is over, so nothing
                                     // read with the hello is left; what is would be ciphertext.
                                     if (!ec && self->buffer_.size() > 0) ec = asio::ssl::error::stream_truncated;
                                     if (ec) {
                                       self->logTls(ec.message());
                                       return self->close();
                                     }
                                     self->readHeader();
                                   });
  }

  // A plain HTTP request to a hub that speaks HTTPS: one plain answer that
  // says so, instead of a connection that just closes.
  void refusePlain() {
    logTls("plain HTTP request");
    static const std::string answer = [] {
      std::string body = R"({"error":"this hub speaks HTTPS only: use an https:// hub URL"})";
      return fmt::format(
          "HTTP/1.1 400 Bad Request\r\nServer: varnix-hub\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
          body.size(), body);
    }();
    asio::async_write(stream_.layer(), asio::buffer(answer),
                      [self = shared_from_this()](beast::error_code, std::size_t) { self->drainAndClose(); });
  }

  void logTls(std::string_view what) {
    if (server_.opts().log != LogLevel::Debug) return;
    std::string line = fmt::format("{} {} TLS handshake failed: {}\n", logTime(), remote_, what);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  // A new window of the stall time starts now.
  void startWindow() {
    windowStart_ = Clock::now();
    windowBytes_ = 0;
  }
  // Counts bytes moved; a window that saw one byte per second of its
  // length starts over.
  void moved(std::size_t n) {
    windowBytes_ += n;
    if (windowBytes_ >= static_cast<std::uint64_t>(stall().count())) startWindow();
  }
  void armWindow() { stream_.layer().expires_at(windowStart_ + stall()); }

  void readHeader() {
    if (server_.stopping()) return close();
    device_.reset();
    bytesIn_ = 0;
    parser_.emplace();  // first: its body may write to upload_
    upload_.reset();
    parser_->header_limit(16 * 1024);
    // The largest any endpoint takes; admit() lowers it to the request's.
    parser_->body_limit(kMaxBody);
    std::weak_ptr<Session> weak = shared_from_this();
    server_.addIdle(this, [weak, ex = stream_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock(); s && s->idle_) s->stream_.layer().cancel();
      });
    });
    idle_ = true;
    if (served_ > 0 && buffer_.size() == 0) {
      // Keep-alive: wait for the next request to begin.
      stream_.layer().expires_after(kIdleTimeout);
      stream_.async_read_some(buffer_.prepare(kReadChunk),
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->buffer_.commit(n);
                                if (ec) {
                                  self->idle_ = false;
                                  self->server_.removeIdle(self.get());
                                  return self->failRead(ec);
                                }
                                self->readHeaderNow();
                              });
      return;
    }
    readHeaderNow();
  }

  void readHeaderNow() {
    stream_.layer().expires_after(stall());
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
    served_++;
    auto& req = parser_->get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    {
      Request head;
      head.method = method_;
      head.target = target_;
      head.authorization = std::string(req[http::field::authorization]);
      head.contentEncoding = std::string(req[http::field::content_encoding]);
      auto ok = server_.api().admit(head);
      if (!ok) return reply(server_.api().refuse(ok.error()), false);
      device_ = std::move(ok->device);
      upload_ = std::move(ok->upload);
      bool gzip = head.contentEncoding == "gzip";
      BodyDecoder::Sink sink;
      if (upload_) sink = [up = upload_.get()](std::string_view d) { return up->write(d); };
      req.body().start(ok->body, gzip, std::move(sink));
      // Checked again by the decoder for a body of declared length; this
      // bounds a chunked one. A gzip body is never longer than the plain
      // one it stands for.
      parser_->body_limit(ok->body.limit);
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.layer().expires_after(stall());
      asio::async_write(stream_, asio::buffer(*cont), [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->startWindow();
        self->readBody();
      });
      return;
    }
    startWindow();
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onRequest();
    armWindow();
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->bytesIn_ = self->parser_->get().body().wireBytes();
      if (ec) return self->failRead(ec);
      self->moved(n);
      self->readBody();
    });
  }

  void failRead(beast::error_code ec) {
    bool inBody = parser_ && parser_->is_header_done();
    if (inBody) {
      if (const auto& f = parser_->get().body().failure()) return reply(server_.api().refuse(*f), false);
    }
    if (ec == http::error::body_limit) {
      std::size_t limit = inBody ? parser_->get().body().limit() : kMaxBody;
      return reply(errorResponse(413, fmt::format("body exceeds {} bytes", limit)), false);
    }
    if (ec == http::error::header_limit) return reply(errorResponse(431, "request header too large"), false);
    if (ec == beast::error::timeout && inBody) {
      // The socket is closed already: the line in the log is the answer.
      server_.metrics().request(endpointLabel(target_), 408, bytesIn_, 0);
      logLine(remote_, method_, target_, 408, 0, start_,
              fmt::format("(body stalled: under 1 byte/s for {}s)", stall().count()));
      return close();
    }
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
    req.cookie = std::string(msg[http::field::cookie]);
    req.csrf = std::string(msg["X-CSRF-Token"]);
    req.origin = std::string(msg[http::field::origin]);
    req.host = std::string(msg[http::field::host]);
    req.secure = stream_.tls() != nullptr;
    bytesIn_ = msg.body().wireBytes();
    req.body = msg.body().take();  // decoded: no Content-Encoding left
    req.device = std::move(device_);
    device_.reset();
    req.upload = std::move(upload_);
    keepAlive_ = msg.keep_alive();
    server_.served_++;

    if (auto [route, methodMatches] = matchRoute(req.target, req.method); route->stream && methodMatches)
      return openStream(req);
    Response res = server_.api().handle(req);
    reply(std::move(res), keepAlive_);
  }

  void openStream(const Request& req) {
    auto sub = server_.api().subscribe(req);
    if (!sub) return reply(server_.api().refuse(sub.error()), keepAlive_);
    if (!server_.events().live()) return reply(errorResponse(503, "events are not available on this node now"), keepAlive_);
    const Route& route = *matchRoute(target_, {}).route;
    server_.metrics().request(route.label, 200, bytesIn_, 0);
    if (logged(server_.opts().log, route, 200)) logLine(remote_, method_, target_, 200, 0, start_);
    auto s = std::make_shared<Stream>(std::move(stream_), std::move(*sub), server_.events(), remote_);
    s->start();
  }

  template <class Msg>
  void prepare(Msg& m, const Response& r, bool keep) {
    m.set(http::field::server, "varnix-hub");
    m.set(http::field::date, httpDate());
    m.set(http::field::content_type, r.contentType);
    if (!r.contentEncoding.empty()) m.set(http::field::content_encoding, r.contentEncoding);
    if (target_.starts_with("/v1/blob/")) m.set(http::field::vary, "Accept-Encoding");
    for (const auto& [name, value] : r.headers) m.set(name, value);
    m.keep_alive(keep);
  }

  void reply(Response r, bool keep) {
    answerHold_ = std::move(r.hold);
    if (server_.stopping()) keep = false;
    if (method_.empty()) method_ = "-";
    if (r.blob) {
      auto res = std::make_shared<http::response<BlobBody>>();
      res->result(http::status::ok);
      res->version(11);
      auto size = r.blob->size();
      res->body() = std::move(r.blob);
      prepare(*res, r, keep);
      res->prepare_payload();
      send(res, r.status, static_cast<std::size_t>(size), keep);
      return;
    }
    if (r.stream) {
      auto res = std::make_shared<http::response<StreamBody>>(static_cast<http::status>(r.status), 11);
      res->body().next = std::move(r.stream);
      prepare(*res, r, keep);
      res->prepare_payload();
      send(res, r.status, 0, keep);
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    prepare(*res, r, keep);
    res->body() = std::move(r.body);
    res->prepare_payload();
    send(res, r.status, res->body().size(), keep);
  }

  template <class Msg>
  void send(std::shared_ptr<Msg> res, int status, std::size_t bytes, bool keep) {
    const Route& route = *matchRoute(target_, {}).route;
    server_.metrics().request(route.label, status, bytesIn_, bytes);
    if (logged(server_.opts().log, route, status)) logLine(remote_, method_, target_, status, bytes, start_);
    using Serializer = http::serializer<false, typename Msg::body_type, typename Msg::fields_type>;
    auto sr = std::make_shared<Serializer>(*res);
    startWindow();
    writeSome(std::move(res), std::move(sr), keep);
  }

  // Writes the answer piece by piece, so that each piece restarts the
  // stall window rather than the whole answer having one deadline.
  template <class Msg, class Serializer>
  void writeSome(std::shared_ptr<Msg> res, std::shared_ptr<Serializer> sr, bool keep) {
    armWindow();
    http::async_write_some(stream_, *sr, [self = shared_from_this(), res, sr, keep](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->moved(n);
      if (!sr->is_done()) return self->writeSome(res, sr, keep);
      self->answerHold_.reset();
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
    stream_.layer().socket().shutdown(tcp::socket::shutdown_send, ec);
    drainUntil_ = Clock::now() + std::chrono::seconds(5);
    drain();
  }
  void drain() {
    if (Clock::now() >= drainUntil_) return close();
    stream_.layer().expires_at(drainUntil_);
    // Raw bytes, dropped: no need to decrypt what is thrown away.
    stream_.layer().async_read_some(asio::buffer(drainBuf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.layer().socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.layer().close();
  }

  Conn stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<DecodedBody>> parser_;
  std::optional<Device> device_;  // admitted for the request being read
  std::unique_ptr<BlobUpload> upload_;  // where a blob upload's body goes
  std::shared_ptr<const void> answerHold_;  // the answer being sent holds it
  std::string remote_;
  std::string method_, target_;
  Clock::time_point start_ = Clock::now();
  std::uint64_t bytesIn_ = 0;  // of the current request's body, as received
  std::uint64_t served_ = 0;   // requests whose header arrived
  Clock::time_point windowStart_;
  std::uint64_t windowBytes_ = 0;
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
    startSession(std::move(socket));
    // Take every connection already waiting in the queue now: under load a
    // completion comes round only once per turn of all the work queued
    // before it, and a reconnect storm must not wait for hundreds of turns.
    for (int i = 0; i < kAcceptBurst; ++i) {
      tcp::socket next(asio::make_strand(ioc_));
      acceptor_.accept(next, ec);
      if (ec) break;  // would block: the queue is empty
      startSession(std::move(next));
    }
    accept();
  });
}

void Server::startSession(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::make_shared<Session>(tls_ ? Conn(std::move(socket), *tls_) : Conn(std::move(socket)), *this)->start();
}

// A TLS server context from a certificate chain and its private key (PEM
// files), with the key checked against the certificate.
Result<asio::ssl::context> tlsContext(const std::filesystem::path& cert, const std::filesystem::path& key) {
  if (cert.empty() || key.empty()) return failf("TLS needs both a certificate and its private key");
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  beast::error_code ec;
  // TLS 1.2 and 1.3 only; OpenSSL's defaults choose the ciphers.
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                      asio::ssl::context::single_dh_use,
                  ec);
  if (!ec) ctx.use_certificate_chain_file(cert.string(), ec);
  if (ec) return failf("TLS certificate {}: {}", cert.string(), ec.message());
  ctx.use_private_key_file(key.string(), asio::ssl::context::pem, ec);
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH)
    return failf("TLS private key {} does not belong to the certificate {}", key.string(), cert.string());
  if (ec) return failf("TLS private key {}: {}", key.string(), ec.message());
  return ctx;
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
  std::optional<asio::ssl::context> tls;
  if (!opts.tlsCert.empty() || !opts.tlsKey.empty()) {
    auto ctx = tlsContext(opts.tlsCert, opts.tlsKey);
    if (!ctx) return fail(ctx.error());
    tls.emplace(std::move(*ctx));
  }
  Server server(store, opts, threads, tls ? &*tls : nullptr);
  if (auto r = server.listen(opts.host, opts.port); !r) return r;
  std::string line = fmt::format("varnix-hub listening on {}\n", server.boundAddress());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (tls) line.insert(line.size() - 1, " (TLS)");
  std::fputs(line.c_str(), stderr);
  server.run(threads);
  return {};
}

}  // namespace varnix::hub
