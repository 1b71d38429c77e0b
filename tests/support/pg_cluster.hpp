// A throwaway PostgreSQL cluster for tests: initdb and pg_ctl in a
// temporary directory, reachable only through a Unix socket in it. As root
// (initdb refuses root) the cluster runs as the `postgres` system user, or
// as one made for it.
//
//   std::string why;
//   if (!PgCluster::installed()) GTEST_SKIP() << "...";
//   PgCluster* pg = PgCluster::shared(&why);    // one per test process
//   ASSERT_NE(pg, nullptr) << why;
//   auto url = pg->createDatabase();             // "postgresql:///vx_3?host=/tmp/...&user=varnix"
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace varnix::testsupport {

// Names the directory of a cluster that ctest started for every test
// process of the run; unset, each process starts its own.
inline constexpr const char* kSharedDirEnv = "VARNIX_TEST_PG_DIR";

class PgCluster {
 public:
  // The cluster of this process, started on first use and stopped when the
  // process exits; nullptr, with why (the server's log included), when it
  // cannot start.
  static PgCluster* shared(std::string* why);
  // Whether the PostgreSQL server programs are installed.
  static bool installed();
  ~PgCluster();

  // A fresh, empty database; its connection URL.
  Result<std::string> createDatabase();
  // Starts a cluster in dir for many test processes (which find it through
  // $VARNIX_TEST_PG_DIR), and stops it and removes dir.
  static Result<void> startIn(const std::filesystem::path& dir);
  static void stopIn(const std::filesystem::path& dir);

  // The URL of database db.
  std::string url(const std::string& db) const;
  // Ends every connection to db but the caller's: as a failover or a
  // restarted server would.
  Result<void> dropConnections(const std::string& url);

 private:
  PgCluster() = default;
  Result<void> start();
  static std::string userFor();
  Result<void> run(const std::string& program, std::vector<std::string> args) const;

  std::filesystem::path binDir_;
  std::filesystem::path root_;
  std::string user_;  // the system user the server runs as; "" for the caller
  int next_ = 0;
  bool running_ = false;
  bool owned_ = true;  // else another process started it and stops it
};

}  // namespace varnix::testsupport
