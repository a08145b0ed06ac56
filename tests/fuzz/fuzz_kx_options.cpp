// Kx.exe's command line from any bytes, one argument per NUL-ended piece.
// Whatever parses parses again the same from its options written back, and
// scrubbing leaves the value of every -sub and -hwid the parser read empty,
// and every other argument as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kx_options.hpp"

namespace companion = tenvar::companion;

namespace {

bool same(const companion::KxOptions& a, const companion::KxOptions& b) {
  return a.sub == b.sub && a.hwid == b.hwid && a.device == b.device && a.name == b.name &&
         a.limit_mb == b.limit_mb && a.listen == b.listen && a.port == b.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // argv[0] and then the input's pieces, as the program gets them.
  std::vector<std::string> pieces{"Kx.exe"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    auto end = rest.find('\0');
    pieces.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::vector<const char*> args;
  for (const auto& piece : pieces) args.push_back(piece.c_str());

  auto options = companion::parse_kx_options(std::span(args).subspan(1));
  if (!options) {
    if (options.error().empty()) std::abort();
  } else {
    if (options->port == 0 || options->limit_mb > INT64_MAX / (1024 * 1024)) std::abort();
    std::string limit = std::to_string(options->limit_mb), port = std::to_string(options->port);
    const char* again[] = {"-sub",    options->sub.c_str(),
                           "-hwid",   options->hwid.c_str(),
                           "-device", options->device.c_str(),
                           "-name",   options->name.c_str(),
                           "-limit",  limit.c_str(),
                           "-listen", options->listen.c_str(),
                           "-port",   port.c_str()};
    auto reparsed = companion::parse_kx_options(again);
    if (!reparsed || !same(*options, *reparsed)) std::abort();
  }

  // The program scrubs its own argument memory after reading it.
  std::vector<std::string> memory = pieces;
  std::vector<char*> argv;
  for (auto& piece : memory) argv.push_back(piece.data());
  companion::scrub_kx_secrets(static_cast<int>(argv.size()), argv.data());
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // The parser reads options at odd places, their values right after.
    bool secret = i % 2 == 0 && (pieces[i - 1] == "-sub" || pieces[i - 1] == "-hwid");
    std::string_view now = argv[i];
    if (secret ? !now.empty() : now != pieces[i]) std::abort();
  }
  return 0;
}
