/*
 * Turns a page folder's index.html into one self-contained HTML string. External scripts,
 * stylesheet links and include directives are replaced by the referenced files' contents, inline
 * styles get their CSS urls inlined, and all other text is copied through unchanged. bundle_page
 * opens the folder, reads the prelude and index.html, and hands them to a Bundler. Its process
 * method copies text up to each '<' and lets step decide what the markup becomes. including_ is
 * the stack of files being bundled: its top is the base for relative references, it detects
 * include cycles, and it supplies the file names that prefix every error.
 */
#include "config/tools/page_bundle.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "config/tools/ascii.hpp"
#include "config/tools/css_inline.hpp"
#include "config/tools/page_source.hpp"

namespace tenvar::config::tools {
namespace {

using ascii::find_ci;
using ascii::is_space;
using ascii::lower;

// Inlined text must not be able to end its element early. For scripts "<!--"
// counts too: with a later "<script" it puts the parser in a state where the
// closing tag no longer closes.
std::string escape_for(std::string_view text, std::string_view element) {
  // The closer carries no '>', so any "</script" prefix is escaped, and it matches
  // case-insensitively: with element "script", "a</SCRIPT>b" becomes "a<\/SCRIPT>b".
  const std::string closer = "</" + std::string(element);
  const bool script = element == "script";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii::starts_with_ci(text, i, closer)) {
      out.append("<\\/");
      // The appended "<\/" stands for both '<' and '/'; this ++i plus the loop's ++i step past
      // them.
      ++i;  // the '/' is written above; the element name follows as it was
    } else if (script && text.substr(i, 4) == "<!--") {
      // "<!--" becomes "<\!--"; i += 3 plus the loop's ++i skip all four characters.
      out.append("<\\!--");
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Attribute {
  std::string name;  // lower case
  std::optional<std::string> value;
};

struct Tag {
  std::string name;  // lower case
  std::vector<Attribute> attributes;
  // An offset into the scanned html, used by callers to copy the start tag or to find the
  // element's content.
  std::size_t end = 0;  // just past '>'

  // Returns the first attribute of that name, so a repeated attribute's later copies are ignored;
  // callers must pass lower case.
  [[nodiscard]] const Attribute* find(std::string_view attribute) const {
    for (const auto& a : attributes)
      if (a.name == attribute) return &a;
    return nullptr;
  }
};

// Reads the start tag whose '<' is at `at`; the tag name has been checked to begin with a letter.
Result<Tag> read_tag(std::string_view html, std::size_t at) {
  Tag tag;
  std::size_t i = at + 1;
  // Tag names take letters, digits and '-'; the first other character ends the name.
  while (i < html.size() && (ascii::is_alnum(html[i]) || html[i] == '-'))
    tag.name.push_back(lower(html[i++]));
  for (;;) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) return fail("an unterminated <" + tag.name + "> tag");
    if (html[i] == '>') break;
    Attribute attribute;
    // A name stops at space, '=', '>' or '/'; any other character, a quote included, becomes part
    // of it.
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' &&
           html[i] != '/')
      attribute.name.push_back(lower(html[i++]));
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      // A quoted value runs to the next identical quote with no escapes, so a '>' inside quotes
      // does not end the tag.
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        std::size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos)
          return fail("an unterminated attribute in a <" + tag.name + "> tag");
        attribute.value.emplace(html.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        // An unquoted value stops only at space or '>', so in <a href=x/> the value is "x/".
        std::size_t start = i;
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
        attribute.value.emplace(html.substr(start, i - start));
      }
    }
    // An attribute written without '=' keeps a null value, as "async" does, and find still reports
    // it.
    tag.attributes.push_back(std::move(attribute));
  }
  // Returned only once '>' has been reached; every earlier end of input fails.
  tag.end = i + 1;
  return tag;
}

// True when the whitespace-separated list holds the token in any case, e.g. "alternate StyleSheet"
// has "stylesheet"; an empty list has none.
bool has_token(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_space(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !is_space(list[i])) ++i;
    if (i > start && ascii::equals_ci(list.substr(start, i - start), token)) return true;
  }
  return false;
}

class Bundler {
 public:
  Bundler(const PageSource& source, std::string prelude)
      : source_(source), prelude_(std::move(prelude)) {}

  Result<std::string> run(std::string_view html) {
    // The page itself is the bottom of the include stack, so its references resolve against the
    // root folder.
    if (auto done = process(html, source_.root() / "index.html"); !done) return fail(done.error());
    // Moving out_ leaves the Bundler with no output, so run gives a full result only once.
    return std::move(out_);
  }

 private:
  // Partials may include partials; a chain this deep is a cycle in practice.
  static constexpr int k_max_include_depth = 8;

  Result<void> process(std::string_view html, const std::filesystem::path& file) {
    const std::string name = source_.display_name(file);
    // Paths compare exactly; resolve returns canonical paths and the root is canonical, so the
    // same file reached by two spellings still matches.
    if (std::find(including_.begin(), including_.end(), file) != including_.end())
      return fail(name + " includes itself");
    // With a limit of 8, the ninth nested file fails.
    if (including_.size() >= k_max_include_depth) return fail(name + ": includes nest too deeply");
    including_.push_back(file);
    std::size_t i = 0;
    while (i < html.size()) {
      std::size_t lt = html.find('<', i);
      if (lt == std::string_view::npos) lt = html.size();
      // Text between markup is copied verbatim, entities and all.
      out_.append(html.substr(i, lt - i));
      if (lt == html.size()) break;
      auto next = step(html, lt);
      if (!next) {
        // Errors of a partial read as the include chain: "index.html: partials/a.html: …".
        including_.pop_back();
        return fail(name + ": " + next.error());
      }
      i = *next;
    }
    including_.pop_back();
    return {};
  }

  // Handles the markup that starts at the '<' at `at`; returns where to go on.
  Result<std::size_t> step(std::string_view html, std::size_t at) {
    // A comment is copied whole unless its body starts with "#include" directly after "<!--".
    if (html.substr(at, 4) == "<!--") {
      std::size_t close = html.find("-->", at + 4);
      if (close == std::string_view::npos) return fail(std::string("an unterminated comment"));
      std::string_view body = html.substr(at + 4, close - at - 4);
      if (body.starts_with("#include")) return include(body, close + 3);
      out_.append(html.substr(at, close + 3 - at));
      return close + 3;
    }
    // A '<' not followed by a letter, as in "</div>", "<!DOCTYPE" or "a < b", is copied alone and
    // scanning resumes after it, so end tags pass through as text.
    if (at + 1 >= html.size() || !ascii::is_alpha(html[at + 1])) {
      out_.push_back('<');
      return at + 1;
    }
    auto tag = read_tag(html, at);
    if (!tag) return fail(tag.error());
    if (tag->name == "script") return script(html, at, *tag);
    if (tag->name == "style") return style(html, at, *tag);
    if (tag->name == "link") {
      const Attribute* rel = tag->find("rel");
      // A <link> that is not a stylesheet falls through and is copied like any other tag.
      if (rel && rel->value && has_token(*rel->value, "stylesheet")) return stylesheet(*tag);
    }
    out_.append(html.substr(at, tag->end - at));
    return tag->end;
  }

  // The element's content runs from the end of its start tag to its end tag.
  static Result<std::pair<std::size_t, std::size_t>> content_of(std::string_view html,
                                                                const Tag& tag) {
    // Takes the first "</name" after the start tag in any case, without checking what follows it;
    // the pair is the end tag's start and the offset just past its '>'.
    std::size_t close = find_ci(html, "</" + tag.name, tag.end);
    if (close == std::string_view::npos) return fail("a <" + tag.name + "> that is never closed");
    std::size_t after = html.find('>', close);
    if (after == std::string_view::npos) return fail("an unterminated </" + tag.name + "> tag");
    return std::pair{close, after + 1};
  }

  Result<std::size_t> script(std::string_view html, std::size_t at, const Tag& tag) {
    auto bounds = content_of(html, tag);
    if (!bounds) return fail(bounds.error());
    auto [close, after] = *bounds;
    // The prelude goes in once, just before the first script element, inline or external; a page
    // without scripts gets none.
    if (!prelude_written_) {
      out_.append("<script>").append(escape_for(prelude_, "script")).append("</script>\n");
      prelude_written_ = true;
    }
    const Attribute* src = tag.find("src");
    // An inline script is copied with its own tags and its content unescaped.
    if (!src) {
      out_.append(html.substr(at, after - at));
      return after;
    }
    // A bare src gives an empty reference, which resolve rejects.
    std::string_view ref = src->value ? std::string_view(*src->value) : std::string_view();
    const std::string what = "<script src=\"" + std::string(ref) + "\">";
    // Inline scripts run at once and as classic scripts: these would change meaning.
    for (const char* attribute : {"async", "defer"})
      if (tag.find(attribute))
        return fail(what + " has " + attribute + ", which inlining would drop");
    if (const Attribute* type = tag.find("type"); type && type->value && *type->value == "module")
      return fail(what + " is a module; the bundle holds classic scripts only");
    std::string_view body = html.substr(tag.end, close - tag.end);
    // Code inside an element with src would be lost once the file's text replaces it.
    if (!std::all_of(body.begin(), body.end(), is_space))
      return fail(what + " also has code of its own");

    // Relative to the folder of the file being bundled, so a partial's references are its own.
    auto file = source_.resolve(including_.back().parent_path(), ref);
    if (!file) return fail(file.error());
    auto text = read_file(*file);
    if (!text) return fail(text.error());
    // The emitted element is a bare <script>; any other attributes of the original are dropped.
    out_.append("<script>").append(escape_for(*text, "script")).append("</script>");
    return after;
  }

  Result<std::size_t> style(std::string_view html, std::size_t at, const Tag& tag) {
    auto bounds = content_of(html, tag);
    if (!bounds) return fail(bounds.error());
    auto [close, after] = *bounds;
    // The inline CSS is resolved against the file holding the <style>, and the original start and
    // end tags are kept.
    auto css = inline_css_urls(html.substr(tag.end, close - tag.end), including_.back(), source_);
    if (!css) return fail(css.error());
    out_.append(html.substr(at, tag.end - at)).append(escape_for(*css, "style"));
    out_.append(html.substr(close, after - close));
    return after;
  }

  Result<std::size_t> stylesheet(const Tag& tag) {
    const Attribute* href = tag.find("href");
    if (!href || !href->value) return fail(std::string("a stylesheet <link> without href"));
    // href resolves against the including file's folder.
    auto file = source_.resolve(including_.back().parent_path(), *href->value);
    if (!file) return fail(file.error());
    auto text = read_file(*file);
    if (!text) return fail(text.error());
    // urls inside the stylesheet resolve against the stylesheet's own file, not the page.
    auto css = inline_css_urls(*text, *file, source_);
    if (!css) return fail(css.error());
    out_.append("<style>").append(escape_for(*css, "style")).append("</style>");
    // A <link> has no end tag, so bundling resumes right after it.
    return tag.end;
  }

  // <!--#include file="partials/x.html" -->: the partial's markup goes where the
  // comment stood and is bundled like the page itself.
  Result<std::size_t> include(std::string_view directive, std::size_t after) {
    constexpr std::string_view k_form = "<!--#include file=\"...\" -->";
    // The body arrives without "<!--" and "-->"; this drops the eight characters of "#include".
    std::string_view rest = directive.substr(8);
    std::size_t i = 0;
    while (i < rest.size() && is_space(rest[i])) ++i;
    // At least one space must follow "#include": for body "#include file=\"a.html\" ", i is 1 and
    // open is 7.
    if (i == 0 || rest.substr(i, 6) != "file=\"")
      return fail("an include that is not of the form " + std::string(k_form));
    std::size_t open = i + 6;
    std::size_t close = rest.find('"', open);
    // Only whitespace may follow the closing quote.
    if (close == std::string_view::npos ||
        !std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(close) + 1, rest.end(), is_space))
      return fail("an include that is not of the form " + std::string(k_form));
    auto file = source_.resolve(including_.back().parent_path(), rest.substr(open, close - open));
    if (!file) return fail(file.error());
    auto text = read_file(*file);
    if (!text) return fail(text.error());
    // The partial is bundled recursively on top of the stack, writing straight into out_, and
    // errors gain this file's name.
    if (auto done = process(*text, *file); !done) return fail(done.error());
    // Resumes just past the directive's "-->".
    return after;
  }

  // A reference: the PageSource must outlive the Bundler.
  const PageSource& source_;
  std::vector<std::filesystem::path> including_;
  std::string prelude_;
  bool prelude_written_ = false;
  std::string out_;
};

}  // namespace

Result<std::string> bundle_page(const std::filesystem::path& src_dir,
                                const std::filesystem::path& prelude) {
  auto source = PageSource::open(src_dir);
  if (!source) return fail(source.error());
  auto prelude_text = read_file(prelude);
  // Errors of the prelude say which file failed, as that file is outside the page's folder.
  if (!prelude_text) return fail("the prelude script: " + prelude_text.error());
  auto html = read_file(source->root() / "index.html");
  if (!html) return fail(html.error());
  return Bundler(*source, std::move(*prelude_text)).run(*html);
}

}  // namespace tenvar::config::tools
