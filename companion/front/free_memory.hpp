#pragma once

// Hands memory the allocator keeps after frees back to the system: after a
// burst of connections the heap would otherwise stay at its peak.

namespace tenvar::companion {

void return_freed_memory();

}  // namespace tenvar::companion
