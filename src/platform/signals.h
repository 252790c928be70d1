// Termination signals (SIGTERM, SIGINT) handled on a thread of their own.
//
// BlockTerminationSignals() must run in main before any thread starts, so
// that every thread inherits the block and no signal lands in a thread that
// would die of it. A TerminationWatch then takes the signals from a
// signalfd: the first calls its callback (on the watch's thread; the
// callback may block it, a second signal still ends the process), the
// second ends the process at once with _exit, running no destructor.
#ifndef PLATFORM_SIGNALS_H_
#define PLATFORM_SIGNALS_H_

#include <functional>
#include <memory>

#include "platform/error.h"

namespace platform {

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it
// starts later.
Status BlockTerminationSignals();

class TerminationWatch {
 public:
  // Starts the watching thread. `on_first` gets the signal's number.
  // `second_exit_status` is the status the second signal exits with.
  static Result<std::unique_ptr<TerminationWatch>> Start(std::function<void(int)> on_first,
                                                         int second_exit_status);
  // Stops watching and joins the thread; a callback under way is waited for.
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

 private:
  struct Impl;
  explicit TerminationWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // PLATFORM_SIGNALS_H_
