// Listening TCP sockets from "host:port" addresses: ":9000" for every
// interface, "127.0.0.1:0" for a free port, "[::1]:8083" for IPv6, or a host
// name to resolve. The port may be a number or a service name.
#ifndef PLATFORM_HTTP_LISTENER_H_
#define PLATFORM_HTTP_LISTENER_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

struct HostPort {
  std::string host;  // without brackets; empty for every interface
  std::string port;
};

// Fails with "address <address>: <why>", for example
// "address 127.0.0.1: missing port in address".
Result<HostPort> SplitHostPort(std::string_view address);

// A bound, listening socket (blocking, close-on-exec, SO_REUSEADDR).
// Fails with texts such as "listen tcp 0.0.0.0:8083: bind: Address already in use".
Result<int> OpenListener(std::string_view address);

}  // namespace platform::http

#endif  // PLATFORM_HTTP_LISTENER_H_
