#include "open_file_limit.hpp"

namespace tenvar::companion {

// Sockets are handles, bounded by memory rather than by a per-process limit.
void raise_open_file_limit() {}

std::optional<std::uint64_t> open_file_limit() { return std::nullopt; }

}  // namespace tenvar::companion
