#pragma once

#include "platform/result.hpp"
#include "shell/app.hpp"

namespace tenvar::app {

inline constexpr const char* k_icon_missing = "Иконка приложения не найдена";

// The setup hook: registers the connection state, the process slot and the
// analytics state (reporting a run that was killed), then puts the tray in
// place. The three states are registered before anything that can fail.
[[nodiscard]] Result<void> setup_app(shell::App& app);

}  // namespace tenvar::app
