// How a connection pool's connections are used at one moment, as a pool
// reports it for monitoring. A plain value; the counts may be stale as
// soon as they are read.
#ifndef PLATFORM_POOL_USE_H_
#define PLATFORM_POOL_USE_H_

#include <cstddef>

namespace platform {

struct PoolUse {
  std::size_t in_use = 0;   // connections on loan to a caller
  std::size_t idle = 0;     // connections open and free
  std::size_t waiting = 0;  // callers waiting for a connection
};

}  // namespace platform

#endif  // PLATFORM_POOL_USE_H_
