#include "tun_lwip_port.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

extern "C" {
#include <lwip/inet_chksum.h>
#include <lwip/init.h>
#include <lwip/mem.h>
#include <lwip/pbuf.h>
#include <lwip/sys.h>
}

#include "diag.hpp"
#include "tun_packet.hpp"

namespace tenvar::companion {
namespace {

// How the replaced functions behave. Until start_lwip() has checked them
// they are ours; while it checks, they count their calls and act as the
// library's own would, so that a library that mixes its calls with ours
// stays whole; after it, ours or the library's for good.
enum class HookMode { ours, checking, library };
HookMode g_mode = HookMode::ours;

struct Calls {
  int sum = 0, sum_copy = 0, malloc = 0, free = 0, protect = 0;
};
Calls g_calls;

StackSums* g_sums = nullptr;  // the running stack's

// The library's own definitions, found behind ours.
template <class F>
F library_function(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
using MallocFn = void* (*)(mem_size_t);
using CallocFn = void* (*)(mem_size_t, mem_size_t);
using FreeFn = void (*)(void*);
using TrimFn = void* (*)(void*, mem_size_t);
struct LibraryHeap {
  MallocFn malloc = library_function<MallocFn>("mem_malloc");
  CallocFn calloc = library_function<CallocFn>("mem_calloc");
  FreeFn free = library_function<FreeFn>("mem_free");
  TrimFn trim = library_function<TrimFn>("mem_trim");
};
const LibraryHeap& library_heap() {
  static const LibraryHeap heap;
  return heap;
}

// The stack's heap when it is ours. Each segment sent costs two blocks, its
// buffer (a little over the MTU) and its record, and each packet taken from
// the device a small one; they come and go by the thousand per second, in
// runs longer than the C library's per-thread cache. Blocks of these two
// kinds are kept on lists of their own, up to a bound each; every block
// carries its kind in a header, checked when it comes back.
struct BlockHeader {
  std::uint32_t kind;
  std::uint32_t mark;  // written by mem_malloc: anything else was never ours
};
constexpr std::size_t k_block_header = 16;  // keeps the stack's 8-byte alignment
static_assert(sizeof(BlockHeader) <= k_block_header);
constexpr std::uint32_t k_mark = 0x7476'6d68;
constexpr std::uint32_t k_kinds = 2;
constexpr std::uint32_t k_from_malloc = k_kinds;  // a kind of its own, past the kept ones

struct FreeBlock {
  FreeBlock* next;
};
struct BlockKind {
  std::size_t size;  // the header included
  std::size_t kept_at_most;
  FreeBlock* free = nullptr;
  std::size_t kept = 0;
};
// Records and small packets; buffers of a segment (from half the size on,
// so that nothing much smaller takes one).
std::array<BlockKind, k_kinds> g_kinds{{{128, 1024}, {2048, 256}}};

std::uint32_t kind_of(std::size_t size) {
  if (size <= g_kinds[0].size - k_block_header) return 0;
  if (size > g_kinds[1].size / 2 - k_block_header && size <= g_kinds[1].size - k_block_header)
    return 1;
  return k_from_malloc;
}

void* our_malloc(std::size_t size) {
  const std::uint32_t kind = kind_of(size);
  void* raw = nullptr;
  if (kind == k_from_malloc) {
    if (size > SIZE_MAX - k_block_header) return nullptr;
    raw = std::malloc(size + k_block_header);
  } else if (BlockKind& k = g_kinds[kind]; k.free != nullptr) {
    raw = k.free;
    k.free = k.free->next;
    --k.kept;
  } else {
    raw = std::malloc(k.size);
  }
  if (raw == nullptr) return nullptr;
  const BlockHeader header{kind, k_mark};
  std::memcpy(raw, &header, sizeof header);
  return static_cast<std::uint8_t*>(raw) + k_block_header;
}

void our_free(void* mem) {
  void* raw = static_cast<std::uint8_t*>(mem) - k_block_header;
  BlockHeader header;
  std::memcpy(&header, raw, sizeof header);
  if (header.mark != k_mark || header.kind > k_from_malloc) {
    // Not a block of ours, or one written over: going on would corrupt the
    // heap further.
    diag().error("the stack freed a block its heap never gave out");
    std::abort();
  }
  if (header.kind != k_from_malloc) {
    if (BlockKind& k = g_kinds[header.kind]; k.kept < k.kept_at_most) {
      k.free = new (raw) FreeBlock{k.free};
      ++k.kept;
      return;
    }
  }
  std::free(raw);
}

// One checksum, one copy with its sum, one allocation and its release, each
// through the library: true when every replaced function was the one called.
bool library_calls_ours() {
  g_mode = HookMode::checking;
  g_calls = {};
  std::array<std::uint8_t, 64> data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const u16_t sum = inet_chksum(data.data(), static_cast<u16_t>(data.size()));
  bool right = sum == static_cast<u16_t>(~ones_complement_sum(data.data(), data.size()));
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p != nullptr) {
    u16_t copied = 0;
    right = right &&
            pbuf_fill_chksum(p, 0, data.data(), static_cast<u16_t>(data.size()), &copied) == ERR_OK;
    pbuf_free(p);
  }
  const Calls calls = g_calls;
  g_mode = HookMode::library;
  return right && p != nullptr && calls.sum == 1 && calls.sum_copy == 1 && calls.malloc == 1 &&
         calls.free == 1 && calls.protect > 0;
}

}  // namespace

const LwipPort& start_lwip() {
  static const LwipPort port = [] {
    LwipPort checked;
    const char* forced = std::getenv("TENVAR_TUN_LIBRARY_FUNCTIONS");
    const bool library_asked = forced != nullptr && std::string(forced) == "1";
    checked.replaced = library_calls_ours() && !library_asked;
    g_mode = checked.replaced ? HookMode::ours : HookMode::library;
    if (!checked.replaced)
      diag().warn(
          "the TCP/IP stack runs on the library's own functions{}: every segment is summed "
          "in full, and the heap is the library's",
          library_asked ? " (TENVAR_TUN_LIBRARY_FUNCTIONS=1)" : "");
    lwip_init();
    return checked;
  }();
  return port;
}

bool lend_sums(StackSums* sums) {
  if (sums != nullptr && g_sums != nullptr) return false;
  g_sums = sums;
  return true;
}

}  // namespace tenvar::companion

using tenvar::companion::g_calls;
using tenvar::companion::g_mode;
using tenvar::companion::g_sums;
using tenvar::companion::HookMode;
using tenvar::companion::library_heap;

// The stack's checksum of every byte it sends and receives, in place of its
// two-bytes-a-step loop; same result. It also answers the stack's check of a
// segment the kernel vouched for (see StackSums).
extern "C" u16_t lwip_standard_chksum(const void* data, int size) {
  if (g_mode == HookMode::checking) ++g_calls.sum;
  if (g_mode == HookMode::ours && g_sums != nullptr && g_sums->armed && size == g_sums->size) {
    g_sums->armed = false;
    return g_sums->sum;
  }
  return tenvar::companion::ones_complement_sum(data,
                                                size > 0 ? static_cast<std::size_t>(size) : 0);
}

// The stack copies data to be sent through this, summing it on the way.
extern "C" u16_t lwip_chksum_copy(void* dst, const void* src, u16_t len) {
  if (g_mode == HookMode::checking) ++g_calls.sum_copy;
  std::memcpy(dst, src, len);
  if (g_mode == HookMode::ours && g_sums != nullptr && g_sums->left_to_device) return 0;
  return tenvar::companion::ones_complement_sum(dst, len);
}

// The stack runs on the loop's one thread only: its critical sections need
// no lock (Debian's library takes a mutex for each, e.g. every pbuf freed).
extern "C" sys_prot_t sys_arch_protect(void) {
  if (g_mode == HookMode::checking) ++g_calls.protect;
  return 0;
}
extern "C" void sys_arch_unprotect(sys_prot_t) {}

extern "C" void* mem_malloc(mem_size_t size) {
  if (g_mode == HookMode::ours) return tenvar::companion::our_malloc(size);
  if (g_mode == HookMode::checking) ++g_calls.malloc;
  auto* own = library_heap().malloc;
  return own != nullptr ? own(size) : std::malloc(size);
}

extern "C" void* mem_calloc(mem_size_t count, mem_size_t size) {
  if (g_mode != HookMode::ours && library_heap().calloc != nullptr)
    return library_heap().calloc(count, size);
  if (size != 0 && count > SIZE_MAX / 2 / size) return nullptr;
  void* p = mem_malloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

extern "C" void mem_free(void* mem) {
  if (mem == nullptr) return;
  if (g_mode == HookMode::ours) return tenvar::companion::our_free(mem);
  if (g_mode == HookMode::checking) ++g_calls.free;
  auto* own = library_heap().free;
  own != nullptr ? own(mem) : std::free(mem);
}

// Shrinking in place is allowed to leave the size as it was.
extern "C" void* mem_trim(void* mem, mem_size_t size) {
  if (g_mode != HookMode::ours && library_heap().trim != nullptr)
    return library_heap().trim(mem, size);
  return mem;
}
