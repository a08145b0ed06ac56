#include "parent_watch.hpp"

namespace tenvar::companion {

// The kill-on-close job object ends the process with the application.
void end_with_application() {}

}  // namespace tenvar::companion
