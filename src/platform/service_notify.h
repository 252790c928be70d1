// Tells the service manager about the process's state through the
// notification socket it names in NOTIFY_SOCKET (systemd's Type=notify).
// Where no manager listens (NOTIFY_SOCKET unset) every call does nothing and
// succeeds, so the same binary runs by hand, in a container and under
// systemd. Thread-safe: each call sends one datagram and keeps no state.
#ifndef PLATFORM_SERVICE_NOTIFY_H_
#define PLATFORM_SERVICE_NOTIFY_H_

#include "platform/error.h"

namespace platform::service {

// "READY=1": the process accepts connections now.
Status NotifyReady();

// "STOPPING=1": the process has begun to stop; it may still take a while.
Status NotifyStopping();

}  // namespace platform::service

#endif  // PLATFORM_SERVICE_NOTIFY_H_
