#include "platform/pg_pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/may_block.h"

namespace platform::pg {

namespace {

using Clock = std::chrono::steady_clock;

// Type OIDs from pg_type, fixed since PostgreSQL 7.
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr int kBinary = 1;

// How long past the server's statement time-out the client still waits: the
// server's own cancellation, with its text, should come first.
constexpr std::chrono::milliseconds kClientGrace{1000};

// libpq's messages end in a line feed and may span lines ("server closed
// the connection unexpectedly\n\tThis probably means..."); an event line
// reads better with one line.
std::string OneLine(const char* text) {
  std::string out;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    const bool space = *c == '\n' || *c == '\t' || *c == ' ';
    if (!space) {
      out += *c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string ResultError(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  // Errors that libpq makes up itself (a lost connection) carry no SQLSTATE.
  if (state == nullptr || primary == nullptr) return OneLine(PQresultErrorMessage(result));
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  return std::string(severity != nullptr ? severity : "ERROR") + ": " + primary + " (SQLSTATE " +
         state + ")";
}

// Waits until the socket is ready for `events` or the deadline passes.
// Returns the ready events, 0 on time-out, -1 with errno set on failure.
int WaitSocket(PGconn* conn, short events, Clock::time_point deadline) {
  pollfd fd{.fd = PQsocket(conn), .events = events, .revents = 0};
  if (fd.fd < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready > 0) return fd.revents != 0 ? fd.revents : events;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

void DropNotice(void*, const char*) {}

// How a statement's exchange with the server ended.
enum class Wire {
  kOk,        // the server answered (possibly with an error)
  kTimedOut,  // the client's deadline passed
  kFailed,    // the connection failed; PQerrorMessage says how
};

// Writes out what libpq has queued for the server.
Wire Flush(PGconn* conn, Clock::time_point deadline) {
  for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
    if (flushed < 0) return Wire::kFailed;
    const int ready = WaitSocket(conn, POLLIN | POLLOUT, deadline);
    if (ready == 0) return Wire::kTimedOut;
    if (ready < 0) return Wire::kFailed;
    // The server may be sending (an error, say) while we still write; libpq
    // asks that it be read meanwhile.
    if ((ready & POLLIN) != 0 && PQconsumeInput(conn) == 0) return Wire::kFailed;
  }
  return Wire::kOk;
}

// Sends the statement, the prepared one named `prepared` when given.
Wire Send(PGconn* conn, const char* sql, const std::string* prepared,
          std::initializer_list<Param> params, Clock::time_point deadline) {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  const std::vector<int> formats(params.size(), kBinary);
  for (const Param& param : params) {
    types.push_back(param.type());
    values.push_back(param.data());
    lengths.push_back(param.size());
  }
  const int count = static_cast<int>(params.size());
  const int queued = prepared != nullptr
                         ? PQsendQueryPrepared(conn, prepared->c_str(), count, values.data(),
                                               lengths.data(), formats.data(), kBinary)
                         : PQsendQueryParams(conn, sql, count, types.data(), values.data(),
                                             lengths.data(), formats.data(), kBinary);
  if (queued == 0) return Wire::kFailed;
  return Flush(conn, deadline);
}

struct Reply {
  std::unique_ptr<PGresult, void (*)(PGresult*)> kept{nullptr, PQclear};
  std::string error;  // the first error among the results, if any
};

// Reads every result of the statement sent, up to the end of its answer.
Wire Receive(PGconn* conn, Clock::time_point deadline, Reply& reply) {
  for (;;) {
    while (PQisBusy(conn) != 0) {
      const int ready = WaitSocket(conn, POLLIN, deadline);
      if (ready == 0) return Wire::kTimedOut;
      if (ready < 0 || PQconsumeInput(conn) == 0) return Wire::kFailed;
    }
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) return Wire::kOk;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      reply.kept.reset(result);
    } else {
      if (reply.error.empty()) reply.error = ResultError(result);
      PQclear(result);
    }
  }
}

std::string Millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// An idle connection that the server has dropped has the server's farewell
// and the end of the stream waiting in its socket; reading them marks it bad.
bool LooksHealthy(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
  pollfd fd{.fd = PQsocket(conn), .events = POLLIN, .revents = 0};
  if (fd.fd < 0) return false;
  if (::poll(&fd, 1, 0) > 0 && PQconsumeInput(conn) == 0) return false;
  return PQstatus(conn) == CONNECTION_OK;
}

}  // namespace

// Param

Param Param::Text(std::string_view text) { return Param(kTextOid, text); }

Param Param::Bytes(std::string_view bytes) { return Param(kByteaOid, bytes); }

Param Param::Int64(std::int64_t value) {
  Param param(kInt8Oid, {});
  auto bits = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i, bits >>= 8) param.number_[i] = static_cast<char>(bits & 0xff);
  param.number_size_ = 8;
  return param;
}

Param Param::Int32(std::int32_t value) {
  Param param(kInt4Oid, {});
  auto bits = static_cast<std::uint32_t>(value);
  for (int i = 3; i >= 0; --i, bits >>= 8) param.number_[i] = static_cast<char>(bits & 0xff);
  param.number_size_ = 4;
  return param;
}

Param Param::Null() {
  Param param(0, {});  // type 0: the server infers it
  param.null_ = true;
  return param;
}

const char* Param::data() const {
  if (null_) return nullptr;
  if (number_size_ != 0) return number_.data();
  // A null value pointer would bind SQL NULL, not an empty value.
  return value_.data() != nullptr ? value_.data() : "";
}

int Param::size() const {
  return number_size_ != 0 ? number_size_ : static_cast<int>(value_.size());
}

// Rows

void Rows::Clear::operator()(pg_result* result) const { PQclear(result); }

Rows::Rows(pg_result* result) : result_(result) {}

int Rows::size() const { return PQntuples(result_.get()); }

int Rows::columns() const { return PQnfields(result_.get()); }

bool Rows::IsNull(int row, int column) const {
  return PQgetisnull(result_.get(), row, column) != 0;
}

std::string_view Rows::Bytes(int row, int column) const {
  return std::string_view(PQgetvalue(result_.get(), row, column),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

Result<std::int64_t> Rows::Int64(int row, int column) const {
  if (PQftype(result_.get(), column) != kInt8Oid || IsNull(row, column) ||
      PQgetlength(result_.get(), row, column) != 8) {
    return Fail("column " + std::to_string(column) + " is not a non-null bigint");
  }
  std::uint64_t bits = 0;
  for (unsigned char byte : Bytes(row, column)) bits = bits << 8 | byte;
  return static_cast<std::int64_t>(bits);
}

// Transaction

Result<Rows> Transaction::Exec(const char* sql, std::initializer_list<Param> params) {
  if (broken_) return Fail("the connection is broken");
  return pool_.Exec(conn_, sql, params, broken_);
}

// Pool

struct Pool::Attempt {
  Status status;
  bool broken = false;
  bool commit_sent = false;
};

Pool::Pool(PoolOptions options) : options_(std::move(options)), redact_(options_.conninfo) {}

Status Pool::Prepare(const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    prepared_names_.emplace(sql, "prepared_" + std::to_string(prepared_names_.size()));
  }
  // Taken out of the pool for the I/O, which never runs under the lock.
  std::vector<PGconn*> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(idle_);
  }
  Status prepared = Ok();
  for (PGconn*& conn : conns) {
    if (conn == nullptr || !prepared) continue;
    prepared = PrepareAll(conn);
  }
  for (PGconn* conn : conns) GiveBack(conn);
  return prepared;
}

const std::string* Pool::PreparedName(const char* sql) const {
  if (prepared_names_.empty()) return nullptr;
  auto found = prepared_names_.find(sql);
  return found != prepared_names_.end() ? &found->second : nullptr;
}

// Prepares every listed statement; a connection opened again after a
// failure gets them anew, since prepared statements die with their session.
Status Pool::PrepareAll(PGconn* conn) const {
  for (const auto& [sql, name] : prepared_names_) {
    const Clock::time_point deadline = Clock::now() + options_.statement_timeout + kClientGrace;
    if (PQsendPrepare(conn, name.c_str(), sql.c_str(), 0, nullptr) == 0) {
      return Fail(redact_(OneLine(PQerrorMessage(conn))));
    }
    Reply reply;
    Wire wire = Flush(conn, deadline);
    if (wire == Wire::kOk) wire = Receive(conn, deadline, reply);
    if (wire == Wire::kTimedOut) return Fail("no answer from the database while preparing");
    if (wire == Wire::kFailed) return Fail(redact_(OneLine(PQerrorMessage(conn))));
    if (!reply.error.empty()) return Fail(redact_(reply.error) + " preparing: " + sql);
  }
  return Ok();
}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Pool>> Pool::Open(PoolOptions options) {
  if (options.size == 0) return Fail("a database pool needs at least one connection");
  // Before libpq reads it: its errors would echo pieces of the password.
  if (std::optional<std::string> problem = UserInfoProblem(options.conninfo)) return Fail(*problem);
  std::unique_ptr<Pool> pool(new Pool(std::move(options)));
  for (std::size_t i = 0; i < pool->options_.size; ++i) {
    Result<PGconn*> conn = pool->Connect();
    if (!conn) return std::unexpected(conn.error());  // the destructor closes the rest
    pool->idle_.push_back(*conn);
  }
  return pool;
}

Result<PGconn*> Pool::Connect() const {
  // libpq bounds each host it tries by connect_timeout (whole seconds), and
  // when one does not answer in time it moves on to the next host the
  // string names: what a client of a failed-over primary needs. Our own
  // poll loop could bound only the whole attempt, stuck on the dead host.
  const std::string seconds =
      std::to_string(std::chrono::ceil<std::chrono::seconds>(options_.connect_timeout).count());
  // The URI goes in as dbname, which libpq expands. Keywords after it
  // override the URI's; fallback_application_name only fills a gap.
  const char* keywords[] = {"dbname", "connect_timeout", "fallback_application_name", nullptr};
  const char* values[] = {options_.conninfo.c_str(), seconds.c_str(),
                          options_.application_name.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return Fail("out of memory opening a database connection");
  auto fail = [&](std::string text) {
    PQfinish(conn);
    return Fail(redact_(text));
  };
  if (PQstatus(conn) != CONNECTION_OK) return fail(OneLine(PQerrorMessage(conn)));
  PQsetNoticeProcessor(conn, DropNotice, nullptr);
  if (PQsetnonblocking(conn, 1) != 0) return fail(OneLine(PQerrorMessage(conn)));
  const std::string timeout = std::to_string(options_.statement_timeout.count());
  bool broken = false;
  Result<Rows> set = Exec(conn, "SELECT set_config('statement_timeout', $1, false)",
                          {Param::Text(timeout)}, broken);
  if (!set) return fail(set.error().message());
  if (Status prepared = PrepareAll(conn); !prepared) return fail(prepared.error().message());
  return conn;
}

Result<PGconn*> Pool::Take() {
  ExpectMayBlock("a PostgreSQL call");
  PGconn* conn = nullptr;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted only while blocked: the wait tests before it releases the lock.
    ++waiting_;
    const bool ready = returned_.wait_for(lock, options_.acquire_timeout,
                                          [this] { return closed_ || !idle_.empty(); });
    --waiting_;
    if (closed_) return Fail("the database pool is closed");
    if (!ready) {
      return Fail("timed out after " + Millis(options_.acquire_timeout) +
                  " waiting for a database connection");
    }
    conn = idle_.back();
    idle_.pop_back();
  }
  if (conn != nullptr && LooksHealthy(conn)) return conn;
  if (conn != nullptr) PQfinish(conn);
  Result<PGconn*> fresh = Connect();
  if (!fresh) {
    GiveBack(nullptr);  // the slot stays, to be opened by a later caller
    return std::unexpected(fresh.error());
  }
  return *fresh;
}

PoolUse Pool::Use() {
  std::lock_guard<std::mutex> lock(mu_);
  PoolUse use;
  if (closed_) return use;
  use.idle = static_cast<std::size_t>(
      std::count_if(idle_.begin(), idle_.end(), [](PGconn* conn) { return conn != nullptr; }));
  use.in_use = options_.size - idle_.size();
  use.waiting = waiting_;
  return use;
}

void Pool::GiveBack(PGconn* conn) {
  // A connection left inside a transaction would hold its locks while idle.
  if (conn != nullptr &&
      (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE)) {
    PQfinish(conn);
    conn = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closed_) {
      idle_.push_back(conn);
      returned_.notify_one();
      return;
    }
  }
  if (conn != nullptr) PQfinish(conn);
}

void Pool::Close() {
  std::vector<PGconn*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  returned_.notify_all();
  for (PGconn* conn : idle) {
    if (conn != nullptr) PQfinish(conn);
  }
}

Status Pool::InTransaction(Access access, const std::function<Status(Transaction&)>& work) {
  Result<PGconn*> taken = Take();
  if (!taken) return std::unexpected(taken.error());
  PGconn* conn = *taken;
  Attempt attempt = RunOnce(conn, work);
  const bool retry =
      !attempt.status && attempt.broken && (access == Access::kReadOnly || !attempt.commit_sent);
  if (retry) {
    PQfinish(conn);
    conn = nullptr;
    Result<PGconn*> fresh = Connect();
    if (fresh) {
      conn = *fresh;
      attempt = RunOnce(conn, work);
    } else {
      attempt.status = Fail(attempt.status.error().message() +
                            "; then reconnecting: " + fresh.error().message());
    }
  }
  GiveBack(conn);
  return attempt.status;
}

Result<Rows> Pool::Run(Access access, const char* sql, std::initializer_list<Param> params) {
  Result<PGconn*> taken = Take();
  if (!taken) return std::unexpected(taken.error());
  PGconn* conn = *taken;
  bool broken = false;
  bool sent = false;
  Result<Rows> rows = Exec(conn, sql, params, broken, &sent);
  // A statement that never reached the server whole never ran; one that
  // did may have committed before the connection broke.
  if (!rows && broken && (access == Access::kReadOnly || !sent)) {
    PQfinish(conn);
    conn = nullptr;
    Result<PGconn*> fresh = Connect();
    if (fresh) {
      conn = *fresh;
      broken = false;
      rows = Exec(conn, sql, params, broken);
    } else {
      rows = Fail(rows.error().message() + "; then reconnecting: " + fresh.error().message());
    }
  }
  GiveBack(conn);
  return rows;
}

Pool::Attempt Pool::RunOnce(PGconn* conn, const std::function<Status(Transaction&)>& work) {
  Transaction tx(*this, conn);
  // Read committed, whatever the server's default: each statement then sees
  // what was committed before it started, which is what a caller that takes
  // a lock and then reads relies on.
  if (Result<Rows> begun = tx.Exec("BEGIN ISOLATION LEVEL READ COMMITTED"); !begun) {
    return Attempt{std::unexpected(begun.error()), tx.broken_, false};
  }
  if (Status done = work(tx); !done) {
    if (!tx.broken_) {
      // Failing to roll back leaves the connection inside the transaction,
      // and GiveBack closes it.
      [[maybe_unused]] Result<Rows> rolled = tx.Exec("ROLLBACK");
    }
    return Attempt{done, tx.broken_, false};
  }
  Result<Rows> committed = tx.Exec("COMMIT");
  if (!committed) return Attempt{std::unexpected(committed.error()), tx.broken_, true};
  return Attempt{Ok(), false, true};
}

Result<Rows> Pool::Exec(PGconn* conn, const char* sql, std::initializer_list<Param> params,
                        bool& broken, bool* sent) const {
  const Clock::time_point deadline = Clock::now() + options_.statement_timeout + kClientGrace;
  Reply reply;
  Wire wire = Send(conn, sql, PreparedName(sql), params, deadline);
  if (sent != nullptr) *sent = wire == Wire::kOk;
  if (wire == Wire::kOk) wire = Receive(conn, deadline, reply);
  switch (wire) {
    case Wire::kTimedOut:
      // The connection is mid-statement; only closing it makes it usable.
      broken = true;
      return Fail("no answer from the database within " +
                  Millis(options_.statement_timeout + kClientGrace));
    case Wire::kFailed:
      broken = true;
      return Fail(redact_(OneLine(PQerrorMessage(conn))));
    case Wire::kOk:
      break;
  }
  // An SQL error leaves the connection usable; a lost one is reported as a
  // result too, so the connection's state decides.
  broken = PQstatus(conn) != CONNECTION_OK;
  if (!reply.error.empty()) return Fail(redact_(reply.error));
  if (reply.kept == nullptr) return Fail("the database returned no result");
  return Rows(reply.kept.release());
}

}  // namespace platform::pg
