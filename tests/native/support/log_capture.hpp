#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

namespace tenvar::testing {

// Records every diagnostic line while it lives, as "<target> <level> <message>".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The captured lines without the CR that spdlog puts before LF on Windows.
inline std::vector<std::string> log_lines(const LogCapture& logs) {
  auto lines = logs.lines();
  for (auto& line : lines)
    if (line.ends_with('\r')) line.pop_back();
  return lines;
}

}  // namespace tenvar::testing
