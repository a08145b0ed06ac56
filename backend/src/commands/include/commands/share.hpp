#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/share_sheet.hpp"

namespace tenvar::commands {

// What share_native needs of the desktop; main hands in the real one.
class ShareHost {
 public:
  virtual ~ShareHost() = default;
  // Queues `task` for the main thread; the error when the event loop is gone.
  virtual Result<void> run_on_main_thread(std::function<void()> task) = 0;
  // Main thread only: opens the sheet for the window with this label.
  virtual Result<void> show_share_ui(const std::string& window_label,
                                     const platform::ShareContent& content) = 0;
};

// Runs the sheet on the main thread and waits for its outcome.
[[nodiscard]] Result<nlohmann::json> share_native(const std::string& window_label,
                                                  const std::string& title, const std::string& text,
                                                  const std::string& url, ShareHost& host);

}  // namespace tenvar::commands
