#pragma once

// "-zrkapi <Base64>": one service request; the answer goes to standard output.

#include <string_view>

namespace tenvar::companion {

// 0 once an answer (also an error answer) was printed.
[[nodiscard]] int run_zrkapi(std::string_view base64_request);

}  // namespace tenvar::companion
