// The service manager's notifications: sent to the socket NOTIFY_SOCKET
// names, silently skipped without one, and a failure reported as a value.
#include "platform/service_notify.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/notify_socket.h"

namespace noven_test {
namespace {

using std::chrono::seconds;

// The two notifications differ only in the function called and the text expected, so one socket
// and one loop serve both.
TEST(ServiceNotifyTest, EachStateReachesTheManagersSocket) {
  struct Case {
    const char* name;
    platform::Status (*send)();
    const char* expected;
  };
  NotifySocket manager;
  ASSERT_TRUE(manager.ok()) << "could not bind a datagram socket";
  // The final 1 overwrites a value inherited from the environment, which would otherwise send the
  // messages elsewhere.
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1), 0);
  for (const Case& c : {Case{"ready", platform::service::NotifyReady, "READY=1"},
                        Case{"stopping", platform::service::NotifyStopping, "STOPPING=1"}}) {
    SCOPED_TRACE(c.name);
    platform::Status sent = c.send();
    EXPECT_TRUE(sent) << sent.error().message();
    // An empty result becomes "<nothing>", so a lost message fails as a readable comparison.
    EXPECT_EQ(manager.Next(seconds(10)).value_or("<nothing>"), c.expected);
  }
  EXPECT_STREQ(::getenv("NOTIFY_SOCKET"), manager.path().c_str())
      << "the variable must stay for whatever the process starts later";
  ::unsetenv("NOTIFY_SOCKET");
}

// The variable is unset first because the test runner itself may have inherited one.
TEST(ServiceNotifyTest, WithoutAManagerNothingIsSentAndNothingFails) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(platform::service::NotifyReady());
  EXPECT_TRUE(platform::service::NotifyStopping());
}

TEST(ServiceNotifyTest, AManagerThatIsGoneIsAnError) {
  // A path in a directory that does not exist stands for a manager whose socket is gone.
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "/tmp/noven-no-such-dir/notify", 1), 0);
  platform::Status sent = platform::service::NotifyReady();
  ::unsetenv("NOTIFY_SOCKET");
  // This must be an ASSERT, as the next line reads an error that a successful Status does not
  // hold.
  ASSERT_FALSE(sent) << "a lost notification must not pass silently";
  EXPECT_NE(sent.error().message().find("READY=1"), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace noven_test
