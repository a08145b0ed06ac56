/*
 * Gives heap memory the allocator holds after frees back to the system through glibc's
 * malloc_trim.
 */
#include "free_memory.hpp"

#include <malloc.h>

namespace tenvar::companion {

void return_freed_memory() { ::malloc_trim(0); }

}  // namespace tenvar::companion
