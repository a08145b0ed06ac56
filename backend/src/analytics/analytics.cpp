#include "analytics/analytics.hpp"

namespace tenvar::analytics {

void Analytics::start_session(const std::string&, const std::string&, const std::string&,
                              const std::filesystem::path&) {}

void Analytics::end_session(const std::string&, std::optional<std::int32_t>) {}

void Analytics::report_crash(std::int32_t) {}

}  // namespace tenvar::analytics
