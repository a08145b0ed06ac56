/*
 * Rewrites a stylesheet in one left-to-right pass. Comments and quoted strings are copied through
 * untouched, so a url( inside them is never rewritten. A url( that starts a token is parsed by
 * read_url. Fragment and data: references are copied as written; every other reference is resolved
 * through PageSource, checked against a short extension table, read, and emitted as a base64 data
 * URI. An unterminated comment, string or url(), an escaped url, @import, an unknown file kind, or
 * a failed resolve or read ends the run. The error is prefixed by the file's display name.
 */
#include "config/tools/css_inline.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

#include "config/tools/ascii.hpp"

namespace tenvar::config::tools {
namespace {

using ascii::is_space;
using ascii::starts_with_ci;

bool is_ident_char(char c) noexcept {
  // A url( preceded by a letter, digit, - or _ (as in myurl(), or by any byte of 0x80 and above,
  // is not taken as a function.
  return ascii::is_alnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Index just past a string opened by the quote at `at`, or npos if it never closes.
std::size_t string_end(std::string_view css, std::size_t at) noexcept {
  const char quote = css[at];
  for (std::size_t i = at + 1; i < css.size(); ++i) {
    // A backslash skips the next character, so an escaped quote or an escaped newline neither ends
    // nor breaks the string.
    if (css[i] == '\\') {
      ++i;
    } else if (css[i] == quote) {
      return i + 1;
    } else if (css[i] == '\n') {
      // An unescaped newline is reported the same way as a missing closing quote.
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

struct UrlToken {
  std::string value;
  std::size_t end = 0;  // just past ')'
};

// Reads the argument of a url( whose "(" ends just before `at`.
Result<UrlToken> read_url(std::string_view css, std::size_t at) {
  std::size_t i = at;
  while (i < css.size() && is_space(css[i])) ++i;
  UrlToken token;
  if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
    std::size_t end = string_end(css, i);
    if (end == std::string_view::npos) return fail(std::string("an unterminated url() string"));
    // The quotes are dropped. For "a.png" starting at i, end is i + 7, and the value is the five
    // characters in between.
    token.value.assign(css.substr(i + 1, end - i - 2));
    i = end;
    while (i < css.size() && is_space(css[i])) ++i;
  } else {
    // An unquoted value runs to the first ')' or white space. Anything but spaces between it and
    // ')', as in url(a b), fails below.
    std::size_t start = i;
    while (i < css.size() && css[i] != ')' && !is_space(css[i])) ++i;
    token.value.assign(css.substr(start, i - start));
    while (i < css.size() && is_space(css[i])) ++i;
  }
  if (i >= css.size() || css[i] != ')') return fail(std::string("an unterminated url()"));
  // Escaped characters would need decoding before the file could be found, so such references are
  // refused.
  if (token.value.find('\\') != std::string::npos)
    return fail("url(" + token.value + ") uses escapes, which the bundler does not read");
  token.end = i + 1;
  return token;
}

// Font URLs often carry "?#iefix" and the like; the file is what precedes them.
std::string_view file_part(std::string_view reference) noexcept {
  // With neither '?' nor '#', find_first_of gives npos and the whole reference is kept;
  // "f.woff?#iefix" gives "f.woff".
  return reference.substr(0, reference.find_first_of("?#"));
}

// Empty when the bundler does not know the kind of file.
std::string_view media_type_for(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> k_types{{
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
  }};
  // extension() takes only the last suffix, so "a.min.svg" yields ".svg". The comparison ignores
  // ASCII case.
  std::string extension = file.extension().string();
  for (const auto& [ext, type] : k_types)
    if (ascii::equals_ci(ext, extension)) return type;
  return {};
}

std::string base64(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length; feed it in chunks that stay a multiple of 3.
  constexpr std::size_t k_chunk = 3 * 1024 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += k_chunk) {
    std::size_t n = std::min(k_chunk, bytes.size() - at);
    std::size_t old = out.size();
    // This makes room for 4 characters per started 3-byte group, plus the NUL that EVP_EncodeBlock
    // writes. For n = 5 that is 9; written comes back as 8, and the string is trimmed to it.
    out.resize(old + 4 * ((n + 2) / 3) + 1);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + old),
                                  reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                  static_cast<int>(n));
    out.resize(old + static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace

Result<std::string> inline_css_urls(std::string_view css, const std::filesystem::path& file,
                                    const PageSource& source) {
  const std::string where = source.display_name(file) + ": ";
  std::string out;
  out.reserve(css.size());
  std::size_t i = 0;
  while (i < css.size()) {
    const char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      std::size_t end = css.find("*/", i + 2);
      if (end == std::string_view::npos) return fail(where + "an unterminated comment");
      out.append(css.substr(i, end + 2 - i));
      i = end + 2;
    } else if (c == '"' || c == '\'') {
      // Quoted strings are copied whole, so text such as "url(x)" inside a content value stays as
      // written.
      std::size_t end = string_end(css, i);
      if (end == std::string_view::npos) return fail(where + "an unterminated string");
      out.append(css.substr(i, end - i));
      i = end;
    } else if (c == '@' && starts_with_ci(css, i, "@import")) {
      return fail(where + "@import is not bundled; link each stylesheet from index.html");
    } else if ((c == 'u' || c == 'U') && starts_with_ci(css, i, "url(") &&
               (i == 0 || !is_ident_char(css[i - 1]))) {
      auto url = read_url(css, i + 4);
      if (!url) return fail(where + url.error());
      const std::string& ref = url->value;
      if (ref.starts_with("#") || starts_with_ci(ref, 0, "data:")) {
        out.append(css.substr(i, url->end - i));
      } else {
        // The reference is resolved against the stylesheet's own folder, with any query or
        // fragment removed first, so that suffix never reaches the file system.
        auto found = source.resolve(file.parent_path(), file_part(ref));
        if (!found) return fail(where + found.error());
        std::string_view type = media_type_for(*found);
        if (type.empty())
          return fail(where + "\"" + ref + "\" is not a kind of file the bundler inlines");
        auto bytes = read_file(*found);
        if (!bytes) return fail(where + bytes.error());
        // The whole url(...) token, whatever its original quoting, becomes
        // url("data:<type>;base64,<bytes>").
        out.append("url(\"data:").append(type).append(";base64,");
        out.append(base64(*bytes)).append("\")");
      }
      i = url->end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace tenvar::config::tools
