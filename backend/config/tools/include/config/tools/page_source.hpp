#pragma once

// Where the bundler finds the files a page refers to. Everything the page
// loads must come from inside its own source folder: a reference that leaves
// it, or points at the network, is an error rather than a file.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tenvar::config::tools {

class PageSource {
 public:
  // Fails when `root` is not an existing folder.
  [[nodiscard]] static Result<PageSource> open(const std::filesystem::path& root);

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

  // Resolves `reference` as written in a file inside `base_dir` (a leading "/"
  // means the source folder itself) to an existing regular file under root().
  // The error names the reference and why it cannot be used.
  [[nodiscard]] Result<std::filesystem::path> resolve(const std::filesystem::path& base_dir,
                                                      std::string_view reference) const;

  // root()-relative name for messages, such as "css/app.css".
  [[nodiscard]] std::string display_name(const std::filesystem::path& file) const;

 private:
  explicit PageSource(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// True for "https://…", "//host/…", "data:…" and the like: anything with a scheme or authority.
[[nodiscard]] bool has_scheme_or_authority(std::string_view reference) noexcept;

[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& file);

}  // namespace tenvar::config::tools
