/*
 * Runs a loopback HTTP test server in which an acceptor thread polls the listening socket and
 * starts one serving thread per accepted connection. Each serving thread parses requests one after
 * another from that socket and hands each to the handler with a Conn over the same descriptor.
 * Requests are recorded and counted under mu_ and atomics shared by all threads. The destructor
 * must set stop_ first, join the acceptor, then shut down open descriptors so blocked reads return
 * before the serving threads are joined.
 */
#include "fault_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace varnix::testsupport {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Reads one request from fd, keeping surplus bytes in buf. False at end.
bool readRequest(int fd, std::string& buf, Request& req) {
  char tmp[65536];
  size_t end;
  // Reads until the blank line ending the headers is buffered; bytes past it, such as the body or
  // a pipelined next request, stay in buf for the body step or the next call.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end);
  // Drops the head and its four terminator bytes, so buf now starts at the body.
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // A request line such as "PUT /blobs/x HTTP/1.1" splits at its first two spaces into method
  // "PUT" and target "/blobs/x".
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    // Lines without a colon are skipped; a repeated header name keeps its last value because the
    // map entry is overwritten.
    if (colon == std::string::npos) continue;
    req.headers[lower(line.substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
  }
  size_t len = 0;
  // Only Content-Length frames a body; without it the body is empty and nothing more is read, so
  // chunked bodies are not decoded.
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) len = std::stoul(it->second);
  // Part of the body may already sit in buf from the header read; recv only tops up the rest.
  while (buf.size() < len) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  req.body = buf.substr(0, len);
  buf.erase(0, len);
  return true;
}

}  // namespace

// Loops because send may take only part of data; EINTR retries, and MSG_NOSIGNAL turns a vanished
// peer into a false return instead of SIGPIPE.
bool Conn::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Marks the connection to end afterwards, then drains and discards incoming bytes, polling in 100
// ms slices so a stopping server is noticed within about that time.
void Conn::holdOpen() {
  closeAfter_ = true;
  char tmp[4096];
  while (!server_->stopping()) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return;
    }
  }
}

std::string response(int status, std::string_view body, const std::vector<std::string>& headers) {
  // The reason phrase is always "Status"; response(503, "{}") gives "HTTP/1.1 503
  // Status\r\nContent-Length: 2\r\n\r\n{}", and each extra header must be a whole "Name: value"
  // line.
  std::string out = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\n", status, body.size());
  for (const auto& h : headers) out += h + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

FaultServer::FaultServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error(std::string("fault server: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // shutdown rather than close wakes any recv blocked in serve; serve itself closes the
    // descriptor.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
}

std::string FaultServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<Request> FaultServer::received() {
  std::lock_guard lk(mu_);
  return received_;
}

void FaultServer::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for this loop to see stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_++;
    // fds_ and threads_ are shared with the destructor and with serve, which removes its
    // descriptor when it ends.
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultServer::serve(int fd) {
  std::string buf;
  for (;;) {
    Request req;
    if (!readRequest(fd, buf, req)) break;
    // Post-increment hands the handler the old value, so n counts from 0 across all connections.
    int n = requests_++;
    {
      std::lock_guard lk(mu_);
      received_.push_back(req);
    }
    Conn c;
    c.fd_ = fd;
    c.server_ = this;
    handler_(req, c, n);
    // Conn::close or holdOpen ends this keep-alive loop; otherwise the next request is read from
    // the same connection.
    if (c.closeAfter_) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lk(mu_);
  // The descriptor is closed here, under the lock, so the destructor never
  // shuts down a number that was reused.
  std::erase(fds_, fd);
  ::close(fd);
}

}  // namespace varnix::testsupport
