#pragma once

#include "commands/share.hpp"
#include "shell/app_handle.hpp"

namespace tenvar::app {

// The share sheet over the running shell: main-thread hand-off and the
// window's native object.
class AppShareHost final : public commands::ShareHost {
 public:
  explicit AppShareHost(shell::AppHandle& app) : app_(app) {}
  Result<void> run_on_main_thread(std::function<void()> task) override;
  Result<void> show_share_ui(const std::string& window_label,
                             const platform::ShareContent& content) override;

 private:
  shell::AppHandle& app_;
};

}  // namespace tenvar::app
