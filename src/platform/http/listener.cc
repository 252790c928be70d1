/*
 * Turns a textual listen address into a listening TCP socket. OpenListener drives the steps in
 * order: the text is split into host and port, the port becomes a number, the host becomes a
 * socket address that then receives the port, and a socket is created, bound and set listening.
 * The first step that fails ends the work with its error. Calls share no state, and a successful
 * one leaves the caller owning the descriptor.
 */
#include "platform/http/listener.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::http {

namespace {

constexpr int kBacklog = 65535;  // the kernel caps it at somaxconn

std::unexpected<Error> AddressError(std::string_view address, std::string_view why) {
  return Fail("address " + std::string(address) + ": " + std::string(why));
}

// An address ready for bind(), or the text of why there is none.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// An empty port, as in "localhost:", gives 0, which lets bind() pick a free port. Text that parses
// whole as a number is taken as one, so 65535 passes and 65536 fails; a name such as "http" goes
// to the system's service lookup.
Result<std::uint16_t> ResolvePort(const std::string& port) {
  if (port.empty()) return 0;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return AddressError(port, "invalid port");
    return static_cast<std::uint16_t>(value);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(nullptr, port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return Fail("lookup tcp/" + port + ": unknown port");
  }
  // The port sits at the same offset in sockaddr_in and sockaddr_in6, so this read holds for
  // either family. It must come before the list is freed.
  std::uint16_t resolved = ntohs(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port);
  ::freeaddrinfo(found);
  return resolved;
}

// The family must already be set, since it selects the layout written to.
void SetPort(SocketAddress& address, std::uint16_t port) {
  if (address.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  }
}

SocketAddress Wildcard(int family) {
  SocketAddress address;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

// Host names may resolve to several addresses; an IPv4 one is preferred
// because that is what clients of a name like "localhost" usually try first.
Result<SocketAddress> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  const addrinfo* chosen = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  SocketAddress address;
  // The list owns its addresses, so the chosen one is copied out before the list is freed. If
  // nothing is copied, the length stays 0, which the check below turns into an error.
  if (chosen != nullptr && chosen->ai_addrlen <= sizeof(address.storage)) {
    std::memcpy(&address.storage, chosen->ai_addr, chosen->ai_addrlen);
    address.length = chosen->ai_addrlen;
  }
  ::freeaddrinfo(found);
  if (address.length == 0) return Fail("lookup " + host + ": no suitable address");
  return address;
}

std::unexpected<Error> SocketError(std::string_view address, const char* call, int err) {
  return Fail("listen tcp " + std::string(address) + ": " + call + ": " + std::strerror(err));
}

Result<int> BindAndListen(std::string_view text, const SocketAddress& address, bool dual_stack) {
  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketError(text, "socket", errno);
  int on = 1;
  int v6only = dual_stack ? 0 : 1;
  // Both options affect bind(), so they are set before it. SO_REUSEADDR lets a restarted server
  // bind while old connections on the port linger in TIME_WAIT. IPV6_V6ONLY is set either way
  // because the system's default for it is configurable.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      (address.family() == AF_INET6 &&
       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) != 0)) {
    // close() may overwrite errno, so the cause is saved first, here and in the two failures
    // below.
    int err = errno;
    ::close(fd);
    return SocketError(text, "setsockopt", err);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    int err = errno;
    ::close(fd);
    return SocketError(text, "bind", err);
  }
  if (::listen(fd, kBacklog) != 0) {
    int err = errno;
    ::close(fd);
    return SocketError(text, "listen", err);
  }
  return fd;
}

}  // namespace

// The last colon separates the port. In "[::1]:8083" the bracket closes at index 4 and the last
// colon is at 5, so the host is "::1" and the port "8083". Without brackets, "::1:8083" is refused
// because its host part holds a colon.
Result<HostPort> SplitHostPort(std::string_view address) {
  const std::size_t last_colon = address.rfind(':');
  std::string_view host;
  std::size_t host_from = 0;  // where '[' may no longer appear
  std::size_t port_from = 0;  // where ']' may no longer appear
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddressError(address, "missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but also a
    // later one, hence too many colons; "[::1]80" has none there, hence a missing port.
    if (close + 1 != last_colon) {
      return AddressError(address, address[close + 1] == ':' ? "too many colons in address"
                                                             : "missing port in address");
    }
    host = address.substr(1, close - 1);
    host_from = 1;
    port_from = close + 1;
  } else {
    if (last_colon == std::string_view::npos) {
      return AddressError(address, "missing port in address");
    }
    host = address.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) {
      return AddressError(address, "too many colons in address");
    }
  }
  // The offsets skip the bracket pair accepted above; for a plain host both are 0, so no bracket
  // may appear anywhere.
  if (address.find('[', host_from) != std::string_view::npos) {
    return AddressError(address, "unexpected '[' in address");
  }
  if (address.find(']', port_from) != std::string_view::npos) {
    return AddressError(address, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(address.substr(last_colon + 1))};
}

Result<int> OpenListener(std::string_view address) {
  // Prefixes errors that arise before a socket exists; BindAndListen words its own, with the
  // address in them.
  auto fail = [](const Error& e) { return Fail("listen tcp: " + e.message()); };
  Result<HostPort> parts = SplitHostPort(address);
  if (!parts) return fail(parts.error());
  Result<std::uint16_t> port = ResolvePort(parts->port);
  if (!port) return fail(port.error());

  if (parts->host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, where the
    // machine has IPv6 at all.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool has_ipv6 = probe >= 0;
    if (has_ipv6) ::close(probe);
    SocketAddress any = Wildcard(has_ipv6 ? AF_INET6 : AF_INET);
    SetPort(any, *port);
    return BindAndListen(address, any, has_ipv6);
  }

  Result<SocketAddress> resolved = ResolveHost(parts->host);
  if (!resolved) return fail(resolved.error());
  SetPort(*resolved, *port);
  // An explicit "[::]" also takes IPv4, like an empty host on a machine with IPv6; other IPv6
  // addresses stay IPv6 only.
  const bool ipv6_any = resolved->family() == AF_INET6 &&
                        IN6_IS_ADDR_UNSPECIFIED(
                            &reinterpret_cast<const sockaddr_in6*>(&resolved->storage)->sin6_addr);
  return BindAndListen(address, *resolved, ipv6_any);
}

}  // namespace platform::http
