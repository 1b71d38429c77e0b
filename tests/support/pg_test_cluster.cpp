// pg_test_cluster start|stop DIR: the PostgreSQL cluster that ctest starts
// once for every test process of a run (see PgCluster).
#include <cstdio>
#include <string>

#include "support/pg_cluster.hpp"

int main(int argc, char** argv) {
  using varnix::testsupport::PgCluster;
  std::string cmd = argc == 3 ? argv[1] : "";
  if (cmd == "stop") {
    PgCluster::stopIn(argv[2]);
    return 0;
  }
  if (cmd != "start") {
    std::fprintf(stderr, "usage: pg_test_cluster start|stop DIR\n");
    return 2;
  }
  if (!PgCluster::installed()) {
    // The tests that need it skip and say so.
    std::printf("PostgreSQL is not installed: no cluster started\n");
    return 0;
  }
  auto r = PgCluster::startIn(argv[2]);
  if (!r) {
    std::fprintf(stderr, "pg_test_cluster: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
