#pragma once

// Bundles the page's sources into one self-contained document. In index.html,
// every <link rel="stylesheet" href> becomes an inline <style> and every
// <script src> an inline <script>, where they stood, so document order stays
// the load order; url()s in styles become data: URIs. The prelude script goes
// before the page's first script. A comment <!--#include file="partials/a.html" -->
// is replaced by that file's markup, bundled the same way; references inside a
// partial are relative to the partial. Anything the page would have to fetch
// from elsewhere, or a file outside the source folder, is an error.

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace tenvar::config::tools {

[[nodiscard]] Result<std::string> bundle_page(const std::filesystem::path& src_dir,
                                              const std::filesystem::path& prelude);

}  // namespace tenvar::config::tools
