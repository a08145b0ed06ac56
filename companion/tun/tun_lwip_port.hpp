#pragma once

// What this program puts in place of lwIP's own functions, and the check at
// start that the library calls them.
//
// The client defines lwip_standard_chksum, lwip_chksum_copy, the heap
// (mem_malloc, mem_calloc, mem_free, mem_trim) and the critical sections
// (sys_arch_protect, sys_arch_unprotect) itself, so that Debian's shared
// library, which calls them through its procedure table, calls ours. A
// library that binds its own calls (linked with -Bsymbolic-functions, static,
// with link-time optimisation, a later release) would keep calling its own:
// then the device must not rely on any of ours, and sums every segment and
// uses the library's heap instead.

#include <cstdint>

namespace tenvar::companion {

// What the replaced checksum functions take from the running stack (lwIP's
// functions carry no argument that could lead to it).
struct StackSums {
  // A segment the kernel vouches for, about to enter the stack: the stack's
  // check of its checksum (its first sum over `size` bytes) is answered with
  // `sum` without adding up the bytes again. (That first sum is the one of
  // tcp_input's check; the device's upload tests lose their data if it is
  // not.)
  bool armed = false;
  int size = 0;
  std::uint16_t sum = 0;
  // The device completes every TCP checksum: lwIP's sum of the data it
  // copies into a segment would be thrown away.
  bool left_to_device = false;
};

struct LwipPort {
  // The library calls every function replaced here; otherwise none of them
  // is relied on (each still answers as the library's own would).
  bool replaced = false;
};

// Checks the replacements, once per process, and starts lwIP; said in one
// line when the library's own are in use. TENVAR_TUN_LIBRARY_FUNCTIONS=1 in
// the environment takes that path without asking.
const LwipPort& start_lwip();

// The running stack's sums, or nullptr when it stops. False when another
// stack holds them: lwIP has one state per process.
bool lend_sums(StackSums* sums);

}  // namespace tenvar::companion
