/*
 * Gives each test its own PostgreSQL schema, or a whole server when it has to restart one.
 * PgSchema builds a connection URL around a unique name, opens an admin pool of one connection,
 * and sends its statements through Sql, from creating the schema to dropping it. The same name
 * serves as schema, search_path and application_name, which ties server processes back to their
 * test. OwnCluster instead drives the cluster script through the shell, with a directory that also
 * acts as the socket host in its URL.
 */
#include "support/pg_test_db.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <unistd.h>

namespace noven_test {

namespace {

using platform::pg::Access;
using platform::pg::Rows;
using platform::pg::Transaction;

// Iterates as unsigned char so that a byte above 0x7F formats as two hex digits rather than a
// sign-extended int. "-csearch_path=t12_0" becomes "-csearch_path%3Dt12_0".
std::string PercentEncoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // Holds '%', two hex digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The pid separates test processes running in parallel and the counter separates names within one,
// as in t4321_0. The leading letter lets the name stand unquoted in SQL.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

std::unique_ptr<platform::pg::Pool> OpenAdmin(const std::string& url) {
  auto pool = platform::pg::Pool::Open({.conninfo = url, .size = 1});
  if (!pool) throw std::runtime_error("connecting to the test database: " + pool.error().message());
  return std::move(*pool);
}

}  // namespace

std::string TestDatabaseUrl() {
  const char* url = std::getenv(kDatabaseUrlVariable);
  return url != nullptr ? url : "";
}

std::string WithParam(const std::string& url, std::string_view key, std::string_view value) {
  const char separator = url.find('?') == std::string::npos ? '?' : '&';
  return url + separator + std::string(key) + "=" + PercentEncoded(value);
}

PgSchema::PgSchema(std::string base_url) : base_url_(std::move(base_url)), name_(UniqueName()) {
  url_ = WithParam(WithParam(base_url_, "options", "-csearch_path=" + name_), "application_name",
                   name_);
  // Leaves out application_name, so the filter in TerminateConnections cannot match the connection
  // that runs it. PostgreSQL accepts a search_path naming a schema that does not exist yet, so
  // connecting before CREATE SCHEMA works.
  admin_ = OpenAdmin(WithParam(base_url_, "options", "-csearch_path=" + name_));
  Sql("CREATE SCHEMA " + name_);
}

// The drop needs admin_ still open, so Close comes last. Sql throws on failure, and an exception
// leaving a destructor would end the test binary.
PgSchema::~PgSchema() {
  try {
    Sql("DROP SCHEMA " + name_ + " CASCADE");
  } catch (const std::exception&) {
    // A cluster that is gone takes the schema with it.
  }
  admin_->Close();
}

std::vector<std::string> PgSchema::Sql(const std::string& sql) {
  std::vector<std::string> lines;
  platform::Status done = admin_->InTransaction(Access::kWrites, [&](Transaction& tx) {
    // Starts each run of the callback from an empty list, so rows would not double if the
    // transaction were run again.
    lines.clear();
    auto rows = tx.Exec(sql.c_str());
    if (!rows) return platform::Status(std::unexpected(rows.error()));
    for (int row = 0; row < rows->size(); ++row) {
      std::string line;
      for (int column = 0; column < rows->columns(); ++column) {
        if (column > 0) line += '|';
        line += rows->IsNull(row, column) ? "NULL" : std::string(rows->Bytes(row, column));
      }
      lines.push_back(std::move(line));
    }
    return platform::Ok();
  });
  if (!done) throw std::runtime_error(sql + ": " + done.error().message());
  return lines;
}

// The query yields one row per matching process, so the row count is the number of processes
// signalled.
int PgSchema::TerminateConnections() {
  const std::vector<std::string> ended = Sql(
      "SELECT pg_terminate_backend(pid)::text FROM pg_stat_activity WHERE application_name = '" +
      name_ + "'");
  return static_cast<int>(ended.size());
}

OwnCluster::OwnCluster() {
  static std::atomic<int> counter{0};
  dir_ = "/tmp/noven-pg-own-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  started_ = Run("start");
}

OwnCluster::~OwnCluster() { Run("stop"); }

std::string OwnCluster::url() const {
  return "postgresql:///postgres?host=" + dir_ + "&user=postgres";
}

// Succeeds only when the script exits with 0. Its output goes to stderr, which keeps the test's
// stdout free of it.
bool OwnCluster::Run(const char* action) {
  const std::string command = std::string(kClusterScript) + " " + action + " " + dir_ + " >&2";
  return std::system(command.c_str()) == 0;
}

}  // namespace noven_test
