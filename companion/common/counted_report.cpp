#include "counted_report.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "diag.hpp"

namespace tenvar::companion {
namespace {

using Clock = std::chrono::steady_clock;

// Causes are few (servers times reasons); past this many, the quiet ones go.
constexpr std::size_t k_max_causes = 256;

struct Cause {
  Clock::time_point next;  // no line before this
  std::uint64_t unreported = 0;
  spdlog::level::level_enum level = spdlog::level::info;
};

using Causes = std::map<std::string, Cause, std::less<>>;

struct Line {
  std::string cause;
  std::uint64_t count = 0;
  spdlog::level::level_enum level = spdlog::level::info;
};

// Takes the counts of the causes whose line is due by `now` (all of them
// when `all`), so that a burst's last count is not left for a failure that
// may never come.
std::vector<Line> take_due(Causes& causes, Clock::time_point now, bool all) {
  std::vector<Line> lines;
  for (auto& [name, c] : causes) {
    if (c.unreported == 0 || (!all && now < c.next)) continue;
    lines.push_back(Line{name, std::exchange(c.unreported, 0), c.level});
    c.next = now + k_report_interval;
  }
  return lines;
}

void write(const std::vector<Line>& lines) {
  for (const Line& line : lines) diag().log(line.level, "{}{}", line.cause, more_such(line.count));
}

class Reports {
 public:
  // The logger is made first, so that it is still there at our end.
  Reports() { (void)diag(); }
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;
  ~Reports() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    std::vector<Line> lines;
    {
      std::lock_guard lock(mutex_);
      lines = take_due(causes_, Clock::now(), true);
    }
    write(lines);
  }

  std::optional<std::uint64_t> count(std::string_view cause, spdlog::level::level_enum level) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto at = causes_.find(cause);
    if (at == causes_.end()) {
      if (causes_.size() >= k_max_causes) forget_quiet(now);
      at = causes_.emplace(std::string(cause), Cause{}).first;
    }
    Cause& c = at->second;
    c.level = level;
    if (now < c.next) {
      if (c.unreported++ == 0) {
        if (!writer_.joinable()) writer_ = std::thread([this] { write_late(); });
        wake_.notify_all();
      }
      return std::nullopt;
    }
    c.next = now + k_report_interval;
    return std::exchange(c.unreported, 0);
  }

 private:
  void forget_quiet(Clock::time_point now) {
    std::erase_if(causes_, [now](const auto& entry) {
      return entry.second.next <= now && entry.second.unreported == 0;
    });
  }

  // Writes each count that no later failure of its cause carried, once its
  // line is due.
  void write_late() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      std::optional<Clock::time_point> first;
      for (const auto& [name, c] : causes_)
        if (c.unreported != 0 && (!first || c.next < *first)) first = c.next;
      if (!first) {
        wake_.wait(lock);
        continue;
      }
      if (wake_.wait_until(lock, *first) == std::cv_status::no_timeout) continue;
      std::vector<Line> lines = take_due(causes_, Clock::now(), false);
      lock.unlock();
      write(lines);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Causes causes_;
  bool stopping_ = false;
  std::thread writer_;
};

Reports& reports() {
  static Reports instance;
  return instance;
}

}  // namespace

std::optional<std::uint64_t> report_due(std::string_view cause, spdlog::level::level_enum level) {
  return reports().count(cause, level);
}

std::string more_such(std::uint64_t earlier) {
  if (earlier == 0) return {};
  return "; " + std::to_string(earlier) + " more such failure(s) since the last line";
}

}  // namespace tenvar::companion
