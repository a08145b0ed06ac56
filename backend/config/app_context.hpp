#pragma once

#include "config/app_assets.hpp"
#include "shell/context.hpp"

namespace tenvar::config {

// Everything the shell needs to know about the application, built from
// compiled-in constants. The asset table is copied into the context, which
// owns the copy. Throws only if the compiled-in version text does not parse.
[[nodiscard]] shell::Context build_app_context(AppAssets assets);

}  // namespace tenvar::config
