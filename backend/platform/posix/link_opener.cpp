/*
 * Opens a link by pairing the xdg-open program with the url as its only argument.
 */
#include "platform/link_opener.hpp"

namespace tenvar::platform {

LinkOpener link_opener(const std::string& url) { return {"xdg-open", {url}}; }

}  // namespace tenvar::platform
