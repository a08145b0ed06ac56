/*
 * Parses the Base64 request and, on success, fetches it with no route; the answer or the parse
 * error is printed as one line, and the clean exit code is returned either way.
 */
#include "zrkapi_run.hpp"

#include <cstdio>

#include "exit_codes.hpp"
#include "http_fetch.hpp"
#include "zrkapi_request.hpp"

namespace tenvar::companion {

int run_zrkapi(std::string_view base64_request) {
  RawAnswer answer;
  auto request = parse_api_request(base64_request);
  if (!request)
    answer.error = request.error();
  else
    answer = http_fetch(*request, std::nullopt);
  std::string line = format_raw_answer(answer) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return k_exit_clean;
}

}  // namespace tenvar::companion
