#include "platform/link_opener.hpp"

namespace tenvar::platform {

// The shell's URL protocol handler, reached through the system's DLL runner.
LinkOpener link_opener(const std::string& url) {
  return {"rundll32", {"url.dll,FileProtocolHandler", url}};
}

}  // namespace tenvar::platform
