#include "platform/share_sheet.hpp"

namespace tenvar::platform {

// The Windows share sheet goes through WinRT's DataTransferManager, whose
// headers mingw-w64 does not ship; until it is written the sheet reports
// that it cannot open.
Result<void> show_share_sheet(void* window, const ShareContent& content) {
  (void)window;
  (void)content;
  return fail(std::string("the share sheet is not available in this build"));
}

}  // namespace tenvar::platform
