/*
 * Asks the C runtime to hand its unused heap back to the system.
 */
#include "free_memory.hpp"

#include <malloc.h>

namespace tenvar::companion {

void return_freed_memory() { ::_heapmin(); }

}  // namespace tenvar::companion
