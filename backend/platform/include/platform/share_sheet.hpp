#pragma once

#include <string>

#include "platform/result.hpp"

namespace tenvar::platform {

struct ShareContent {
  std::string title;
  std::string text;
  std::string url;  // may be empty: then only title and text are offered
};

// Opens the desktop's share sheet for `window` (the platform's own window
// object) and returns once it is showing; the user finishes it later.
// Main thread only.
[[nodiscard]] Result<void> show_share_sheet(void* window, const ShareContent& content);

}  // namespace tenvar::platform
