// The event streams a hub node holds open: which device or web page
// follows which share, the fan-out of every head change to the streams
// allowed to read it, and the end of streams whose grants were revoked.
// The sockets stay with the server; a stream here is what it can be told.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hub/api.hpp"
#include "hub/metrics.hpp"

namespace varnix::hub {

// One open event stream, as the fan-out sees it.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual const Subscription& sub() const = 0;
  // Queues one payload; callable from any thread.
  virtual void send(std::string payload) = 0;
  // Ends the stream; callable from any thread.
  virtual void close() = 0;
};

class Events {
 public:
  // Hears of every head change through the store from now on, until
  // destroyed.
  Events(Api& api, Metrics& metrics);
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  void add(const std::shared_ptr<EventStream>& s);
  void remove(const std::shared_ptr<EventStream>& s);
  bool empty();
  // Whether changes are heard now; new streams are refused while not.
  bool live() const { return live_.load(); }
  // Ends the streams of devices that were revoked, and the one-share
  // streams of principals that lost that share, since a stream admitted
  // before the change would otherwise go on delivering. Cheap while no
  // grant changed.
  void closeRevoked();
  void closeAll();

 private:
  void announce(const std::string& share, const std::string& snapshot);
  void setLive(bool live);

  Api& api_;
  Metrics& metrics_;
  std::mutex mu_;
  std::set<std::shared_ptr<EventStream>> streams_;
  std::atomic<bool> live_{true};
  std::uint64_t seenGrants_ = 0;  // closeRevoked() runs on one timer only
};

}  // namespace varnix::hub
