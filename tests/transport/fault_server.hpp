// A tiny scripted HTTP/1.1 server on a loopback port for the failures a
// correct hub never produces: each request is handed to a script that
// writes whatever bytes it likes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnix::testsupport {

struct Request {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

class FaultServer;

// The server side of one connection.
class Conn {
 public:
  // Writes all of data; false once the peer is gone.
  bool write(std::string_view data);
  // Ends the connection after the current answer.
  void close() { closeAfter_ = true; }
  // Blocks until the peer closes the connection or the server stops.
  void holdOpen();

 private:
  friend class FaultServer;
  int fd_ = -1;
  bool closeAfter_ = false;
  FaultServer* server_ = nullptr;
};

// A complete answer with Content-Length.
std::string response(int status, std::string_view body, const std::vector<std::string>& headers = {});

class FaultServer {
 public:
  // handle(request, conn, n) gets every request; n counts from 0 across
  // connections.
  using Handler = std::function<void(const Request&, Conn&, int n)>;
  explicit FaultServer(Handler h);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::string url() const;
  int requestCount() const { return requests_.load(); }
  int connectionCount() const { return connections_.load(); }
  std::vector<Request> received();

  bool stopping() const { return stop_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<Request> received_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace varnix::testsupport
