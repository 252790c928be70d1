#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <string>

namespace platform::service {

namespace {

Status Send(const char* state) {
  // The environment is left as it is: a process the service starts (none
  // today) would otherwise lose the socket without anyone noticing.
  const int sent = ::sd_notify(0, state);
  if (sent < 0) {
    return Fail(std::string("notify ") + state + ": " + std::strerror(-sent));
  }
  return Ok();
}

}  // namespace

Status NotifyReady() { return Send("READY=1"); }

Status NotifyStopping() { return Send("STOPPING=1"); }

}  // namespace platform::service
