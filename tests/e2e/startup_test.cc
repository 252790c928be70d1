// The real binary: options, start-up messages and failures, the routing
// table, the health probe and the connection time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite_pool.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Starts the service as a separate process in a temporary directory and judges it from outside:
// exit status, both output streams, the files it leaves and its HTTP answers. Starts that must
// fail go through RunToExit, which folds the finished process into an Exit. Starts that must
// succeed hold a Service while the test talks to its port, and ServingTest does that set-up for
// the routing and time-out tests. The directory object is declared before the service that runs in
// it, so the service is destroyed first.
struct Exit {
  int status;
  std::string out;
  std::string err;
};

// Blocks for up to 20 seconds and reads both streams only after that wait. If there is no exit
// status to report, -1000 takes its place; no test expects that number, so a service that keeps
// running shows up as a wrong status.
Exit RunToExit(const std::string& dir, std::vector<std::string> args, Service::Env env = {}) {
  Service service(ServiceOptions{dir, std::move(args), std::move(env)});
  std::optional<int> status = service.WaitForExit(seconds(20));
  return Exit{status.value_or(-1000), service.Stdout(), service.Stderr()};
}

TEST(OptionsTest, HelpAndBadOptionsExitWithoutCreatingData) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_mentions;
  };
  // Help ends with 0 and a bad option with 2. The last case puts a valid -addr first, to show that
  // an unknown option after it is still refused.
  const std::vector<Case> cases = {
      {{"-h"}, 0, "地址"},
      {{"-help"}, 0, "0.0.0.0:8083"},
      {{"--help"}, 0, "-addr"},
      {{"-port", "1"}, 2, "flag provided but not defined: -port"},
      {{"-addr"}, 2, "flag needs an argument: -addr"},
      {{"-addr=127.0.0.1:1", "-x"}, 2, "-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    Exit e = RunToExit(dir.path(), c.args);
    EXPECT_EQ(e.status, c.status);
    EXPECT_NE(e.err.find(c.err_mentions), std::string::npos) << e.err;
    // The word belongs to the usage text of -addr, so this asks for the usage after an error too,
    // not only for the line that names the bad option.
    EXPECT_NE(e.err.find("地址"), std::string::npos) << "usage missing: " << e.err;
    EXPECT_EQ(e.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.Child("data"))) << "options must not create data";
  }
}

TEST(OptionsTest, UsageListsEveryOption) {
  TempDir dir;
  Exit e = RunToExit(dir.path(), {"-h"});
  EXPECT_EQ(e.status, 0);
  // The whole text is compared, so a new option or a changed default has to be entered here as
  // well. NOVEN_BINARY is joined to its neighbours at compile time and must therefore be a string
  // literal.
  EXPECT_EQ(e.err, "Usage of " NOVEN_BINARY
                   ":\n"
                   "  -addr string\n"
                   "    \t地址 (default \"0.0.0.0:8083\")\n"
                   "  -version\n"
                   "    \t打印版本号并退出\n");
}

TEST(StartupTest, AddressFormsAreAnnouncedAndServed) {
  struct Case {
    std::vector<std::string> args;
    std::string announced;
  };
  // All the cases share this one port, so the service of one case must be gone before the next
  // starts; it lives inside the loop body and ends with each pass.
  const std::uint16_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Options end at the first plain argument or at "--", so the -x behind either is not refused as
  // unknown, unlike in OptionsTest. The last case has no host: the message repeats ":port" as
  // typed, and the port must still answer the probe.
  for (const Case& c :
       std::vector<Case>{{{"-addr", addr}, addr},
                         {{"-addr=" + addr}, addr},
                         {{"--addr", addr, "ignored", "-x"}, addr},
                         {{"-addr", addr, "--", "-x"}, addr},
                         {{"-addr", ":" + std::to_string(port)}, ":" + std::to_string(port)}}) {
    SCOPED_TRACE(c.announced);
    TempDir dir;
    Service service(ServiceOptions{dir.path(), c.args, {}});
    ASSERT_TRUE(service.WaitForStdout("The noven server on " + c.announced, seconds(10)))
        << service.Stdout() << service.Stderr();
    // The port may need a moment to open after the message.
    std::optional<HttpReply> reply;
    // Failed attempts are 20 ms apart, so 100 quick refusals give the port about 2 seconds to
    // open. An attempt that connects but gets no answer can use up its own 2 seconds on top.
    for (int i = 0; i < 100 && !reply; ++i) {
      reply = HttpExchange(port, BuildRequest("GET", "/healthz"), seconds(2));
      if (!reply) std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(service.Stdout(), "The noven server on " + c.announced)
        << "no line feed, nothing else";
  }
}

// Waits for the announcement and checks that the address it names serves.
void ExpectServingOn(const Service& service, std::uint16_t port, const std::string& announced) {
  // A failed ASSERT leaves only this helper, not the test that called it: the caller goes on to
  // its own checks.
  ASSERT_TRUE(service.WaitForStdout("The noven server on " + announced, seconds(10)))
      << service.Stdout() << service.Stderr();
  std::optional<HttpReply> reply;
  for (int i = 0; i < 100 && !reply; ++i) {
    reply = HttpExchange(port, BuildRequest("GET", "/healthz"), seconds(2));
    if (!reply) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(reply.has_value()) << "nothing serves on " << announced;
  EXPECT_EQ(reply->status, 200);
}

// -addr wins over NOVEN_ADDR, which wins over -addr's default; arguments
// after the options are still ignored, but no longer silently.
TEST(StartupTest, ListensOnNovenAddrUnlessAddrIsGivenAndWarnsOfIgnoredArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string env_addr;  // NOVEN_ADDR
    std::string ignored;   // what the WARN line names; empty: no such line
  };
  const std::uint16_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // In the case that uses it, NOVEN_ADDR names this address while the probe goes to the other
  // port, so an answer there proves that -addr won.
  const std::string unusable = "127.0.0.1:1";
  const std::vector<Case> cases = {
      {"NOVEN_ADDR alone", {}, addr, ""},
      {"-addr over NOVEN_ADDR", {"-addr", addr}, unusable, ""},
      {"a forgotten -addr", {"127.0.0.1:9000"}, addr, "127.0.0.1:9000"},
      {"several after the options", {"-addr", addr, "serve", "-x"}, "", "\"serve -x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Service service(ServiceOptions{dir.path(), c.args, {{"NOVEN_ADDR", c.env_addr}}});
    ExpectServingOn(service, port, addr);
    const std::string err = service.Stderr();
    // The closing line feed makes the ignored arguments the last field of the line. A single
    // argument stands bare, while "serve" and "-x" are joined by a space and therefore quoted.
    const std::string warning =
        "level=WARN msg=\"arguments after the options are ignored; options come first, and an "
        "address is given as -addr host:port\" ignored=" +
        c.ignored + "\n";
    EXPECT_EQ(err.find(warning) != std::string::npos, !c.ignored.empty()) << err;
  }
}

// A setting that can never work stops the service before it listens, with
// a line that names the setting and says why.
TEST(StartupTest, SettingsThatCannotWorkEndStartupWithTheReason) {
  struct Case {
    std::string name, value;
    std::string says;  // the start of the line
    bool on_stdout;    // the store's problems go where they always went
  };
  // The list of origins is judged entry by entry: a good first origin does not save a second one
  // whose port, 99999, is above 65535. In the database URL the password holds a bare @, / and #,
  // which leaves no single way to split the URI.
  const std::vector<Case> cases = {
      {"NOVEN_API_TOKEN", " ", "noven: NOVEN_API_TOKEN is only white space", false},
      {"NOVEN_API_TOKEN", " s3cret ", "noven: NOVEN_API_TOKEN starts or ends with white space",
       false},
      {"NOVEN_ALLOWED_ORIGINS", "https://school.example,https://x:99999",
       "noven: NOVEN_ALLOWED_ORIGINS: not a web origin (scheme://host[:port]): "
       "\"https://x:99999\": the port must be a number from 1 to 65535",
       false},
      {"NOVEN_ALLOWED_ORIGINS", "https://user@school.example",
       "noven: NOVEN_ALLOWED_ORIGINS: not a web origin", false},
      {"NOVEN_MAX_MODEL_CALLS", "many",
       "noven: NOVEN_MAX_MODEL_CALLS must be a whole number from 0 to 100000", false},
      {"NOVEN_DATABASE_URL", "postgres://u:p@ss/w#rd@127.0.0.1:1/db",
       "The NOVEN_DATABASE_URL is refused: the URI cannot be read as written", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    TempDir dir;
    Exit e = RunToExit(dir.path(), {"-addr", "127.0.0.1:" + std::to_string(FreePort())},
                       {{c.name, c.value}});
    EXPECT_EQ(e.status, 1);
    // The reason must be the very first output on its stream, so a warning printed ahead of it
    // would fail the case.
    EXPECT_TRUE((c.on_stdout ? e.out : e.err).starts_with(c.says)) << e.out << e.err;
    EXPECT_EQ(e.out.find("The noven server on"), std::string::npos) << "nothing may listen";
    // The tail of the password is searched for, not the whole. Split at its first @, the URI would
    // give "p" as the password, and a message that masked only that would still show "ss/w#rd".
    EXPECT_EQ((e.out + e.err).find("ss/w#rd"), std::string::npos) << "the password was shown";
  }
}

TEST(StartupTest, UnknownNovenNamesAreWarnedOfWithTheNearestKnownName) {
  TempDir dir;
  // The first two names each lack one letter of a known one. The third has the prefix kept for
  // tests, and the last lacks the underscore after NOVEN, so neither of them may be reported.
  auto service = Service::StartServing(dir.path(), "http://127.0.0.1:1/", std::nullopt,
                                       {{"NOVEN_DATABSE_URL", "postgres://db/noven"},
                                        {"NOVEN_MAX_MODEL_CALL", "2"},
                                        {"NOVEN_TEST_ANYTHING", "1"},
                                        {"NOVENA", "1"}});
  const std::string err = service->Stderr();
  for (const auto& [typed, meant] : std::vector<std::pair<std::string, std::string>>{
           {"NOVEN_DATABSE_URL", "NOVEN_DATABASE_URL"},
           {"NOVEN_MAX_MODEL_CALL", "NOVEN_MAX_MODEL_CALLS"}}) {
    // The line feed after the typed name matters: NOVEN_MAX_MODEL_CALL is a prefix of the name it
    // is meant to be, and without the line feed either would match.
    const std::string line =
        "level=WARN msg=\"an unknown NOVEN_ variable is ignored; did you mean " + meant +
        "?\" name=" + typed + "\n";
    EXPECT_NE(err.find(line), std::string::npos) << "wanted: " << line << "in: " << err;
  }
  EXPECT_EQ(err.find("NOVEN_TEST_ANYTHING"), std::string::npos) << "the tests' own names: " << err;
  EXPECT_EQ(err.find("NOVENA"), std::string::npos) << "not a NOVEN_ name: " << err;
}

// Gives the permission bits without the file type, so a directory's 040755 becomes 0755. A path
// that cannot be read gives 0, which none of the callers expects.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The mask is inherited by the service. With 022 a directory made with the usual 0777 would end up
// as 0755, so finding 0700 shows that the service asks for the tighter mode itself.
TEST(StartupTest, CreatesAPrivateDataDirectoryAndDatabaseThenReusesThem) {
  TempDir dir;
  ::umask(022);
  {
    auto service = Service::StartServing(dir.path(), "http://127.0.0.1:1/");
    EXPECT_EQ(ModeOf(dir.Child("data")), 0700u) << "others could read the conversations";
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.Child("data/noven.db")));
  }
  // The first service ended with its block, so this one meets a directory and a database left by
  // an earlier run and nobody else using them.
  auto again = Service::StartServing(dir.path(), "http://127.0.0.1:1/");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.Child("data/noven.db")));
  EXPECT_EQ(again->Stderr().find("data directory"), std::string::npos)
      << "its own private directory is no cause for a warning:\n"
      << again->Stderr();
}

TEST(StartupTest, ExistingDataDirectoryOpenToOthersIsKeptAndWarnedAbout) {
  struct Case {
    mode_t mode;
    bool warns;
  };
  // A single bit for group or others is enough for the warning: 0711 lets others pass through
  // without listing, and it still counts as open.
  for (const Case& c : std::vector<Case>{{0755, true}, {0750, true}, {0711, true}, {0700, false}}) {
    SCOPED_TRACE(testing::Message() << "data/ mode 0" << std::oct << c.mode);
    TempDir dir;
    std::filesystem::create_directory(dir.Child("data"));
    // The mode is set in a second step because the one given at creation is cut down by the
    // process's mask.
    ASSERT_EQ(::chmod(dir.Child("data").c_str(), c.mode), 0);
    auto service = Service::StartServing(dir.path(), "http://127.0.0.1:1/");
    const std::string err = service->Stderr();
    const bool warned =
        err.find("level=WARN msg=\"the data directory is open to other users") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << err;
    if (c.warns) {
      char mode[32];
      // Four octal digits with a leading zero, so 0750 must appear as "mode=0750".
      std::snprintf(mode, sizeof mode, "mode=%04o", static_cast<unsigned>(c.mode));
      EXPECT_NE(err.find(mode), std::string::npos) << "the line must say the mode: " << err;
    }
    EXPECT_EQ(ModeOf(dir.Child("data")), c.mode) << "the operator's directory was changed";
  }
}

TEST(StartupTest, ForeignHistoryTableOpensAndTheMissingIndexIsLogged) {
  TempDir dir;
  std::filesystem::create_directory(dir.Child("data"));
  {
    // The table is made before the service first runs and has none of the service's own columns.
    // The block closes the connection and the pool before the service opens the same file.
    auto store = platform::sqlite::Pool::Create(dir.Child("data/noven.db"));
    ASSERT_TRUE(store.has_value());
    auto conn = (*store)->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("CREATE TABLE history (line TEXT)"));
  }
  auto service = Service::StartServing(dir.path(), "http://127.0.0.1:1/");
  // StartServing has returned by now, so an unsuitable table must not stop the service; the
  // problem is looked for in the event log, not on stderr.
  EXPECT_NE(noven_test::ReadFile(dir.Child("data/noven.log")).find("msg=history_index_missing"),
            std::string::npos)
      << "the missing index was not logged";
}

TEST(StartupTest, DataThatIsAFileEndsStartupWithStatusOne) {
  TempDir dir;
  WriteFile(dir.Child("data"), "not a directory");
  Exit e = RunToExit(dir.path(), {"-addr", "127.0.0.1:" + std::to_string(FreePort())});
  EXPECT_EQ(e.status, 1);
  EXPECT_TRUE(e.out.starts_with("The dir didn't make,detail: ")) << e.out;
  EXPECT_EQ(e.out.find('\n'), std::string::npos);
  EXPECT_EQ(e.out.find("The noven server on"), std::string::npos) << "nothing may listen";
}

TEST(StartupTest, UnopenableDatabaseEndsStartupWithStatusOne) {
  TempDir dir;
  // The parent data/ is created along with it, so making the directory succeeds and the start
  // fails one step later, at the database.
  std::filesystem::create_directories(dir.Child("data/noven.db"));  // a directory, not a file
  Exit e = RunToExit(dir.path(), {"-addr", "127.0.0.1:" + std::to_string(FreePort())});
  EXPECT_EQ(e.status, 1);
  EXPECT_TRUE(e.out.starts_with("The database didn't build,detail: ")) << e.out;
  EXPECT_EQ(e.out.find("The noven server on"), std::string::npos);
}

TEST(StartupTest, AddressInUsePrintsBothMessagesOnOneLine) {
  TempDir dir;
  // The address has port 0, so the kernel picks a free one, and getsockname then writes it back
  // into addr. The socket has to stay open until the service has exited, or the port would be free
  // again.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  Exit e = RunToExit(dir.path(), {"-addr", taken});
  ::close(holder);
  EXPECT_EQ(e.status, 1);
  const std::string prefix =
      "The noven server on " + taken + "The server didn't listen on " + taken + ",detail: ";
  EXPECT_TRUE(e.out.starts_with(prefix)) << e.out;
  EXPECT_GT(e.out.size(), prefix.size()) << "the cause is missing";
  EXPECT_EQ(e.out.find('\n'), std::string::npos);
}

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override { service_ = Service::StartServing(dir_.path(), "http://127.0.0.1:1/"); }
  // Opens a new connection for each call, so one exchange cannot disturb the next. The head flag
  // tells the reader that no body follows, whatever length the headers give.
  std::optional<HttpReply> Exchange(const std::string& raw, bool head = false) {
    auto conn = RawConnection::Connect(service_->port());
    if (!conn || !conn->Send(raw)) return std::nullopt;
    return conn->ReadResponse(seconds(10), head);
  }
  TempDir dir_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServingTest, RoutesByExactPath) {
  struct Case {
    std::string method, target;
    int status;
    std::string content_type, body, location;
  };
  const std::string not_allowed = R"({"error":"The method not allowed"})";
  // A query does not affect the match, but a trailing slash does, and methods are compared by
  // case, so "get" is refused. Paths with doubled slashes or dot segments are redirected to their
  // clean form with the query kept.
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "application/json", R"({"status":"ok"})", ""},
      {"GET", "/healthz?verbose=1", 200, "application/json", R"({"status":"ok"})", ""},
      {"POST", "/healthz", 405, "application/json", not_allowed, ""},
      {"PUT", "/healthz", 405, "application/json", not_allowed, ""},
      {"HEAD", "/healthz", 405, "application/json", "", ""},
      {"get", "/healthz", 405, "application/json", not_allowed, ""},
      {"GET", "/api/v1/pendrava/ask", 405, "application/json", not_allowed, ""},
      {"GET", "/healthz/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/nope", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "//healthz?a=1", 301, "", "", "/healthz?a=1"},
      {"GET", "/x/../healthz", 301, "", "", "/healthz"},
      {"GET", "/./healthz", 301, "", "", "/healthz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    bool head = c.method == "HEAD";
    auto reply = Exchange(BuildRequest(c.method, c.target), head);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    if (!c.content_type.empty()) {
      EXPECT_EQ(reply->Header("Content-Type"), c.content_type);
    }
    // The body of a redirect is left open. For HEAD the empty body is compared, which shows that
    // nothing was sent after the headers.
    if (c.status != 301) {
      EXPECT_EQ(reply->body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(reply->Header("Location"), c.location);
    }
  }
}

TEST_F(ServingTest, StalledRequestIsDroppedAfterTheReadTimeout) {
  auto conn = RawConnection::Connect(service_->port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));  // headers never finish
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn->WaitClosed(seconds(20)));
  auto waited = std::chrono::steady_clock::now() - start;
  // The server may start counting before this clock does, so the bound is kept a little low.
  // Together with the wait above, the connection must close between 9 and 20 seconds.
  EXPECT_GE(waited, seconds(9)) << "dropped before the read time-out";

  // Other clients were served meanwhile and still are.
  auto reply = Exchange(BuildRequest("GET", "/healthz"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServingTest, IdleKeptAliveConnectionIsClosedAfterTheIdleTimeout) {
  auto conn = RawConnection::Connect(service_->port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send(BuildRequest("GET", "/healthz")));
  auto reply = conn->ReadResponse(seconds(10));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200);
  auto start = std::chrono::steady_clock::now();
  // These 30 seconds are already longer than a stalled request is allowed in the test above, so a
  // connection between requests must be under a different limit. The next wait adds 45, which puts
  // the accepted closing time between 55 and 75 seconds.
  EXPECT_FALSE(conn->WaitClosed(seconds(30))) << "closed long before the idle time-out";
  EXPECT_TRUE(conn->WaitClosed(seconds(45)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(55));
}

}  // namespace
}  // namespace noven_test
