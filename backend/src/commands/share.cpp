/*
 * Shows the system share sheet on the main thread and blocks the calling thread until that closure
 * reports its result through a promise.
 */
#include "commands/share.hpp"

#include <future>
#include <memory>

#include "platform/log.hpp"

namespace tenvar::commands {

Result<nlohmann::json> share_native(const std::string& window_label, const std::string& title,
                                    const std::string& text, const std::string& url,
                                    ShareHost& host) {
  TV_INFO(log::commands(), "share_native: title='{}' url='{}'", title, url);

  // One result travels back; a closure dropped unrun breaks the promise.
  auto result = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> outcome = result->get_future();
  // host is captured by reference, which holds because this function waits for the closure.
  auto closure = [&host, result, window_label, content = platform::ShareContent{title, text, url}] {
    result->set_value(host.show_share_ui(window_label, content));
  };
  if (auto queued = host.run_on_main_thread(std::move(closure)); !queued)
    return fail("run_on_main_thread: " + queued.error());
  // Leaves the closure as the promise's only owner: if it is destroyed unrun, the promise breaks
  // and get throws.
  result.reset();

  try {
    Result<void> shown = outcome.get();
    if (!shown) return fail(shown.error());
  } catch (const std::future_error& error) {
    return fail(std::string("share thread channel closed: ") + error.what());
  }
  return nlohmann::json{{"success", true}};
}

}  // namespace tenvar::commands
