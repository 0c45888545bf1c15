#pragma once

// Loops over the system calls on file descriptors that may do part of the work at a time.

#include <cstddef>

namespace zelko {

// Writes all of `data`, again after a signal or a partial write; false (errno set) on the first
// failed write.
bool WriteAllToFd(int fd, const void* data, std::size_t size);

}  // namespace zelko
