// The real binary under a service manager that waits for notifications
// (systemd's Type=notify): READY=1 once the port accepts, STOPPING=1 when a
// stop signal starts the drain, then exit 0.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "support/notify_socket.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::seconds;

TEST(ServiceNotifyE2eTest, ReadyOnceListeningAndStoppingOnSigterm) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok()) << "could not bind a datagram socket";
  TempDir dir;
  InstallSamplePrompts(dir.path());
  const std::uint16_t port = FreePort();
  Service service(ServiceOptions{dir.path(),
                                 {"-addr", "127.0.0.1:" + std::to_string(port)},
                                 {{"NOTIFY_SOCKET", manager.path()}}});

  ASSERT_EQ(manager.Next(seconds(30)).value_or("<nothing>"), "READY=1")
      << service.Stdout() << service.Stderr();
  // Ready means ready: the first request after it is answered, no retry.
  std::optional<HttpReply> health = HttpExchange(port, BuildRequest("GET", "/healthz"), seconds(5));
  ASSERT_TRUE(health.has_value()) << "READY=1 came before the port accepted";
  EXPECT_EQ(health->status, 200);

  service.Kill(SIGTERM);
  EXPECT_EQ(manager.Next(seconds(30)).value_or("<nothing>"), "STOPPING=1");
  EXPECT_EQ(service.WaitForExit(seconds(30)), 0) << service.Stderr();
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(200)), std::nullopt)
      << "nothing more was expected";
  EXPECT_EQ(service.Stderr().find("level=WARN msg=\"the service manager"), std::string::npos)
      << service.Stderr();
}

}  // namespace
}  // namespace noven_test
