#include "platform/may_block.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

thread_local bool on_event_loop = false;

}  // namespace

void MarkEventLoopThread() { on_event_loop = true; }

bool OnEventLoop() { return on_event_loop; }

void ExpectMayBlock([[maybe_unused]] const char* what) {
#ifndef NDEBUG
  if (!on_event_loop) return;
  std::fprintf(stderr, "fatal: %s would block an event loop thread\n", what);
  std::abort();
#endif
}

}  // namespace platform
