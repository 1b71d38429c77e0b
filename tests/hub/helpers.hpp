// Small helpers for driving a real hub over HTTP in these tests: enrolling
// devices with real Ed25519 keys, and authenticated calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <string>
#include <vector>

#include "hub/store.hpp"
#include "proto/proto.hpp"
#include "support/pg_cluster.hpp"
#include "support/support.hpp"

namespace varnix::hubtest {

using testsupport::HttpResponse;

struct KeyPair {
  proto::Bytes pub;   // 32 bytes
  proto::Bytes seed;  // 32 bytes
};

KeyPair newKey();
proto::Bytes sign(const KeyPair& k, const proto::Bytes& msg);

// A JoinRequest body signed correctly for token.
std::string joinBody(const std::string& token, const KeyPair& k, const std::string& name = "host");

struct Device {
  std::string id;
  std::string bearer;
  proto::Bytes pub;  // the public key it joined with
};

// The store a hub under test keeps its state in.
enum class Backend { Embedded, Postgres };

class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual Backend backend() const { return Backend::Embedded; }

  // Enrols a new device with a fresh join token (and principal, if given).
  Device enrol(const std::string& principal = "");
  // Redeems an existing token; fails the test when the hub refuses.
  Device redeem(const std::string& token);
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& bearer = "", std::vector<std::string> headers = {});
  // Stores bytes as a blob and returns its hash.
  std::string putBlob(const Device& d, const std::string& bytes);
  // A manifest blob naming the given chunk hashes (one file), stored; its hash.
  std::string putManifest(const Device& d, const std::vector<std::string>& chunks, const std::string& path = "f");
  // The hashes among `hashes` that /v1/have reports missing to d, in order.
  std::vector<std::string> missing(const Device& d, const std::vector<std::string>& hashes);
  proto::PushResponse push(const Device& d, const std::string& share, const std::string& parent,
                           const std::string& manifest, long wantStatus = 200);
  void publish(const Device& d, const std::string& share);
  // Runs an administrative command of varnix-hub on the hub's data
  // directory while the hub keeps serving; whether it succeeded.
  bool admin(std::vector<std::string> args);

  // Sends the calls that follow through node (another hub on the same
  // store); nullptr: through hub again.
  void via(const testsupport::Hub* node) { via_ = node; }

  std::unique_ptr<testsupport::Hub> hub;

 private:
  const testsupport::Hub* via_ = nullptr;
};

// A fixture whose tests run against each store:
//   class Push : public StoreFixture {};
//   TEST_P(Push, ...) { ... }
//   INSTANTIATE_TEST_SUITE_P(Stores, Push, everyStore(), storeName);
class StoreFixture : public HubFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};
inline auto everyStore() { return ::testing::Values(Backend::Embedded, Backend::Postgres); }
std::string storeName(const ::testing::TestParamInfo<Backend>& info);

// The --store arguments of a fresh database on this process's PostgreSQL
// cluster (callers skip first unless testsupport::PgCluster::installed()).
Result<std::vector<std::string>> pgStoreArgs();
inline constexpr const char* kNoPostgres = "PostgreSQL is not installed (scripts/setup installs it)";

// What a varnix-hub command did.
struct Outcome {
  int code = -1;
  std::string out, err;
};
// Runs varnix-hub with args; env entries (NAME=value) replace inherited ones.
Outcome hubCmd(std::vector<std::string> args, const std::vector<std::string>& env = {});

std::string hashOf(const std::string& bytes);
// Stores bytes in blobs as an upload does and returns their hash.
std::string upload(hub::BlobStore& blobs, const std::string& bytes);

// gzip of data; gzip of n zero bytes, built piece by piece (a "bomb": a
// thousandth of its decoded size).
std::string gzip(const std::string& data);
std::string gzipZeros(size_t n);

}  // namespace varnix::hubtest

namespace varnix::hubtest {

// Follows /v1/events on a background thread and records every data line.
class EventReader {
 public:
  EventReader(const std::string& url, const std::string& bearer);
  ~EventReader();
  // Waits until the stream's headers arrived; the status code (0 if none).
  long waitOpen(std::chrono::seconds limit = std::chrono::seconds(30));
  // Waits until at least n data lines arrived; returns all seen so far.
  std::vector<std::string> waitLines(size_t n, std::chrono::seconds limit = std::chrono::seconds(30));
  std::vector<std::string> lines();
  std::string body();
  bool ended();

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace varnix::hubtest
