// Reads {"cmd": ..., "args": {...}} per line and prints {"ok": result} or
// {"err": "text"} per line, in order. Malformed lines get an error answer.
// `--list-commands` prints the dispatcher's command names, one per line, and
// exits: the page tests hold their fake bridge against it.

#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "commands/proxy_manager.hpp"
#include "main/dispatch_command.hpp"
#include "platform/data_dir.hpp"
#include "shell/app_handle.hpp"
#include "shell/bridge.hpp"
#include "tenvar/build_settings.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class HeadlessApp final : public tenvar::shell::AppHandle {
 public:
  tenvar::shell::Managed& managed() override { return managed_; }
  tenvar::shell::Runtime& runtime() override { return runtime_; }

 private:
  tenvar::shell::Managed managed_;
  tenvar::shell::Runtime runtime_;
};

ordered_json error_answer(std::string text) { return {{"err", std::move(text)}}; }

ordered_json answer_line(HeadlessApp& app, const std::string& line) {
  if (tenvar::shell::nests_deeper_than(line, tenvar::shell::k_max_json_depth))
    return error_answer("malformed request: nested deeper than " +
                        std::to_string(tenvar::shell::k_max_json_depth) + " levels");
  json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object())
    return error_answer("malformed request: expected a JSON object per line");
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string())
    return error_answer("malformed request: `cmd` must be a string");
  json args = json::object();
  if (auto it = request.find("args"); it != request.end() && !it->is_null()) args = *it;

  std::promise<tenvar::shell::InvokeResponse> answer;
  auto future = answer.get_future();
  tenvar::shell::Invocation call{
      cmd->get<std::string>(),
      std::move(args),
      {"main"},
      [&answer](tenvar::shell::InvokeResponse r) { answer.set_value(std::move(r)); }};
  if (!tenvar::app::dispatch_command(app, call))
    return error_answer(tenvar::shell::command_not_found(call.command));

  auto response = future.get();
  if (!response.ok) return error_answer(std::move(response.body));
  return {{"ok", ordered_json::parse(response.body)}};
}

}  // namespace

// Analytics as the setup hook builds it: loaded, a killed run recovered, then
// registered. `--analytics-origin URL` points the events at a test server;
// `--roaming-dir PATH` keeps the analytics files in a test's own folder where
// the system's roaming folder cannot be redirected (the Windows known folder).
std::shared_ptr<tenvar::analytics::Analytics> start_analytics(int argc, char** argv) {
  tenvar::analytics::AnalyticsOptions options;
  options.endpoint_origin = std::string(tenvar::settings::k_api_origin);
  options.roaming_dir = tenvar::platform::roaming_data_dir();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--analytics-origin") options.endpoint_origin = argv[i + 1];
    if (std::string_view(argv[i]) == "--roaming-dir") options.roaming_dir = argv[i + 1];
  }
  auto analytics = tenvar::analytics::load_analytics(std::move(options));
  tenvar::analytics::recover_killed_run(*analytics);
  return analytics;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--list-commands") {
    for (const auto& command : tenvar::app::command_table()) std::cout << command.name << '\n';
    return 0;
  }
  HeadlessApp app;
  app.managed().manage(std::make_shared<tenvar::vpn_manager::VpnManager>());
  app.managed().manage(std::make_shared<tenvar::commands::ProxyManager>());
  app.managed().manage(start_analytics(argc, argv));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << answer_line(app, line).dump(-1, ' ', false, json::error_handler_t::replace)
              << std::endl;
  }
  return 0;
}
