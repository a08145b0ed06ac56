#include "counted_report.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace tenvar::companion {
namespace {

using Clock = std::chrono::steady_clock;

// Causes are few (servers times reasons); past this many, the quiet ones go.
constexpr std::size_t k_max_causes = 256;

struct Cause {
  Clock::time_point next;  // no line before this
  std::uint64_t unreported = 0;
};

struct Reports {
  std::mutex mutex;
  std::map<std::string, Cause, std::less<>> causes;
};

Reports& reports() {
  static Reports instance;
  return instance;
}

void forget_quiet(std::map<std::string, Cause, std::less<>>& causes, Clock::time_point now) {
  std::erase_if(causes, [now](const auto& entry) {
    return entry.second.next <= now && entry.second.unreported == 0;
  });
}

}  // namespace

std::optional<std::uint64_t> report_due(std::string_view cause) {
  Reports& r = reports();
  std::lock_guard lock(r.mutex);
  const auto now = Clock::now();
  auto at = r.causes.find(cause);
  if (at == r.causes.end()) {
    if (r.causes.size() >= k_max_causes) forget_quiet(r.causes, now);
    at = r.causes.emplace(std::string(cause), Cause{}).first;
  }
  Cause& c = at->second;
  if (now < c.next) {
    ++c.unreported;
    return std::nullopt;
  }
  c.next = now + k_report_interval;
  return std::exchange(c.unreported, 0);
}

std::string more_such(std::uint64_t earlier) {
  if (earlier == 0) return {};
  return "; " + std::to_string(earlier) + " more such failure(s) since the last line";
}

}  // namespace tenvar::companion
