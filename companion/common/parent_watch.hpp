#pragma once

// The companion programs end with the application that started them.

namespace tenvar::companion {

// Call first thing in main. The application starts its companions with the
// parent-death signal armed, but the kernel clears that signal when a program
// gains file capabilities at its start (CAP_NET_ADMIN for the tunnel device),
// so it is armed again here. Should the application have ended before that,
// the process ends at once, as the signal would have ended it.
void end_with_application();

}  // namespace tenvar::companion
