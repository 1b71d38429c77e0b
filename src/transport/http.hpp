// The HTTP engine of the hub client: one exchange on a pooled connection,
// and the helpers every operation shares. Package-internal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "common/error.hpp"
#include "transport/client.hpp"

namespace varnix::transport {

struct Client::Slot {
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
  Transfer(Client& c, std::string method, std::string url);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Client& client;
  std::unique_ptr<Client::Slot> slotPtr;
  Client::Slot& slot;
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string_view> body;  // request body, if any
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
  std::string errBody;  // body of a non-2xx answer, cut at a bound
  std::optional<Error> bodyErr;
  bool stoppedAtBody = false;

  // Runs the exchange. The status is set whenever an answer arrived.
  Result<void> run();
  // The first value of a response header of the last run, without
  // surrounding blanks; empty when absent.
  std::string header(const char* name) const;
  // The answer's declared body length; -1 when unknown.
  std::int64_t contentLength() const;

 private:
  // Sets every option of the easy handle for this exchange; returns the
  // request header list, which the caller frees after the exchange.
  Result<curl_slist*> setupHandle();
  Error transportError(std::string_view what) const;

  static size_t onHeader(char* p, size_t size, size_t n, void* ud);
  static size_t onWrite(char* p, size_t size, size_t n, void* ud);
  static size_t onRead(char* p, size_t size, size_t n, void* ud);
  static int onSeek(void* ud, curl_off_t offset, int origin);

  // The request body read from its start; seek moves back for a resend.
  std::size_t bodyOff = 0;
  ReadFn reader;
  bool headerSeen = false;
  bool statusKnown = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

std::string bearerHeader(const std::string& token);
// The JSON of a HaveRequest naming hashes, written straight from the raw
// hashes.
std::string hashListBody(std::span<const chunk::Digest> hashes);
inline bool ok2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace varnix::transport
