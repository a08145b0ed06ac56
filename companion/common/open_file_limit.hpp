#pragma once

// How many descriptors the program may hold open.

#include <cstdint>
#include <optional>

namespace tenvar::companion {

// Raises the soft open-file limit to the hard one: a desktop's soft limit
// (1024) is far below what a burst of relayed connections needs, each
// holding two sockets.
void raise_open_file_limit();

// The soft limit now in force; none where the system sets no such limit.
[[nodiscard]] std::optional<std::uint64_t> open_file_limit();

}  // namespace tenvar::companion
