#pragma once

// OwnedHandle holds C runtime descriptors here; these move Win32 handles in and out.

#include <windows.h>

#include "platform/owned_handle.hpp"
#include "platform/result.hpp"
#include "win32/handle.hpp"

namespace tenvar::platform::win32 {

// Takes ownership of `handle`; on failure it is closed.
[[nodiscard]] Result<OwnedHandle> to_descriptor(Handle handle);

// The Win32 handle behind a descriptor, still owned by it; null when there is none.
[[nodiscard]] HANDLE native(const OwnedHandle& descriptor) noexcept;

}  // namespace tenvar::platform::win32
