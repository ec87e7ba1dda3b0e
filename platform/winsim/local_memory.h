// LocalAlloc blocks for the simulated host's own calls that return buffers.
#pragma once

#include <cstddef>

namespace winsim {

// A new LocalAlloc block holding a copy of size bytes (a valid block for 0),
// or nullptr with ERROR_NOT_ENOUGH_MEMORY set.
void* localAllocCopy(const void* data, size_t size);
// Whether p is a live LocalAlloc block, and its size.
bool localBlockSize(const void* p, size_t& size);

}  // namespace winsim
