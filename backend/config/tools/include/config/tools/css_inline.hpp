#pragma once

// Makes a stylesheet self-contained: every url() that names a local file
// becomes a data: URI of that file, so the page needs no second request.

#include <filesystem>
#include <string>
#include <string_view>

#include "config/tools/page_source.hpp"
#include "platform/result.hpp"

namespace tenvar::config::tools {

// `css` is the text of `file` (its folder anchors relative urls). Fragment-only
// and data: urls stay as written; @import is refused, since the stylesheet it
// names would be fetched on its own.
[[nodiscard]] Result<std::string> inline_css_urls(std::string_view css,
                                                  const std::filesystem::path& file,
                                                  const PageSource& source);

}  // namespace tenvar::config::tools
