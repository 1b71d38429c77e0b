// The daemon's side of the control channel: a small HTTP server on a Unix
// socket, one thread, every request answered from the daemon's handler.
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "common/names.hpp"
#include "control/control.hpp"

namespace varnix::control {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Local = asio::local::stream_protocol;

namespace {

// True when some process accepts connections on the socket at path.
bool someoneListens(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed first, so copying at most sun_path size minus one bytes always leaves a
  // terminating NUL; Serve rejects longer paths before this is called.
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  // A connect succeeds only while some process listens; a socket file left without a listener
  // makes it fail, which Serve treats as stale.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Routes on the path alone, ignoring any query; each route answers 405 for the wrong method, and
// any other path gets 404.
http::response<http::string_body> answer(const Handler& h, const http::request<http::string_body>& req) {
  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(req.keep_alive());
  // prepare_payload sets Content-Length from the body, and each call returns a copy of res.
  auto reply = [&](http::status st, std::string body = {}, const char* type = "text/plain; charset=utf-8") {
    res.result(st);
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  };
  std::string_view target(req.target().data(), req.target().size());
  // For "/pause?for=5m", path is "/pause" and query "for=5m"; with no '?', find gives npos, so
  // path is the whole target and query is empty.
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};

  if (path == "/state") {
    if (req.method() != http::verb::get) return reply(http::status::method_not_allowed, "method not allowed\n");
    return reply(http::status::ok, encodeJSON(toJSON(h.state())) + "\n", "application/json");
  }
  if (path == "/pause") {
    if (req.method() != http::verb::post) return reply(http::status::method_not_allowed, "method not allowed\n");
    std::optional<std::string> forValue;
    // The bound is <= so the text after the last '&' is also read; for "a=1&for=2m", kv is "a=1",
    // then "for=2m", then i reaches 11 and the loop ends. A repeated for= overwrites, so the last
    // one counts.
    for (size_t i = 0; i <= query.size();) {
      size_t amp = query.find('&', i);
      if (amp == std::string_view::npos) amp = query.size();
      std::string_view kv = query.substr(i, amp - i);
      if (kv.starts_with("for=")) {
        forValue = queryUnescape(kv.substr(4));
        if (!forValue) return reply(http::status::bad_request, "bad escape in for\n");
      }
      i = amp + 1;
    }
    if (forValue) {
      auto d = parseDuration(*forValue);
      // A value that parses badly answers 400 with the parser's message, and nothing is paused.
      if (!d) return reply(http::status::bad_request, d.error().message() + "\n");
      h.pauseFor(*d);
    } else {
      h.pause();
    }
    return reply(http::status::ok, "paused\n");
  }
  if (path == "/resume") {
    if (req.method() != http::verb::post) return reply(http::status::method_not_allowed, "method not allowed\n");
    h.resume();
    return reply(http::status::ok, "resumed\n");
  }
  return reply(http::status::not_found, "not found\n");
}

// Each handler captures a shared_ptr to the session, so it lives exactly as long as a read or
// write is pending; requests on one connection are handled strictly one after another.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Local::socket s, const Handler& h) : sock_(std::move(s)), h_(h) {}
  void start() { read(); }

 private:
  void read() {
    req_ = {};
    // A fresh parser is needed for every request, and a body over 64 KiB fails the read, which
    // ends the session.
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
      // Any read error, including the peer closing, drops the last reference and destroys the
      // session.
      if (ec) return;
      self->req_ = self->parser_->release();
      // The response is kept in a member because async_write needs it to stay alive until the
      // write completes.
      self->res_ = answer(self->h_, self->req_);
      http::async_write(self->sock_, self->res_, [self](boost::beast::error_code ec2, size_t) {
        if (ec2 || !self->res_.keep_alive()) {
          boost::system::error_code ignored;
          self->sock_.shutdown(Local::socket::shutdown_send, ignored);
          return;
        }
        self->read();
      });
    });
  }

  Local::socket sock_;
  const Handler& h_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

}  // namespace

struct Server::Impl {
  Handler h;
  std::string path;
  ino_t ino = 0;
  // The concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context io{1};
  std::optional<Local::acceptor> acc;
  std::thread thread;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  // Set under mu so that only the first of stop and the destructor does the shutdown.
  bool stopped = false;
  std::mutex mu;

  void accept() {
    acc->async_accept([this](boost::system::error_code ec, Local::socket s) {
      // operation_aborted arrives once the acceptor is closed; any other error skips that
      // connection and accepting continues.
      if (ec == asio::error::operation_aborted || !acc->is_open()) return;
      if (!ec) std::make_shared<Session>(std::move(s), h)->start();
      accept();
    });
  }

  void shutdown() {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      stopped = true;
    }
    // The io thread is joined before the acceptor is closed, so the acceptor is never touched from
    // two threads.
    io.stop();
    if (thread.joinable()) thread.join();
    boost::system::error_code ignored;
    if (acc) acc->close(ignored);
    // Remove the socket file only when it is still ours.
    struct stat st {};
    // The inode recorded at bind tells whether a later daemon has since replaced the file; if so,
    // it is left in place.
    if (::lstat(path.c_str(), &st) == 0 && st.st_ino == ino) ::unlink(path.c_str());
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { stop(); }
void Server::stop() {
  if (impl_) {
    // Resetting the stop_callback first waits for a callback already running, so it cannot call
    // io.stop after shutdown.
    impl_->onStop.reset();
    impl_->shutdown();
  }
}

Result<std::unique_ptr<Server>> Serve(std::stop_token stop, const std::string& dir, Handler h) {
  auto impl = std::make_unique<Server::Impl>();
  impl->h = std::move(h);
  impl->path = SockPath(dir);
  const std::string& path = impl->path;
  // sun_path must also hold the terminating NUL, so the path must be strictly shorter than it.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path))
    return failf("listen unix {}: socket path too long", path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return failf("listen unix {}: file exists and is not a socket", path);
    if (someoneListens(path)) return failf("listen unix {}: another daemon is serving on it", path);
    // Left behind by a daemon that died without cleaning up.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  }
  boost::system::error_code ec;
  impl->acc.emplace(impl->io);
  impl->acc->open(Local(), ec);
  if (!ec) impl->acc->bind(Local::endpoint(path), ec);
  if (ec) return failf("listen unix {}: {}", path, ec.message());
  // The configuration directory is private already; the socket is too.
  if (::chmod(path.c_str(), 0600) != 0) {
    // errno is saved before unlink can overwrite it.
    int e = errno;
    ::unlink(path.c_str());
    return fail(sysError("chmod", path, e));
  }
  if (::lstat(path.c_str(), &st) == 0) impl->ino = st.st_ino;
  impl->acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(path.c_str());
    return failf("listen unix {}: {}", path, ec.message());
  }
  // Accepting is armed before run starts: with no pending work, io.run would return at once.
  impl->accept();
  Server::Impl* p = impl.get();
  impl->thread = std::thread([p] { p->io.run(); });
  auto server = std::make_unique<Server>(std::move(impl));
  // If stop was already requested, the callback runs right here, stopping io, and the server is
  // still returned for a normal stop.
  p->onStop.emplace(stop, [p] { p->io.stop(); });
  return server;
}

}  // namespace varnix::control
