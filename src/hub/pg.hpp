// A thin layer over libpq for the PostgreSQL store: connections from a
// pool, parameterised statements only (values are never spliced into SQL
// text), each prepared once per connection, results as values and
// transactions that roll back unless committed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

struct pg_conn;
struct pg_result;

namespace varnix::hub::pg {

// What every pooled session runs first: the statements are prepared, and
// their plans made once, not again with every call (the planner would
// otherwise plan each call again, finding its own plan for the one call
// cheaper than a general one).
inline constexpr const char* kSessionSetup = "SET plan_cache_mode = force_generic_plan";
// The same, for writes that need not wait for the disk (see PgBlobs).
inline constexpr const char* kLazySessionSetup =
    "SET plan_cache_mode = force_generic_plan; SET synchronous_commit = off";

// Whether url names a PostgreSQL database (postgres:// or postgresql://).
bool isUrl(std::string_view url);
// The database url names, for messages: host, port, database and user,
// never a password or any other parameter.
std::string describe(std::string_view url);

// One statement parameter: text, or raw bytes (bytea) sent in binary. It
// only views the text or bytes it is given.
struct Param {
  Param(std::string_view s) : value(s) {}
  Param(const std::string& s) : value(s) {}
  Param(const char* s) : value(s) {}
  Param(std::int64_t v) : number(std::to_string(v)), isNumber(true) {}
  Param(int v) : Param(static_cast<std::int64_t>(v)) {}
  static Param bytes(std::string_view b) {
    Param p(b);
    p.binary = true;
    return p;
  }
  static Param null() {
    Param p(std::string_view{});
    p.isNull = true;
    return p;
  }
  std::string_view data() const { return isNumber ? std::string_view(number) : value; }

  std::string_view value;
  std::string number;
  bool isNumber = false;
  bool binary = false;
  bool isNull = false;
};

// The rows of a statement's result.
class Rows {
 public:
  explicit Rows(pg_result* r) : r_(r) {}
  Rows(Rows&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Rows& operator=(Rows&& o) noexcept;
  ~Rows();
  // Whether the statement succeeded.
  bool ok() const;
  // The SQLSTATE code of a failed statement ("" when none came).
  std::string_view sqlState() const;
  int size() const;
  bool null(int row, int col) const;
  std::string text(int row, int col) const;
  // A column asked for in binary (Conn::query with binary results): the
  // raw bytes of a bytea.
  std::string_view bytes(int row, int col) const;
  std::int64_t integer(int row, int col) const;
  // Rows a command changed (INSERT, UPDATE, DELETE).
  std::int64_t changed() const;

 private:
  pg_result* r_;
};

class Conn {
 public:
  // Connects to url and runs setup (statements without parameters, or
  // none) on the new session; the error never holds the password.
  static Result<std::unique_ptr<Conn>> open(const std::string& url, const char* setup = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with parameters $1, $2, ...; binary asks for
  // results in binary form (for bytea columns read with Rows::bytes). The
  // statement is prepared on its first use on this connection, so the
  // server parses and plans each text once, not with every call.
  Result<Rows> query(const char* sql, const std::vector<Param>& params = {}, bool binary = false);
  // Runs statements without parameters (schema changes).
  Result<void> script(const char* sql);
  bool ok() const;
  // Tries to connect again; false when the database is still unreachable.
  bool reset();
  // The socket, for waiting on notifications.
  int socket() const;
  // Reads what the server sent and returns the notifications received:
  // (channel, payload). An error means the connection is lost.
  Result<std::vector<std::pair<std::string, std::string>>> notifications();
  pg_conn* raw() { return c_; }

 private:
  Conn(pg_conn* c, const char* setup) : c_(c), setup_(setup) {}
  // After a failed statement: whether to send it again.
  bool retryable(bool wasIdle);
  // Runs sql as the prepared statement of its text.
  pg_result* execute(const char* sql, int count, const char* const* values, const int* lengths, const int* formats,
                     int resultFormat);
  pg_conn* c_;
  const char* setup_;
  // Statement names by their text; a new session (reset) has none.
  std::map<std::string, std::string, std::less<>> prepared_;
};

// Connections shared by the threads of a hub, opened as needed up to a
// bound; a connection that broke is connected again when next taken.
class Pool {
 public:
  // setup: what each new connection runs first (Conn::open).
  Pool(std::string url, std::size_t max, const char* setup = nullptr) : url_(std::move(url)), max_(max), setup_(setup) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(Pool& p, std::unique_ptr<Conn> c) : pool_(&p), c_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    ~Lease();
    Conn* operator->() { return c_.get(); }
    Conn& operator*() { return *c_; }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> c_;
  };
  Result<Lease> take();
  const std::string& url() const { return url_; }

 private:
  void give(std::unique_ptr<Conn> c);

  std::string url_;
  std::size_t max_;
  const char* setup_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
};

// A transaction on a connection; rolled back unless committed.
class Tx {
 public:
  explicit Tx(Conn& c) : c_(c) {}
  ~Tx();
  Result<void> begin();
  Result<void> commit();

 private:
  Conn& c_;
  bool open_ = false;
};

}  // namespace varnix::hub::pg
