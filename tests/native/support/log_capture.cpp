/*
 * Attaches a 4096-line ring buffer to the shared log sinks for this object's lifetime and returns
 * its lines without trailing newlines.
 */
#include "support/log_capture.hpp"

#include <spdlog/pattern_formatter.h>

#include "platform/log.hpp"

namespace tenvar::testing {

LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
  // Logger name, level, message.
  sink_->set_pattern("%n %l %v");
  log::sinks().add_sink(sink_);
}

LogCapture::~LogCapture() { log::sinks().remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const {
  auto lines = sink_->last_formatted();
  for (auto& line : lines)
    if (!line.empty() && line.back() == '\n') line.pop_back();
  return lines;
}

}  // namespace tenvar::testing
