/*
 * Confines a page's references to one canonical source folder. open canonicalizes the folder and
 * checks that it is a directory. resolve maps a reference from the page, a partial or a stylesheet
 * to an existing regular file inside it and rejects network references. display_name and read_file
 * support the bundler's error texts and file reads.
 */
#include "config/tools/page_source.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "config/tools/ascii.hpp"

namespace tenvar::config::tools {
namespace {

bool is_scheme_char(char c) noexcept {
  return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.';
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

bool has_scheme_or_authority(std::string_view reference) noexcept {
  // "//host" and "\\\\server" name a host without a scheme.
  if (reference.starts_with("//") || reference.starts_with("\\\\")) return true;
  if (reference.empty() || !ascii::is_alpha(reference.front())) return false;
  for (char c : reference.substr(1)) {
    if (c == ':') return true;
    if (!is_scheme_char(c)) return false;
  }
  return false;
}

Result<PageSource> PageSource::open(const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec))
    return fail("the page's source folder " + root.string() + " does not exist");
  return PageSource(std::move(canonical));
}

Result<std::filesystem::path> PageSource::resolve(const std::filesystem::path& base_dir,
                                                  std::string_view reference) const {
  if (reference.empty()) return fail(std::string("an empty reference"));
  if (has_scheme_or_authority(reference))
    return fail(quoted(reference) + " is not a local file; the page may not load from the network");

  std::filesystem::path relative(reference);
  std::filesystem::path candidate =
      reference.front() == '/' ? root_ / relative.relative_path() : base_dir / relative;
  std::error_code ec;
  // Resolves symbolic links too, so a link cannot smuggle a file in from outside.
  auto resolved = std::filesystem::weakly_canonical(candidate, ec);
  if (ec) return fail(quoted(reference) + " cannot be resolved: " + ec.message());

  // When no relative path exists, the result is empty; a first element ".." means the file is
  // outside the root. Both are refused.
  auto inside = resolved.lexically_relative(root_);
  if (inside.empty() || *inside.begin() == "..")
    return fail(quoted(reference) + " leaves the page's source folder " + root_.string());
  // A directory or a missing file fails here.
  if (!std::filesystem::is_regular_file(resolved, ec))
    return fail(quoted(reference) + " does not exist (looked for " + resolved.string() + ")");
  return resolved;
}

std::string PageSource::display_name(const std::filesystem::path& file) const {
  // Forward slashes on every system, e.g. "partials/a.html" for a file below root.
  return file.lexically_relative(root_).generic_string();
}

Result<std::string> read_file(const std::filesystem::path& file) {
  // Binary mode keeps the bytes unchanged, line endings included.
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot open " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return fail("cannot read " + file.string());
  return content.str();
}

}  // namespace tenvar::config::tools
