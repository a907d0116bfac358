// The worker threads that rasterise bands of rows for every device.
#pragma once

#include <cstddef>
#include <functional>

namespace platform::metal {

// Runs fn(0) .. fn(count - 1), spread over the pool's threads and the caller,
// and returns when all have run. Several callers may run at once.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

// Threads that take part in one parallel_for (the caller included).
unsigned pool_width();

}  // namespace platform::metal
