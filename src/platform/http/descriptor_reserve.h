// Keeps descriptors in reserve for a process's own files (its database and
// journal, its logs, the files it reads) while it accepts connections.
//
// HasRoom says whether one more descriptor may be taken for a connection
// and still leave `reserve` free below the soft RLIMIT_NOFILE. The reserve
// never takes more than an eighth of that limit, so that a process with a
// small limit still serves connections.
//
// Counting open descriptors exactly means listing /proc/self/fd, which
// costs in proportion to their number; the check avoids it while it can.
// Descriptors are handed out lowest number first, so while the top
// `reserve` + 1 numbers below the limit are all free (one poll() call over
// them says so), at least that many are free. Only when one of them is in
// use are the open descriptors counted; a count that finds plenty free
// grants credit for half of the spare ones, taken one per connection before
// the next count, since other parts of the process open descriptors too.
// The poll first looks at twice as many numbers, whose being free grants
// credit the same way, so that it is made once for many connections.
#ifndef PLATFORM_HTTP_DESCRIPTOR_RESERVE_H_
#define PLATFORM_HTTP_DESCRIPTOR_RESERVE_H_

#include <cstddef>

namespace platform::http {

class DescriptorReserve {
 public:
  explicit DescriptorReserve(std::size_t reserve) : reserve_(reserve) {}

  // Not safe to call from two threads at once.
  bool HasRoom();

 private:
  std::size_t reserve_;
  std::size_t credit_ = 0;
  std::size_t credit_limit_ = 0;  // the limit the credit was granted under
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_DESCRIPTOR_RESERVE_H_
