/*
 * Checks a link's scheme, then starts the desktop's link handler detached and without a console
 * window, answering {success: true} or an error text. Nothing is looked up or spawned unless the
 * scheme check passes.
 */
#include "commands/external_links.hpp"

#include "platform/detached_process.hpp"
#include "platform/link_opener.hpp"
#include "platform/log.hpp"
#include "platform/program_lookup.hpp"

namespace tenvar::commands {

bool is_openable_link(std::string_view url) {
  return (url.size() >= 8 && url.starts_with("https://")) ||
         (url.size() >= 7 && (url.starts_with("http://") || url.starts_with("mailto:")));
}

Result<nlohmann::json> open_external(const std::string& url) {
  if (!is_openable_link(url)) return fail("Поддерживаются только http(s):// и mailto: ссылки");
  TV_INFO(log::commands(), "Opening external URL: {}", url);

  // The desktop's link handler; the URL is one argument, never seen by a shell.
  auto opener = platform::link_opener(url);
  auto program = platform::find_program(opener.program);
  // A handler absent from the program search answers a text shaped like a system not-found error.
  if (!program)
    return fail("Не удалось открыть ссылку: " + std::string(opener.program) +
                " not found (os error 2)");
  platform::SpawnOptions options;
  options.program = *program;
  options.args = std::move(opener.args);
  options.no_console_window = true;
  // Only a failed start is reported; the handler is never waited for.
  if (auto started = platform::start_detached(std::move(options)); !started)
    return fail("Не удалось открыть ссылку: " + started.error());
  return nlohmann::json{{"success", true}};
}

}  // namespace tenvar::commands
