// PostgreSQL for tests. ctest starts a throwaway cluster (tests/pg/cluster)
// before the tests that need it, stops it after them, and hands them its
// URL in NOVEN_TEST_DATABASE_URL. Outside ctest the variable is unset and
// PostgreSQL tests skip, saying so.
//
// Tests share the cluster and run in parallel, so each one works in a fresh
// schema of its own, dropped when it ends.
#ifndef TESTS_SUPPORT_PG_TEST_DB_H_
#define TESTS_SUPPORT_PG_TEST_DB_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg_pool.h"

namespace noven_test {

inline constexpr char kDatabaseUrlVariable[] = "NOVEN_TEST_DATABASE_URL";
// The script that starts, restarts and stops a cluster, for tests that need
// one of their own.
inline constexpr char kClusterScript[] = NOVEN_SOURCE_DIR "/tests/pg/cluster";

// The shared cluster's URL; empty when unset.
std::string TestDatabaseUrl();

// `url` with one more query parameter; `value` is percent-encoded.
std::string WithParam(const std::string& url, std::string_view key, std::string_view value);

// A fresh schema in the database at `base_url`. Its url() selects the schema
// (search_path) and names the connections after it (application_name), so
// that a test can find its own server processes.
class PgSchema {
 public:
  explicit PgSchema(std::string base_url);
  ~PgSchema();
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }

  // Runs SQL on a connection of the test's own (not counted among the
  // connections of url()), with search_path set to the schema. Each result
  // row is its columns' raw values joined by '|' (results are binary, so
  // cast what is not text to text); NULL reads "NULL". Throws on failure.
  std::vector<std::string> Sql(const std::string& sql);

  // Ends every server process that serves url(), as a server shutdown does.
  // Returns how many there were.
  int TerminateConnections();

 private:
  std::string base_url_;
  std::string name_;
  std::string url_;
  std::unique_ptr<platform::pg::Pool> admin_;
};

// A cluster of a test's own, for tests that restart the server: restarting
// the shared one would break the tests running beside them. Stopped and
// removed however the test ends.
class OwnCluster {
 public:
  OwnCluster();
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  bool started() const { return started_; }
  // A fast restart: every connection is dropped.
  bool Restart() { return Run("restart"); }
  std::string url() const;

 private:
  bool Run(const char* action);
  std::string dir_;
  bool started_ = false;
};

}  // namespace noven_test

#endif  // TESTS_SUPPORT_PG_TEST_DB_H_
