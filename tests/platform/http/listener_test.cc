// Listening addresses, their errors, and accepting when descriptors run out.
#include "platform/http/listener.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "support/raw_http.h"
#include "platform/http/test_server.h"

namespace noven_test {
namespace {

using platform::http::OpenListener;
using platform::http::SplitHostPort;

TEST(ListenerTest, SplitsHostAndPort) {
  struct Case {
    std::string address, host, port;
  };
  const std::vector<Case> cases = {
      {":9000", "", "9000"},
      {"0.0.0.0:8083", "0.0.0.0", "8083"},
      {"127.0.0.1:0", "127.0.0.1", "0"},
      {"[::1]:8083", "::1", "8083"},
      {"[::]:80", "::", "80"},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80"},
      {"localhost:http", "localhost", "http"},
      {"host:", "host", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto split = SplitHostPort(c.address);
    ASSERT_TRUE(split.has_value()) << split.error().message();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

TEST(ListenerTest, MalformedAddressesAreRefusedWithTheReason) {
  struct Case {
    std::string address, error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"", "listen tcp: address : missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1]:80:90", "listen tcp: address [::1]:80:90: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"a]b:80", "listen tcp: address a]b:80: unexpected ']' in address"},
      {"a[b:80", "listen tcp: address a[b:80: unexpected '[' in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto fd = OpenListener(c.address);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().message(), c.error);
  }
}

std::uint16_t LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

TEST(ListenerTest, ListensOnLoopbackAllInterfacesAndNames) {
  for (const std::string address : {"127.0.0.1:0", ":0", "0.0.0.0:0", "localhost:0"}) {
    SCOPED_TRACE(address);
    auto fd = OpenListener(address);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    EXPECT_NE(LocalPort(*fd), 0);
    // Reachable over IPv4 loopback.
    EXPECT_TRUE(RawConnection::Connect(LocalPort(*fd)).has_value());
    ::close(*fd);
  }
}

TEST(ListenerTest, ListensOnIpv6Loopback) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 on this machine";
  ::close(probe);
  auto fd = OpenListener("[::1]:0");
  if (!fd && fd.error().message().find("Cannot assign requested address") != std::string::npos) {
    GTEST_SKIP() << "IPv6 loopback is not configured";
  }
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_NE(LocalPort(*fd), 0);
  ::close(*fd);
}

TEST(ListenerTest, AddressInUseNamesTheCause) {
  auto first = OpenListener("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  const std::string address = "127.0.0.1:" + std::to_string(LocalPort(*first));

  auto second = OpenListener(address);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "listen tcp " + address + ": bind: Address already in use");

  platform::http::ServerOptions options;
  options.address = address;
  auto server = platform::http::Server::Listen(options);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().message(), "listen tcp " + address + ": bind: Address already in use");
  ::close(*first);
}

TEST(ListenerTest, ServeReturnsWhenTheListenerFailsForGood) {
  platform::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  auto server = platform::http::Server::Listen(options);
  ASSERT_TRUE(server.has_value());
  (*server)->Shutdown();
  platform::Error failed = (*server)->Serve();
  EXPECT_TRUE(failed.message().starts_with("accept tcp 127.0.0.1:0: accept: ")) << failed.message();
}

// Restores the open-files limit however the test ends.
class ScopedFileLimit {
 public:
  ScopedFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Lower(rlim_t soft) {
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }

 private:
  rlimit saved_{};
};

TEST(ListenerTest, RaiseOpenFilesLimitLiftsTheSoftLimitToTheHardOne) {
  ScopedFileLimit limit;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 200) GTEST_SKIP() << "hard limit too low to lower below it";
  ASSERT_TRUE(limit.Lower(100));
  platform::http::RaiseOpenFilesLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

// A first exchange starts every helper thread and descriptor the server
// needs beyond the accepted socket itself. Its connection thread must be
// finished before descriptors run out: the sanitizers' runtime checks in it
// need descriptors of their own. The server may linger until the client
// closes, so the client closes before the wait.
void WarmUp(std::uint16_t port) {
  auto warm_up = RawConnection::Connect(port);
  ASSERT_TRUE(warm_up);
  ASSERT_TRUE(warm_up->Send(BuildRequest("GET", "/", "", {{"Connection", "close"}})));
  ASSERT_TRUE(warm_up->ReadResponse(5s));
  ASSERT_TRUE(warm_up->WaitClosed(5s));
  warm_up.reset();
  std::this_thread::sleep_for(100ms);
}

// Answers every request with "served".
void Served(platform::http::ResponseWriter& w, platform::http::Request&) { w.Write("served"); }

// The lowest descriptor number free now.
int LowestFree(int any_open) {
  int fd = ::dup(any_open);
  if (fd >= 0) ::close(fd);
  return fd;
}

// Takes every free descriptor numbered below `bound`, and fewer when the
// limit stops it first; the caller closes them.
std::vector<int> HogBelow(int any_open, rlim_t bound) {
  std::vector<int> hogs;
  for (int fd; (fd = ::dup(any_open)) >= 0;) {
    if (static_cast<rlim_t>(fd) >= bound) {
      ::close(fd);
      break;
    }
    hogs.push_back(fd);
  }
  return hogs;
}

// Connects `client` (a socket made before descriptors ran short) to the
// server and sends one request that asks to close.
void ConnectAndAsk(int client, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string request = BuildRequest("GET", "/", "", {{"Connection", "close"}});
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
}

// What arrives on `client` until the server closes, waiting 5 s at most
// for each piece.
std::string ReadUntilClosed(int client) {
  const timeval bound{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  std::string reply;
  char buffer[1024];
  for (ssize_t n; (n = ::recv(client, buffer, sizeof(buffer), 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

TEST(ListenerTest, AcceptBacksOffWhenDescriptorsRunOutAndRecovers) {
  TestServer server(Served);
  ASSERT_NO_FATAL_FAILURE(WarmUp(server.port()));

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::vector<int> hogs;
  {
    ScopedFileLimit limit;
    // Fill every descriptor below a limit just above those in use.
    int next = LowestFree(client);
    ASSERT_GE(next, 0);
    const rlim_t lowered = static_cast<rlim_t>(next) + 16;
    ASSERT_TRUE(limit.Lower(lowered));
    hogs = HogBelow(client, lowered);
    ASSERT_EQ(errno, EMFILE);

    // The kernel completes the handshake; the server cannot take it yet.
    ASSERT_NO_FATAL_FAILURE(ConnectAndAsk(client, server.port()));
    std::this_thread::sleep_for(100ms);  // several failed accepts
  }
  // Descriptors come back all at once, by the limit rising again, and not
  // one by one as the hogs close: the connection taken on the first free
  // one would leave none for the sanitizers' own checks in its thread.
  const std::string reply = ReadUntilClosed(client);
  for (int fd : hogs) ::close(fd);
  ::close(client);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << "after descriptors came back: " << reply;
  EXPECT_NE(reply.find("served"), std::string::npos);
}

TEST(ListenerTest, AcceptingPausesToKeepTheDescriptorReserve) {
  constexpr std::size_t kReserve = 16;
  platform::http::ServerOptions options = ShortTimeouts(Served);
  options.fd_reserve = kReserve;
  TestServer server(std::move(options));
  ASSERT_NO_FATAL_FAILURE(WarmUp(server.port()));

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::vector<int> hogs;
  ScopedFileLimit limit;
  {
    // A limit large enough that the reserve is not capped at an eighth of
    // it, filled until only 12 descriptors are free: fewer than the reserve.
    int next = LowestFree(client);
    ASSERT_GE(next, 0);
    const rlim_t lowered = std::max<rlim_t>(static_cast<rlim_t>(next) + 12, 8 * kReserve + 32);
    ASSERT_TRUE(limit.Lower(lowered));
    hogs = HogBelow(client, lowered - 12);
  }
  ASSERT_NO_FATAL_FAILURE(ConnectAndAsk(client, server.port()));
  const timeval short_wait{0, 300'000};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof(short_wait));
  char buffer[1024];
  EXPECT_LT(::recv(client, buffer, sizeof(buffer), 0), 0)
      << "accepted a connection from the reserve";
  // The reserve is still there for the process's own files.
  std::vector<int> own_files;
  for (int i = 0; i < 10; ++i) own_files.push_back(::dup(client));
  EXPECT_TRUE(std::all_of(own_files.begin(), own_files.end(), [](int fd) { return fd >= 0; }))
      << "the reserve was used up";
  for (int fd : own_files) ::close(fd);

  // Descriptors come back, the limit staying low; the waiting connection is taken.
  for (std::size_t i = 0; i < 10 && !hogs.empty(); ++i) {
    ::close(hogs.back());
    hogs.pop_back();
  }
  const std::string reply = ReadUntilClosed(client);
  for (int fd : hogs) ::close(fd);
  ::close(client);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << "after descriptors came back: " << reply;
  EXPECT_NE(reply.find("served"), std::string::npos);
}

}  // namespace
}  // namespace noven_test
