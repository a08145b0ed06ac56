/*
 * Tests the page bundler, which inlines a page's scripts, stylesheets, fonts and partials into one
 * HTML file. It also tests the compiled-in asset table and the AssetSource that decompresses its
 * entries. element_bodies and loading_references scan the bundled markup: the first pulls out
 * script or style bodies, and the second finds references that would still make the browser load
 * something. Refusal cases each build a small source folder in a temporary directory and expect
 * the bundler to fail with a message naming the file and reference at fault. The remaining tests
 * use hand-built tables to check exact-path lookup, that the source keeps its own copy, and that
 * an entry must be exactly one whole Brotli stream.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_assets.hpp"
#include "config/asset_source.hpp"
#include "config/tools/brotli_compress.hpp"
#include "config/tools/page_bundle.hpp"
#include "support/scoped_tmpdir.hpp"

namespace tenvar::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Folder holding the fixture page under page/ and its prelude.js, taken from the
// PAGE_BUNDLE_FIXTURES macro.
const fs::path k_fixtures = PAGE_BUNDLE_FIXTURES;

// Reads in binary mode so the bytes compare exactly with bundled output. A file that cannot be
// opened records a failure and yields an empty string.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// A byte view over the string's own storage; it is valid only while `text` lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Folds only ASCII letters. Multi-byte UTF-8 such as the page's Cyrillic text keeps its length, so
// offsets found in the folded copy stay valid in the original.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The bodies of the page's <name> elements in document order, ended where an
// HTML parser ends them: at the first "</name", whatever the case.
std::vector<std::string> element_bodies(std::string_view html, std::string_view name) {
  // Searches run on the folded copy so tags match in any case, but bodies are cut from `html` so
  // their text keeps its case.
  const std::string folded = lower(html);
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name);
  std::vector<std::string> bodies;
  std::size_t i = 0;
  while ((i = folded.find('<', i)) != std::string::npos) {
    // A comment is skipped whole, so a commented-out <script> is not taken as an element. An
    // unclosed comment ends the scan.
    if (folded.compare(i, 4, "<!--") == 0) {
      i = folded.find("-->", i);
      if (i == std::string::npos) break;
      continue;
    }
    // The name must be followed by '>' or a space, so "<style" does not match "<styles". A tab or
    // newline there is not accepted either.
    const char after = i + open.size() < folded.size() ? folded[i + open.size()] : '\0';
    if (folded.compare(i, open.size(), open) != 0 || (after != '>' && after != ' ')) {
      ++i;
      continue;
    }
    // The body begins just past the opening tag's '>', whatever attributes come before it.
    std::size_t start = folded.find('>', i) + 1;
    // The first "</name" ends the body in any case, so "</SCRIPT >" also closes a script. This is
    // why escaped closers such as "<\/script>" are required inside bundled code.
    std::size_t end = folded.find(close, start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "an unclosed <" << name << ">";
      break;
    }
    bodies.emplace_back(html.substr(start, end - start));
    // Resumes after the closer, so element bodies are never nested or counted twice.
    i = end + close.size();
  }
  return bodies;
}

// Every src or href in the markup (outside comments, scripts and styles) that
// would make the page load something: src other than data:, href to a local file.
std::vector<std::string> loading_references(std::string_view html) {
  // A plain scan: a backtracking regex over a full-sized inlined style overflows the stack.
  std::string markup(html);
  // Case-insensitive std::search that returns an index, or npos when the needle is absent.
  auto find_folded = [](const std::string& text, std::string_view needle, std::size_t from) {
    auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                          needle.begin(), needle.end(), [](char a, char b) {
                            return std::tolower(static_cast<unsigned char>(a)) ==
                                   std::tolower(static_cast<unsigned char>(b));
                          });
    return it == text.end() ? std::string::npos : static_cast<std::size_t>(it - text.begin());
  };
  // Comments, scripts and styles are removed in that order. Removing comments first takes out a
  // commented-out <script src> before the script pass can see it.
  const std::pair<std::string_view, std::string_view> blocks[] = {
      {"<!--", "-->"}, {"<script", "</script"}, {"<style", "</style"}};
  for (const auto& [open, close] : blocks) {
    std::size_t at = 0;
    while ((at = find_folded(markup, open, at)) != std::string::npos) {
      std::size_t end = find_folded(markup, close, at + open.size());
      // Erases from the opener through the end of its closer, or to the end of the text when no
      // closer follows. `at` is not advanced because the next match can only start at or after it.
      markup.erase(at, end == std::string::npos ? std::string::npos : end + close.size() - at);
    }
  }
  // Group 3 holds a double-quoted value, group 4 a single-quoted one, and group 5 a bare value
  // that ends at whitespace or '>'.
  static const std::regex attribute(R"re(\b(src|href)\s*=\s*("([^"]*)"|'([^']*)'|([^\s>]+)))re",
                                    std::regex::icase);
  // A leading URL scheme such as "https:" or "data:". "//cdn.example.com" has none.
  static const std::regex scheme(R"(^[a-zA-Z][a-zA-Z0-9+.-]*:)");
  std::vector<std::string> found;
  for (std::sregex_iterator it(markup.begin(), markup.end(), attribute), end; it != end; ++it) {
    const std::string name = lower((*it)[1].str());
    const std::string value = (*it)[3].matched   ? (*it)[3].str()
                              : (*it)[4].matched ? (*it)[4].str()
                                                 : (*it)[5].str();
    const bool inline_data = value.starts_with("data:");
    // Fragment links ("#top") and links with a scheme point elsewhere rather than at a local file.
    const bool elsewhere = value.starts_with("#") || std::regex_search(value, scheme);
    if (name == "src" ? !inline_data : !(inline_data || elsewhere)) found.push_back(value);
  }
  return found;
}

// --- the bundler, on the fixture page ---

std::string bundled_fixture() {
  // Bundles the fixture folder with the given prelude; the result holds the page or an error
  // message.
  auto page = tools::bundle_page(k_fixtures / "page", k_fixtures / "prelude.js");
  EXPECT_TRUE(page) << page.error();
  // Yields an empty page on failure, so the later expectations fail instead of dereferencing a
  // missing value.
  return page ? *page : std::string();
}

TEST(PageBundle, InlinesScriptsInDocumentOrderWithThePreludeFirst) {
  // zeta.js names closing tags and a comment opener; inlined, none of them may take effect.
  const std::string zeta =
      "Order.push('zeta');\n"
      "var closer = '<\\/script>';\n"
      "var shout = '<\\/SCRIPT >';\n"
      "var opener = '<\\!-- not a comment';\n";
  // Expected order: the prelude, then the page's inline script, then zeta.js and alpha.js as they
  // appear in the page. Zeta's escaped closers must survive as text, or element_bodies would cut
  // its body short.
  EXPECT_THAT(element_bodies(bundled_fixture(), "script"),
              ElementsAre(read(k_fixtures / "prelude.js"), "var Order = ['inline'];", zeta,
                          read(k_fixtures / "page/js/alpha.js")));
}

// The first stylesheet's font becomes a data URI. Things that only look like references stay as
// written: a url() in a CSS comment, one inside a string, a data: URI and a #fragment.
TEST(PageBundle, InlinesStylesheetsInOrderWithTheirFontsAsDataUris) {
  const std::string base =
      "@font-face {\n"
      "  font-family: \"Probe\";\n"
      "  src: url(\"data:font/woff2;base64,d09GMgABAAD//gA+PC9zdHlsZT6A\") format(\"woff2\");\n"
      "}\n"
      "/* url(not/a/file.woff2) in a comment is left alone */\n"
      ".quote::before { content: \"<\\/style> url(neither.woff2)\"; }\n"
      ".dot { background: url(data:image/gif;base64,R0lGODlhAQABAAAAACw=); }\n"
      ".mask { mask: url(#clip); }\n";
  EXPECT_THAT(element_bodies(bundled_fixture(), "style"),
              ElementsAre(base, read(k_fixtures / "page/css/theme.css")));
}

// Only references are replaced. The data: icon link, the HTML comment, the non-ASCII text and the
// doctype line come through byte for byte, and no #include directive remains.
TEST(PageBundle, LeavesNothingToFetchAndTheRestOfTheMarkupAsWritten) {
  const std::string page = bundled_fixture();
  EXPECT_THAT(loading_references(page), IsEmpty());
  EXPECT_THAT(page, HasSubstr("<link rel=\"icon\" href=\"data:,\">"));
  EXPECT_THAT(page, HasSubstr("<!-- <script src=\"js/missing.js\"></script> stays a comment -->"));
  EXPECT_THAT(page, HasSubstr("<p>Проверка порядка</p>"));
  // Partials (and theirs, relative to the including file) stand where they were included.
  EXPECT_THAT(page, HasSubstr("<p>Проверка порядка</p>\n  <section id=\"panel\">\n  "
                              "<p class=\"note\">Вложенный</p>\n\n</section>\n\n  <script>"));
  EXPECT_THAT(page, Not(HasSubstr("#include")));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"ru\">")) << page.substr(0, 80);
}

// One refusal case. Every string in error_names must appear somewhere in the bundler's error. The
// optional symlink is created after the files.
struct Refusal {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative to a folder holding page/
  std::vector<std::string> error_names;
  std::optional<std::pair<std::string, std::string>> symlink = std::nullopt;  // link, target
};

// A minimal page around one tag, for cases about a single script element.
std::string script_page(std::string_view tag) {
  return "<!DOCTYPE html><html><body>" + std::string(tag) + "</body></html>";
}

// A page whose only content is a link to css/app.css, so stylesheet cases need only supply that
// file.
std::string styled_page() { return "<link rel=\"stylesheet\" href=\"css/app.css\">"; }

// Each case must fail. The error names the file that holds the bad reference and quotes the
// reference, and faults inside partials carry the include chain, e.g. "index.html: p/a.html: ".
TEST(PageBundleRefuses, ReferencesItCannotServeFromTheSourceFolder) {
  const std::vector<Refusal> cases = {
      {"missing script",
       {{"page/index.html", script_page("<script src=\"js/none.js\"></script>")}},
       {"index.html", "\"js/none.js\"", "does not exist"}},
      {"missing stylesheet",
       {{"page/index.html", "<link rel=\"stylesheet\" href=\"css/none.css\">"}},
       {"index.html", "\"css/none.css\"", "does not exist"}},
      {"missing font",
       {{"page/index.html", styled_page()},
        {"page/css/app.css", "@font-face { src: url(../fonts/none.woff2); }"}},
       {"css/app.css", "\"../fonts/none.woff2\"", "does not exist"}},
      {"script above the folder",
       {{"page/index.html", script_page("<script src=\"../outside.js\"></script>")},
        {"outside.js", "stolen();"}},
       {"index.html", "\"../outside.js\"", "leaves the page's source folder"}},
      {"rooted path above the folder",
       {{"page/index.html", script_page("<script src=\"/../outside.js\"></script>")},
        {"outside.js", "stolen();"}},
       {"\"/../outside.js\"", "leaves the page's source folder"}},
      {"font above the folder",
       {{"page/index.html", styled_page()},
        {"page/css/app.css", "@font-face { src: url('../../outside.woff2'); }"},
        {"outside.woff2", "wOF2"}},
       {"css/app.css", "\"../../outside.woff2\"", "leaves the page's source folder"}},
      {"symbolic link out of the folder",
       {{"page/index.html", script_page("<script src=\"js/link.js\"></script>")},
        {"outside.js", "stolen();"}},
       {"\"js/link.js\"", "leaves the page's source folder"},
       std::pair<std::string, std::string>{"page/js/link.js", "../../outside.js"}},
      {"script from the network",
       {{"page/index.html",
         script_page("<script src=\"https://cdn.example.com/lib.js\"></script>")}},
       {"https://cdn.example.com/lib.js", "network"}},
      {"stylesheet from another host",
       {{"page/index.html", "<link rel=stylesheet href=//cdn.example.com/app.css>"}},
       {"//cdn.example.com/app.css", "network"}},
      {"font from the network",
       {{"page/index.html", styled_page()},
        {"page/css/app.css", "@font-face { src: url(https://fonts.example.com/a.woff2); }"}},
       {"css/app.css", "network"}},
      {"stylesheet import",
       {{"page/index.html", styled_page()},
        {"page/css/app.css", "@import \"more.css\";"},
        {"page/css/more.css", "p {}"}},
       {"css/app.css", "@import"}},
      {"file of unknown kind",
       {{"page/index.html", styled_page()},
        {"page/css/app.css", "p { background: url(../img/a.bin); }"},
        {"page/img/a.bin", "?"}},
       {"css/app.css", "\"../img/a.bin\"", "not a kind of file"}},
      {"deferred script",
       {{"page/index.html", script_page("<script src=\"js/a.js\" defer></script>")},
        {"page/js/a.js", "a();"}},
       {"js/a.js", "defer"}},
      {"module script",
       {{"page/index.html", script_page("<script type=\"module\" src=\"js/a.js\"></script>")},
        {"page/js/a.js", "a();"}},
       {"js/a.js", "module"}},
      {"script with code of its own",
       {{"page/index.html", script_page("<script src=\"js/a.js\">run();</script>")},
        {"page/js/a.js", "a();"}},
       {"js/a.js", "code of its own"}},
      {"script never closed",
       {{"page/index.html", "<script src=\"js/a.js\">"}, {"page/js/a.js", "a();"}},
       {"index.html", "never closed"}},
      {"missing partial",
       {{"page/index.html", "<!--#include file=\"partials/none.html\" -->"}},
       {"index.html", "\"partials/none.html\"", "does not exist"}},
      {"partial above the folder",
       {{"page/index.html", "<!--#include file=\"../outside.html\" -->"},
        {"outside.html", "<p>stolen</p>"}},
       {"index.html", "\"../outside.html\"", "leaves the page's source folder"}},
      {"include of another form",
       {{"page/index.html", "<!--#include virtual=\"partials/a.html\" -->"},
        {"page/partials/a.html", "<p>a</p>"}},
       {"index.html", "not of the form"}},
      {"partial that includes itself by a cycle",
       {{"page/index.html", "<!--#include file=\"a.html\" -->"},
        {"page/a.html", "<!--#include file=\"b.html\" -->"},
        {"page/b.html", "<!--#include file=\"a.html\" -->"}},
       {"index.html: a.html: b.html: a.html includes itself"}},
      {"fault inside a partial",
       {{"page/index.html", "<!--#include file=\"p/a.html\" -->"},
        {"page/p/a.html", "<script src=\"../js/none.js\"></script>"}},
       {"index.html: p/a.html: ", "\"../js/none.js\"", "does not exist"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh temporary folder per case, so no case sees another's files.
    tenvar::testing::ScopedTmpdir tmp;
    for (const auto& [name, content] : c.files) write(tmp.path() / name, content);
    if (c.symlink) {
      fs::create_directories((tmp.path() / c.symlink->first).parent_path());
      // The link target is resolved relative to the link's own folder: page/js/link.js plus
      // ../../outside.js points at the temporary folder's outside.js, outside page/.
      fs::create_symlink(c.symlink->second, tmp.path() / c.symlink->first);
    }
    // Every case gets a valid prelude, so only the page's own fault can cause the refusal.
    write(tmp.path() / "prelude.js", "var P = 1;");
    auto page = tools::bundle_page(tmp.path() / "page", tmp.path() / "prelude.js");
    // *page is streamed only when the bundle unexpectedly succeeded, showing what it produced.
    ASSERT_FALSE(page) << *page;
    for (const auto& name : c.error_names) EXPECT_THAT(page.error(), HasSubstr(name));
  }
}

// The three failures are set up in order: first index.html is absent while a script exists, then
// index.html is written and the prelude path is wrong, and finally the page folder itself is
// wrong.
TEST(PageBundleRefuses, AMissingPageOrPrelude) {
  tenvar::testing::ScopedTmpdir tmp;
  write(tmp.path() / "page/js/a.js", "a();");
  write(tmp.path() / "prelude.js", "var P = 1;");

  auto no_index = tools::bundle_page(tmp.path() / "page", tmp.path() / "prelude.js");
  ASSERT_FALSE(no_index);
  EXPECT_THAT(no_index.error(), HasSubstr("index.html"));

  write(tmp.path() / "page/index.html", script_page("<script src=\"js/a.js\"></script>"));
  auto no_prelude = tools::bundle_page(tmp.path() / "page", tmp.path() / "none.js");
  ASSERT_FALSE(no_prelude);
  EXPECT_THAT(no_prelude.error(), HasSubstr("prelude"));

  auto no_folder = tools::bundle_page(tmp.path() / "none", tmp.path() / "prelude.js");
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error(), HasSubstr("does not exist"));
}

// --- the compiled-in table ---

TEST(CompiledInAssets, HoldTheBundledPageAndTheEmptyMarkerOnly) {
  // The table is expected to list its entries sorted by path: "/.gitkeep" comes before
  // "/index.html" because '.' sorts before 'i'.
  AppAssets table = AppAssets::compiled_in();
  std::vector<std::string_view> paths;
  for (const auto& entry : table.entries()) paths.push_back(entry.path);
  EXPECT_THAT(paths, ElementsAre("/.gitkeep", "/index.html"));

  const AppAssets::Entry* marker = table.find("/.gitkeep");
  ASSERT_NE(marker, nullptr);
  // The marker holds a single compressed byte that decompresses to an empty string.
  EXPECT_EQ(marker->brotli.size(), 1u);
  EXPECT_EQ(brotli_decompress(marker->brotli), std::string());

  // This table carries no script hashes, either global or for the page.
  EXPECT_THAT(table.global_script_hashes(), IsEmpty());
  EXPECT_THAT(table.inline_script_hashes("/index.html"), IsEmpty());
}

TEST(CompiledInAssets, ServeTodaysBundleOfTheSources) {
  auto source = make_asset_source(AppAssets::compiled_in());
  auto page = source->get("/index.html");
  ASSERT_TRUE(page.has_value());

  // A table built from older sources than the tree's fails here.
  auto expected = tools::bundle_page(PAGE_SOURCE_DIR, PAGE_PRELUDE);
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(*page, *expected);

  EXPECT_THAT(*page, HasSubstr("<html"));
  EXPECT_THAT(loading_references(*page), IsEmpty());
  std::vector<std::string> scripts = element_bodies(*page, "script");
  // At least two scripts are needed: the prelude first and the page's app.js somewhere after it.
  ASSERT_GE(scripts.size(), 2u);
  EXPECT_EQ(scripts.front(), read(PAGE_PRELUDE));
  EXPECT_THAT(scripts, ::testing::Contains(read(fs::path(PAGE_SOURCE_DIR) / "js/app.js")));
  EXPECT_EQ(source->get("/.gitkeep"), std::string());
}

// Lookup matches bytes exactly. Case, a missing or doubled leading slash, a trailing slash or
// trailing space all miss, and both the table and the source return nothing.
TEST(CompiledInAssets, AnswerOnlyExactPaths) {
  AppAssets table = AppAssets::compiled_in();
  auto source = make_asset_source(table);
  for (std::string_view path : {"/index.htm", "index.html", "/INDEX.HTML", "", "/", "/index.html/",
                                "/index.html ", "//index.html", ".gitkeep", "/.gitkeep/"}) {
    EXPECT_EQ(table.find(path), nullptr) << '"' << path << '"';
    EXPECT_EQ(source->get(path), std::nullopt) << '"' << path << '"';
  }
}

// --- AppAssets and AssetSource on tables of our own ---

TEST(AppAssets, FindsEachEntryOfASortedTableAndNothingBetween) {
  // One shared byte is enough, since find looks only at paths.
  static constexpr std::uint8_t k_byte[] = {0};
  // Sorted by byte order: "/a" < "/a.css" < "/a/b" because '.' (0x2E) sorts before '/' (0x2F),
  // then "/b" and "/index.html".
  const AppAssets::Entry entries[] = {
      {"/a", k_byte}, {"/a.css", k_byte}, {"/a/b", k_byte}, {"/b", k_byte}, {"/index.html", k_byte},
  };
  AppAssets table(entries);
  // find must return the address of the caller's own entry, so the table refers to this array
  // rather than a copy of it.
  for (const auto& entry : entries) EXPECT_EQ(table.find(entry.path), &entry) << entry.path;
  // The misses fall before, between and after the entries, e.g. "/aa" lies between "/a/b" and
  // "/b", and "/a.cs" is a prefix of "/a.css".
  for (std::string_view miss : {"", "/", "/0", "/a/", "/aa", "/a.cs", "/c", "/index.html0"})
    EXPECT_EQ(table.find(miss), nullptr) << '"' << miss << '"';
  // An empty table finds nothing.
  EXPECT_EQ(AppAssets({}).find("/a"), nullptr);
}

// Compresses text with the bundler's Brotli tool; a failure is recorded and yields an empty
// vector.
std::vector<std::uint8_t> compress(std::string_view text) {
  auto packed = tools::brotli_compress(bytes_of(text));
  EXPECT_TRUE(packed) << packed.error();
  return packed ? *packed : std::vector<std::uint8_t>{};
}

// The table is built over borrowed vectors and strings; make_asset_source must keep copies of
// them.
TEST(AssetSource, ServesItsOwnCopyOfTheTable) {
  std::string page_path = "/page.html";
  std::string style_path = "/style.css";
  std::vector<std::uint8_t> page = compress("<p>страница</p>");
  std::vector<std::uint8_t> style = compress("p { color: blue }");
  std::vector<AppAssets::Entry> entries = {{page_path, page}, {style_path, style}};
  auto source = make_asset_source(AppAssets(entries));

  // Whatever happens to the table afterwards, the source keeps what it was given.
  std::fill(page.begin(), page.end(), std::uint8_t{0xff});
  std::fill(style.begin(), style.end(), std::uint8_t{0xff});
  page_path.assign(page_path.size(), 'x');
  style_path.assign(style_path.size(), 'x');
  entries.clear();

  EXPECT_EQ(source->get("/page.html"), "<p>страница</p>");
  EXPECT_EQ(source->get("/style.css"), "p { color: blue }");
  // The overwritten path text (10 x's, the same length as "/page.html") is not found, so the
  // source kept its own copy of the keys too.
  EXPECT_EQ(source->get("xxxxxxxxxx"), std::nullopt);
}

TEST(AssetSource, DecodesALargeEntryWhole) {
  // A fixed seed makes the 262161-byte text (256 KiB plus 17) the same on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text(256 * 1024 + 17, ' ');
  for (char& c : text) c = static_cast<char>(letter(random));
  std::vector<std::uint8_t> packed = compress(text);
  const AppAssets::Entry entries[] = {{"/big.js", packed}};
  EXPECT_EQ(AssetSource(AppAssets(entries)).get("/big.js"), text);
}

// Only an entry that is exactly one complete stream decodes. A missing last byte, one extra zero
// byte, the stream repeated twice, garbage bytes or no bytes at all each yield nullopt.
TEST(AssetSource, GivesNothingForAnEntryThatIsNotOneWholeStream) {
  const std::vector<std::uint8_t> good = compress("console.log('ok');");
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> doubled = good;
  doubled.insert(doubled.end(), good.begin(), good.end());
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const std::vector<std::uint8_t> nothing;

  // The entries are listed in sorted path order, like every table these tests build.
  const AppAssets::Entry entries[] = {{"/doubled", doubled},   {"/empty", nothing},
                                      {"/garbage", garbage},   {"/good", good},
                                      {"/trailing", trailing}, {"/truncated", truncated}};
  AssetSource source{AppAssets(entries)};
  EXPECT_EQ(source.get("/good"), "console.log('ok');");
  for (const char* path : {"/doubled", "/empty", "/garbage", "/trailing", "/truncated"})
    EXPECT_EQ(source.get(path), std::nullopt) << path;
}

}  // namespace
}  // namespace tenvar::config
