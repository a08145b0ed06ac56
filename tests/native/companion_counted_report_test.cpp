// Repeated failures: the count of a burst's last suppressed failures is
// written once the burst is over, or at the program's end, and not only when
// the cause fails again.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "counted_report.hpp"
#include "diag.hpp"

namespace tenvar::companion {
namespace {

using namespace std::chrono_literals;

// Keeps every line of the program's diagnostics and lets a test wait for one.
class LineWatch final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Waits, for as long as a loaded machine may need, for a line holding `text`.
  bool wait_for(const std::string& text) {
    std::unique_lock lock(seen_mutex_);
    return seen_.wait_for(lock, 60s, [&] {
      for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(seen_mutex_);
      lines_.emplace_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                          std::string(msg.payload.data(), msg.payload.size()));
    }
    seen_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex seen_mutex_;
  std::condition_variable seen_;
  std::vector<std::string> lines_;
};

struct Attached {
  Attached() : watch(std::make_shared<LineWatch>()) { diag().sinks().push_back(watch); }
  ~Attached() { std::erase(diag().sinks(), watch); }
  std::shared_ptr<LineWatch> watch;
};

TEST(CountedReport, TheLastCountOfABurstIsWrittenWhenTheBurstIsOver) {
  Attached attached;
  const struct {
    const char* cause;
    spdlog::level::level_enum level;
    const char* level_name;
  } cases[] = {{"burst at warning", spdlog::level::warn, "warning"},
               {"burst at information", spdlog::level::info, "info"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    ASSERT_EQ(report_due(c.cause, c.level), 0u);
    // Counted within the second of the first line (the burst may last longer
    // on a loaded machine: then the count is written in pieces, all of them).
    std::uint64_t written = 0;
    for (int i = 0; i < 3; ++i)
      if (auto earlier = report_due(c.cause, c.level)) written += *earlier + 1;
    ASSERT_LT(written, 3u);
    const std::string line = std::string(c.level_name) + " " + c.cause + "; " +
                             std::to_string(3 - written) +
                             " more such failure(s) since the last line";
    EXPECT_TRUE(attached.watch->wait_for(line)) << "no line: " << line;
  }
}

TEST(CountedReportDeathTest, TheLastCountOfABurstIsWrittenAtTheProgramsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)report_due("burst at the end", spdlog::level::warn);
        (void)report_due("burst at the end", spdlog::level::warn);
        (void)report_due("burst at the end", spdlog::level::warn);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "burst at the end; 2 more such failure\\(s\\) since the last line");
}

}  // namespace
}  // namespace tenvar::companion
