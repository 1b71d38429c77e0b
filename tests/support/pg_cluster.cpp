/*
 * Starts and stops PostgreSQL clusters for tests by running the installed initdb and pg_ctl, and
 * reaches a running cluster through libpq over its Unix socket. shared() keeps one PgCluster per
 * process: it either attaches to the directory named by kSharedDirEnv or makes a temporary
 * directory and calls start(). The destructor is the only place a server is stopped and its
 * directory removed, gated by owned_ and running_, and startIn and stopIn rely on that.
 */
#include "support/pg_cluster.hpp"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/process.hpp"

namespace varnix::testsupport {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDbUser = "varnix";

// The newest installed server's programs; empty when there is none.
fs::path findBinDir() {
  fs::path best;
  int bestVersion = -1;
  std::error_code ec;
  // Each entry is named by a major version: atoi turns the name into that number (0 when it is not
  // numeric), and the highest entry with both initdb and pg_ctl wins. A missing directory sets ec
  // and ends the loop at once, leaving the path empty.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    int v = std::atoi(e.path().filename().c_str());
    if (v > bestVersion && fs::exists(e.path() / "bin" / "initdb") && fs::exists(e.path() / "bin" / "pg_ctl")) {
      best = e.path() / "bin";
      bestVersion = v;
    }
  }
  return best;
}

// The result is freed before the check, so the error text comes from the connection; statements
// that return rows count as success too.
Result<void> exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  auto st = PQresultStatus(r);
  PQclear(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return failf("{}: {}", sql, PQerrorMessage(c));
  return {};
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool PgCluster::installed() { return !findBinDir().empty(); }

// The statics live until the process exits, so the cluster's destructor stops the server then.
// call_once makes concurrent first callers share one attempt, and a failure is never retried:
// later calls get nullptr and the same text.
PgCluster* PgCluster::shared(std::string* why) {
  static std::once_flag once;
  static std::unique_ptr<PgCluster> cluster;
  static std::string failure;
  std::call_once(once, [] {
    std::unique_ptr<PgCluster> c(new PgCluster());
    c->binDir_ = findBinDir();
    if (const char* dir = std::getenv(kSharedDirEnv); dir && *dir) {
      // The cluster of the whole test run, started and stopped by ctest.
      c->root_ = dir;
      // The server's socket file is named after its port, here the default, so its absence means
      // nothing listens in that directory.
      if (!fs::exists(c->root_ / "sock" / ".s.PGSQL.5432")) {
        failure = fmt::format("no PostgreSQL test cluster is running in {} (${})", dir, kSharedDirEnv);
        return;
      }
      c->owned_ = false;
      cluster = std::move(c);
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = fmt::format("{}/varnix-pg-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      failure = sysError("mkdtemp", tmpl, errno).message();
      return;
    }
    c->root_ = tmpl;
    if (auto r = c->start(); !r) {
      failure = r.error().message();
      return;
    }
    cluster = std::move(c);
  });
  if (!cluster && why) *why = failure;
  return cluster.get();
}

Result<void> PgCluster::startIn(const fs::path& dir) {
  if (!installed()) return failf("PostgreSQL is not installed");
  stopIn(dir);
  fs::create_directories(dir);
  PgCluster c;
  c.binDir_ = findBinDir();
  c.root_ = dir;
  if (auto r = c.start(); !r) return r;
  // Left running for the test processes; stopIn ends it.
  c.running_ = false;
  c.root_.clear();
  return {};
}

void PgCluster::stopIn(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / "data", ec)) return;
  // The work happens in c's destructor: with owned_ true it runs pg_ctl stop when postmaster.pid
  // shows a running server, then removes all of dir.
  PgCluster c;
  c.binDir_ = findBinDir();
  c.root_ = dir;
  c.running_ = fs::exists(dir / "data" / "postmaster.pid", ec);
  c.user_ = userFor();
}

Result<void> PgCluster::run(const std::string& program, std::vector<std::string> args) const {
  ProcessOptions o;
  o.program = (binDir_ / program).string();
  o.args = std::move(args);
  // As root the command becomes `runuser -u USER -- BINDIR/program args`, so the server programs
  // run unprivileged.
  if (!user_.empty()) {
    o.args.insert(o.args.begin(), {"-u", user_, "--", o.program});
    o.program = "runuser";
  }
  o.out = ProcessOutput::capture(1 << 16);
  o.err = ProcessOutput::capture(1 << 16);
  o.timeout = std::chrono::seconds(120);
  auto r = runProcess(o);
  if (!r) return fail(r.error());
  if (!r->success()) return failf("{} failed ({}): {}{}", program, r->statusText(), r->out, r->err);
  return {};
}

std::string PgCluster::userFor() {
  if (::geteuid() != 0) return "";
  // The server refuses to run as root; the package's own user will do.
  if (::getpwnam("postgres") != nullptr) return "postgres";
  return "varnix-pg";
}

Result<void> PgCluster::start() {
  user_ = userFor();
  if (!user_.empty() && ::getpwnam(user_.c_str()) == nullptr) {
    ProcessOptions o;
    o.program = "useradd";
    o.args = {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user_};
    o.timeout = std::chrono::seconds(60);
    auto r = runProcess(o);
    if (!r || !r->success()) return failf("useradd {} failed: cannot run PostgreSQL as root", user_);
  }
  // The server's user must reach its directories below ours.
  ::chmod(root_.c_str(), 0755);
  for (const char* d : {"data", "sock"}) {
    fs::create_directory(root_ / d);
    if (!user_.empty()) {
      passwd* pw = ::getpwnam(user_.c_str());
      if (pw == nullptr || ::chown((root_ / d).c_str(), pw->pw_uid, pw->pw_gid) != 0)
        return fail(sysError("chown", (root_ / d).string(), errno));
    }
  }
  ::chmod((root_ / "data").c_str(), 0700);
  ::chmod((root_ / "sock").c_str(), 0755);
  // The superuser is kDbUser and every local connection is trusted, which is why url() carries no
  // password.
  if (auto r = run("initdb", {"-D", (root_ / "data").string(), "-U", kDbUser, "--auth=trust", "-E", "UTF8",
                              "--locale=C", "--no-sync"});
      !r)
    return r;
  // Unix socket only; durability is not what these tests are about.
  std::string opts = fmt::format("-c listen_addresses='' -k {} -c fsync=off -c full_page_writes=off "
                                 "-c max_connections=300",
                                 (root_ / "sock").string());
  // The log lives in sock, the directory that both the server's user and the caller can reach; a
  // failed start puts its text into the error.
  auto log = root_ / "sock" / "server.log";
  if (auto r = run("pg_ctl", {"-D", (root_ / "data").string(), "-l", log.string(), "-o", opts, "-w", "start"}); !r)
    return failf("{}\n{}", r.error().message(), readFile(log));
  running_ = true;
  return {};
}

PgCluster::~PgCluster() {
  if (!owned_) return;
  if (running_) (void)run("pg_ctl", {"-D", (root_ / "data").string(), "-m", "immediate", "-w", "stop"});
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::string PgCluster::url(const std::string& db) const {
  return fmt::format("postgresql:///{}?host={}&user={}", db, (root_ / "sock").string(), kDbUser);
}

Result<std::string> PgCluster::createDatabase() {
  // The pid keeps names apart across processes sharing a cluster, and next_ keeps them apart
  // within one: pid 4242 makes vx_4242_0, then vx_4242_1.
  std::string name = fmt::format("vx_{}_{}", ::getpid(), next_++);
  PGconn* c = PQconnectdb(url("postgres").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string m = PQerrorMessage(c);
    PQfinish(c);
    return failf("connect to the test cluster: {}", m);
  }
  auto r = exec(c, "CREATE DATABASE " + name);
  PQfinish(c);
  if (!r) return fail(r.error());
  return url(name);
}

Result<void> PgCluster::dropConnections(const std::string& dbUrl) {
  // Connecting to the target itself makes current_database() name it, and excluding
  // pg_backend_pid() spares this connection.
  PGconn* c = PQconnectdb(dbUrl.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string m = PQerrorMessage(c);
    PQfinish(c);
    return failf("connect: {}", m);
  }
  auto r = exec(c,
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  PQfinish(c);
  return r;
}

}  // namespace varnix::testsupport
