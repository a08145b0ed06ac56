#pragma once

#include <string_view>

#include "config/app_assets.hpp"
#include "config/app_identity.hpp"
#include "platform/result.hpp"
#include "shell/context.hpp"

namespace tenvar::config {

// Everything the shell needs to know about the application, built from
// compiled-in constants. The asset table is copied into the context, which
// owns the copy. The one error: a version text that does not parse.
[[nodiscard]] Result<shell::Context> build_app_context(AppAssets assets,
                                                       std::string_view version = k_version);

}  // namespace tenvar::config
